// The AI-provider settings: the service the review engine asks about each
// photo. The form never shows a saved key; it only says whether one is saved.

import { api, get, post } from "../api.js";
import { busy, el, fill, showError } from "../ui.js";

const PROTOCOL_TEXT = {
  openai_chat_completions: "OpenAI Chat Completions",
  openai_responses: "OpenAI Responses",
  anthropic_messages: "Anthropic Messages",
};

// Where the protocol's service answers a list of its models.
const LISTS_MODELS = new Set(["openai_chat_completions", "openai_responses"]);

// How the engine's texts begin when the service, not the analysis, failed a
// photo's review: no reply, an HTTP refusal, or an answer it could not read.
const PROVIDER_FAILURE = /^(AI provider |read AI response failed: |parse AI response failed: |AI 响应)/;

/** The text to show for an analysis that ended with `error`. */
export function runErrorText(error) {
  const text = error ?? "分析失败";
  return PROVIDER_FAILURE.test(text) ? `AI 评审失败：${text}` : text;
}

function field(label, control, ...below) {
  return el("label", { class: "field" }, el("span", { class: "field-label" }, label), control, below);
}

// A field whose value is long (a dated model ID): a whole row of the form,
// with its tools under it, so that the value stays readable in the smallest
// window.
function wideField(label, control, ...below) {
  const node = field(label, control, ...below);
  node.classList.add("field-wide");
  return node;
}

/** The settings card; `onChange` runs after the saved settings changed. */
export function createProviderView({ onChange = () => {} } = {}) {
  const protocol = el("select", { id: "provider-protocol" });
  const baseUrl = el("input", { type: "url", id: "provider-base-url", placeholder: "https://api.example.com/v1", spellcheck: "false" });
  const model = el("input", { type: "text", id: "provider-model", list: "provider-model-list", spellcheck: "false" });
  const modelList = el("datalist", { id: "provider-model-list" });
  const displayName = el("input", { type: "text", id: "provider-display-name", placeholder: "AI Provider" });
  const concurrency = el("input", { type: "number", id: "provider-concurrency", min: "1", max: "32", step: "1", placeholder: "4" });
  const timeout = el("input", { type: "number", id: "provider-timeout", min: "5", max: "300", step: "1", placeholder: "45" });
  const NUMBER_FIELDS = [
    { key: "max_concurrency", input: concurrency, min: 1, max: 32, refusal: "并发数必须是 1 到 32 之间的整数" },
    { key: "timeout_seconds", input: timeout, min: 5, max: 300, refusal: "超时必须是 5 到 300 秒之间的整数" },
  ];
  const apiKey = el("input", { type: "password", id: "provider-key", autocomplete: "off", spellcheck: "false" });
  const keyNote = el("span", { class: "muted small-note", id: "provider-key-note" });
  const stateLine = el("div", { class: "provider-state", id: "provider-state" });
  const modelsNote = el("div", { class: "muted", id: "provider-models-note" });
  const modelsHint = el("span", { class: "muted small-note", id: "provider-models-hint" });
  const modelPick = el("select", { id: "provider-model-pick", hidden: true, "aria-label": "从模型列表选择" });
  const checkLine = el("span", { class: "provider-check", id: "provider-check" });
  const deleteAsk = el("div", { class: "row provider-delete", hidden: true });
  const testResult = el("div", { class: "provider-test", id: "provider-test" });
  const modelsButton = el("button", { type: "button", id: "provider-models", onclick: loadModels }, "拉取模型列表");
  const deleteButton = el("button", { type: "button", class: "danger", id: "provider-delete", onclick: () => renderDelete(true) }, "删除设置");

  let saved = null; // the engine's last answer about the saved settings
  // The connection test run after the last save: {of: the saved settings it tested, ok, text}.
  let checked = null;

  function renderProtocols(ids) {
    const current = protocol.value;
    fill(protocol, ids.map((id) => el("option", { value: id }, PROTOCOL_TEXT[id] ?? id)));
    if (ids.includes(current)) protocol.value = current;
  }

  function renderSaved(status) {
    saved = status;
    renderProtocols(status.protocols ?? Object.keys(PROTOCOL_TEXT));
    const c = status.config;
    if (c) {
      protocol.value = c.protocol;
      baseUrl.value = c.base_url;
      model.value = c.model;
      displayName.value = c.display_name;
      concurrency.value = String(c.max_concurrency);
      timeout.value = String(c.timeout_seconds);
    }
    apiKey.value = "";
    document.getElementById("provider-model-filled")?.remove();
    apiKey.placeholder = status.key_configured ? "已保存（留空则保持不变）" : "填写服务商的 API Key";
    keyNote.textContent = status.key_configured ? "已保存 API Key，不会再显示。" : "还没有保存 API Key。";
    if (checked && checked.of !== savedSignature()) checked = null;
    fill(
      stateLine,
      status.configured
        ? el("span", { class: "good" }, `已配置：${c.display_name} · ${c.model}`)
        : el("span", { class: "bad" }, c ? "设置不完整：需要 Base URL、模型 ID 和 API Key。" : "还没有配置 AI 服务商。"),
      checkLine,
    );
    renderCheck();
    deleteButton.disabled = !c && !status.key_configured;
    renderDelete(false);
    renderModelsButton();
  }

  function savedSignature() {
    return saved?.configured ? JSON.stringify(saved.config) : "";
  }

  // Whether the saved settings reached the service, as the test after the save found.
  function renderCheck() {
    if (!checked) return fill(checkLine);
    fill(
      checkLine,
      checked.ok
        ? el("span", { class: "chip status-done" }, "连接正常")
        : el("span", { class: "chip status-error", title: checked.text }, "连接失败"),
    );
  }

  // Deleting the settings takes the saved key with it: it asks first.
  function renderDelete(asking) {
    deleteButton.hidden = asking;
    deleteAsk.hidden = !asking;
    fill(
      deleteAsk,
      asking
        ? [
            el("span", { class: "warn" }, "删除 AI 服务商设置和已保存的 API Key？"),
            el("button", { type: "button", class: "danger", id: "provider-delete-confirm", onclick: removeSettings }, "确定删除"),
            el("button", { type: "button", id: "provider-delete-keep", onclick: () => renderDelete(false) }, "保留"),
          ]
        : [],
    );
  }

  function renderModelsButton() {
    const listed = LISTS_MODELS.has(protocol.value);
    modelsButton.hidden = !listed;
    // The list comes from the saved settings: the form's changes count once saved.
    const usable = saved?.configured && saved.config.protocol === protocol.value;
    modelsButton.disabled = !usable;
    if (!listed) {
      fill(modelsHint);
      fill(modelsNote, "这个协议不提供模型列表，请手填模型 ID。");
      return;
    }
    fill(
      modelsHint,
      usable
        ? "列表来自已保存的设置。"
        : saved?.configured
          ? "列表来自已保存的设置：先保存这个协议的设置，再拉取。"
          : "列表来自已保存的设置：先填任意模型 ID 保存，再从列表里选。",
    );
    if (!usable) fill(modelsNote);
  }

  // The form as the engine reads it; empty number fields take the defaults.
  // A number outside the range its label gives is refused here: the engine
  // would bring it into range without a word.
  function formBody() {
    const numbers = {};
    for (const { key, input, refusal, min, max } of NUMBER_FIELDS) {
      const text = input.value.trim();
      const value = Number(text);
      const empty = text === "" && !input.validity.badInput;
      if (!empty && !(text !== "" && Number.isInteger(value) && value >= min && value <= max)) {
        input.setAttribute("aria-invalid", "true");
        input.focus();
        return { error: refusal };
      }
      input.removeAttribute("aria-invalid");
      numbers[key] = empty ? null : value;
    }
    const body = {
      protocol: protocol.value,
      base_url: baseUrl.value,
      model: model.value,
      display_name: displayName.value.trim() === "" ? null : displayName.value,
      max_concurrency: numbers.max_concurrency,
      timeout_seconds: numbers.timeout_seconds,
      api_key: apiKey.value.trim() === "" ? null : apiKey.value,
    };
    return { body };
  }

  async function load() {
    try {
      renderSaved(await get("/api/llm/provider"));
    } catch (failure) {
      showError(failure, "读取 AI 服务商设置失败");
    }
  }

  function save() {
    const form = formBody();
    if (form.error) return showError(form.error);
    return busy(async () => {
      try {
        renderSaved(await post("/api/llm/provider", form.body));
      } catch (failure) {
        showError(failure, "保存 AI 服务商设置失败");
        return;
      }
      const savedNote = el("div", { class: "good", id: "provider-saved" }, "设置已保存。");
      onChange();
      if (!saved.configured) return fill(testResult, savedNote);
      // A wrong key or address shows now, not at the first photo of a run.
      fill(testResult, savedNote, el("div", { class: "muted" }, "正在用保存的设置测试连接…"));
      const of = savedSignature();
      try {
        const answer = await post("/api/llm/test", null);
        checked = { of, ok: true, text: answer.model };
        fill(testResult, savedNote, ...testLines(answer));
      } catch (failure) {
        checked = { of, ok: false, text: failure.message };
        fill(testResult, savedNote, ...testLines(null, failure));
      }
      renderCheck();
    }, "正在保存 AI 服务商设置…");
  }

  function testLines(answer, failure) {
    if (failure) {
      return [el("div", { class: "bad", id: "provider-test-failed" }, `连接测试未通过：${failure.message}`)];
    }
    return [
      el("div", { class: "good", id: "provider-test-ok" }, `连接成功：${answer.model}`),
      el("pre", { class: "provider-preview", id: "provider-test-preview" }, answer.response_preview),
    ];
  }

  function testConnection() {
    const form = formBody();
    if (form.error) return showError(form.error);
    return busy(async () => {
      fill(testResult, el("span", { class: "muted" }, "正在测试连接…"));
      try {
        fill(testResult, ...testLines(await post("/api/llm/test", form.body)));
      } catch (failure) {
        fill(testResult, ...testLines(null, failure));
      }
    }, "正在测试 AI 服务商连接…");
  }

  function loadModels() {
    return busy(async () => {
      try {
        const answer = await get("/api/llm/models");
        const models = answer.models ?? [];
        const ids = models.map((m) => m.id);
        fill(modelList, models.map((m) => el("option", { value: m.id }, m.label)));
        fill(modelPick, models.map((m) => el("option", { value: m.id }, m.label)));
        modelPick.hidden = models.length === 0;
        if (answer.error) {
          fill(modelsNote, el("span", { class: "bad" }, `${answer.error}（可以手填模型 ID）`));
        } else if (models.length === 0) {
          fill(modelsNote, "服务商没有列出模型，请手填模型 ID。");
        } else {
          // A model the service does not list (the one saved to reach the
          // list, say) gives way to the first one it does.
          const filled = !ids.includes(model.value);
          if (filled) model.value = ids[0];
          modelPick.value = model.value;
          fill(
            modelsNote,
            `服务商提供 ${models.length} 个模型，可在列表里选择或手填。`,
            filled ? el("span", { class: "warn", id: "provider-model-filled" }, `模型 ID 已填为 ${model.value}，保存后生效。`) : null,
          );
        }
      } catch (failure) {
        fill(modelsNote, el("span", { class: "bad" }, `${failure.message}（可以手填模型 ID）`));
      }
    }, "正在拉取模型列表…");
  }

  function removeSettings() {
    return busy(async () => {
      try {
        await api("/api/llm/provider", { method: "DELETE" });
        for (const input of [baseUrl, model, displayName, concurrency, timeout, apiKey]) input.value = "";
        fill(modelList);
        fill(modelPick);
        modelPick.hidden = true;
        fill(testResult);
        checked = null;
        await load();
        onChange();
      } catch (failure) {
        showError(failure, "删除 AI 服务商设置失败");
      }
    }, "正在删除 AI 服务商设置…");
  }

  protocol.addEventListener("change", renderModelsButton);
  modelPick.addEventListener("change", () => {
    model.value = modelPick.value;
    document.getElementById("provider-model-filled")?.remove();
  });

  const view = el(
    "section",
    { class: "card", id: "provider-card" },
    el("div", { class: "row spread" }, el("h2", {}, "AI 服务商"), stateLine),
    el("p", { class: "muted" }, "Riviro 引擎用它逐张评审照片。API Key 加密保存在本机，页面不会再显示它。"),
    el(
      "div",
      { class: "form-grid" },
      field("协议", protocol),
      field("Base URL", baseUrl),
      wideField("模型 ID", model, el("div", { class: "row model-tools" }, modelsButton, modelPick), modelsHint),
      field("显示名称", displayName),
      field("并发数（1–32）", concurrency),
      field("超时（5–300 秒）", timeout),
      field("API Key", apiKey),
    ),
    keyNote,
    modelList,
    modelsNote,
    el(
      "div",
      { class: "row" },
      el("button", { type: "button", class: "primary", id: "provider-save", onclick: save }, "保存"),
      el("button", { type: "button", id: "provider-test-button", onclick: testConnection }, "测试连接"),
      deleteButton,
    ),
    deleteAsk,
    testResult,
  );

  return { el: view, load };
}
