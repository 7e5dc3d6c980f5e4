// Model components and the AI provider: what the expert and riviro engines
// need before they can run. Each component can be installed (from the update
// server, or from a folder, manifest file or manifest address the person
// gives), paused, resumed, cancelled and deleted; the bar follows the
// component's install state while its install request is open.

import { get, post } from "../api.js";
import { ENGINE_TEXT, el, fill, showError } from "../ui.js";
import { createProviderView } from "./provider.js";
import { engineReadiness } from "./engines_ready.js";

const POLL_MS = 500;
// Install states in which an installation may still be at work.
const LIVE = new Set(["running", "pause_requested", "cancel_requested"]);
// Install states of a run that ended on an error.
const FAILED = new Set(["error"]);

const STATUS_TEXT = {
  installed: "已安装",
  not_installed: "未安装",
  version_mismatch: "版本不符，需要重新安装",
  unverified: "未通过校验，需要重新安装",
};

const STATE_TEXT = {
  running: "正在安装",
  pause_requested: "正在暂停…",
  paused: "已暂停",
  cancel_requested: "正在取消…",
  cancelled: "已取消",
  done: "安装完成",
  error: "安装失败",
};

// What a state file says, to tell a state that a poll found again (a run
// that ended without writing its outcome) from one a new run wrote.
function signatureOf(state) {
  if (!state) return "";
  return [state.status, state.current, state.done, state.bytes_done, state.current_file_bytes_done].join("|");
}

// Whether a stopped run left downloaded files that a new run goes on from:
// a paused run always does; a failed one only once it got past the manifest
// and fetched something.
function keepsFiles(state) {
  if (!state) return false;
  if (state.status === "paused" || state.status === "pause_requested") return true;
  if (!FAILED.has(state.status) || state.current === "reading_manifest") return false;
  return Number(state.done) > 0 || Number(state.bytes_done) > 0 || Number(state.current_file_bytes_done) > 0;
}

/** "423 MB", "1.1 GB", "812 KB". */
export function formatBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
  if (bytes >= 1024 ** 2) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

// The install request's source: empty for the update server; an http(s)
// address is a manifest to fetch; a path ending in .json is a manifest
// file; any other path is a folder holding component.json and the files.
function sourceOf(text) {
  const where = text.trim();
  if (where === "") return {};
  if (/^(https?|file):\/\//i.test(where)) return { manifest_url: where };
  if (/\.json$/i.test(where)) return { manifest_path: where };
  return { source_dir: where };
}

export function createComponentsView(app) {
  const list = el("div", { class: "component-list", id: "component-list" });
  const cacheDir = el("code", { class: "ellipsis", id: "component-cache-dir" });
  const source = el("input", {
    type: "text",
    class: "grow",
    id: "component-source",
    spellcheck: "false",
    autocomplete: "off",
    placeholder: "留空则从更新服务器下载；也可填本地文件夹、component.json 路径或 http(s) 清单地址",
  });
  const readiness = el("div", { class: "engine-readiness", id: "engine-readiness" });
  const provider = createProviderView({ onChange: () => refreshCapabilities() });

  let views = []; // the newest ComponentView of each component
  let active = false;
  let pollTimer = null;
  const running = new Map(); // id -> the install request this page has open
  const samples = new Map(); // id -> {bytes, at, speed} for the speed shown
  const notes = new Map(); // id -> {text, tone, state} said after the last request
  const failures = new Map(); // id -> {message, seen}: this page's install request failed
  const confirming = new Set(); // ids whose delete waits for a second click

  function speedOf(id, state) {
    const now = performance.now();
    const last = samples.get(id);
    const bytes = Number(state.bytes_done) || 0;
    if (!last || bytes < last.bytes) {
      samples.set(id, { bytes, at: now, speed: null });
      return null;
    }
    const span = (now - last.at) / 1000;
    if (span < 0.2) return last.speed;
    const current = (bytes - last.bytes) / span;
    // A little smoothing, so the figure does not jump at every poll.
    const speed = last.speed === null ? current : 0.6 * current + 0.4 * last.speed;
    samples.set(id, { bytes, at: now, speed });
    return speed;
  }

  // Where a component's card stands: "installing" while a run may be at
  // work, "failed" when the last run ended on an error (the engine's state
  // says so, or this page's own request failed and the state file still
  // holds what it was when that run stopped), or the state file's status.
  function phaseOf(view) {
    const state = view.install_state;
    if (running.has(view.id)) return "installing";
    const failure = failures.get(view.id);
    if (failure && (failure.seen === null || FAILED.has(state?.status) || signatureOf(state) === failure.seen)) return "failed";
    if (!state) return "";
    if (FAILED.has(state.status)) return "failed";
    if (LIVE.has(state.status)) return "installing";
    return state.status;
  }

  function failureText(view) {
    return failures.get(view.id)?.message || view.install_state?.error || "";
  }

  function progressOf(view, phase) {
    const s = view.install_state;
    if (phase === "failed") {
      const facts = [el("strong", { class: "component-state" }, "安装失败")];
      const total = Number(s?.bytes_total) || 0;
      const kept = keepsFiles(s);
      if (kept && total > 0) {
        facts.push(el("span", { class: "component-bytes" }, `已下载 ${formatBytes(s.bytes_done)} / ${formatBytes(total)}，继续安装时接着下载`));
      }
      const text = failureText(view);
      if (text) facts.push(el("span", { class: "bad component-error" }, text));
      samples.delete(view.id);
      return el("div", { class: "component-facts" }, facts);
    }
    if (!s || phase === "" || s.status === "done" || s.status === "cancelled") return null;
    const live = phase === "installing" && LIVE.has(s.status);
    const total = Number(s.bytes_total) || 0;
    const done = Number(s.bytes_done) || 0;
    const percent = total > 0 ? Math.min(100, (100 * done) / total) : 0;
    const bar = el("div", { class: `bar${live && total === 0 ? " indeterminate" : ""}` }, el("div", { class: "bar-fill", style: `width: ${percent.toFixed(1)}%` }));
    const facts = [el("strong", { class: "component-state" }, STATE_TEXT[s.status] ?? s.status)];
    if (total > 0) facts.push(el("span", { class: "component-bytes" }, `${formatBytes(done)} / ${formatBytes(total)}（${percent.toFixed(0)}%）`));
    if (s.current === "reading_manifest") {
      if (live) facts.push(el("span", { class: "muted" }, "正在读取清单…"));
    } else if (s.current) {
      const index = Math.min(Number(s.done) + 1, Number(s.total));
      facts.push(el("span", { class: "muted ellipsis component-file", title: s.current }, `文件 ${index} / ${s.total}：${s.current}`));
    }
    if (live) {
      const speed = speedOf(view.id, s);
      facts.push(el("span", { class: "component-speed" }, speed === null ? "速度计算中…" : `${formatBytes(speed)}/s`));
    } else {
      samples.delete(view.id);
    }
    return [bar, el("div", { class: "component-facts" }, facts)];
  }

  function buttonsOf(view, phase) {
    const id = view.id;
    const state = view.install_state?.status ?? "";
    const buttons = [];
    if (phase === "installing") {
      if (state !== "pause_requested" && state !== "cancel_requested") {
        buttons.push(el("button", { type: "button", dataset: { act: "pause" }, onclick: () => control(id, "pause") }, "暂停"));
      }
      if (state !== "cancel_requested") {
        buttons.push(el("button", { type: "button", dataset: { act: "cancel" }, onclick: () => control(id, "cancel") }, "取消安装"));
      }
      return buttons;
    }
    // Only a stopped run that kept its downloads can be resumed or cancelled;
    // anything else starts over.
    const kept = (phase === "paused" || phase === "failed") && keepsFiles(view.install_state);
    const label = kept ? "继续安装" : view.status === "installed" ? "重新安装" : "安装";
    buttons.push(el("button", { type: "button", class: kept || view.status !== "installed" ? "primary" : "", dataset: { act: "install" }, onclick: () => install(id) }, label));
    if (kept) {
      buttons.push(el("button", { type: "button", dataset: { act: "cancel" }, onclick: () => control(id, "cancel") }, "取消安装"));
    }
    if (view.status !== "not_installed" || kept) {
      if (confirming.has(id)) {
        buttons.push(
          el("span", { class: "warn" }, view.status === "installed" ? `删除后要重新下载（约 ${view.estimated_size_mb} MB）。` : "删除已下载的文件？"),
          el("button", { type: "button", class: "danger", dataset: { act: "delete-confirm" }, onclick: () => remove(id) }, "确定删除"),
          el("button", { type: "button", dataset: { act: "delete-keep" }, onclick: () => { confirming.delete(id); render(); } }, "保留"),
        );
      } else {
        buttons.push(el("button", { type: "button", class: "danger", dataset: { act: "delete" }, onclick: () => { confirming.add(id); render(); } }, "删除"));
      }
    }
    return buttons;
  }

  // A note speaks of the state it was said in, and goes once that state has.
  function noteOf(view) {
    const note = notes.get(view.id);
    if (!note) return null;
    if (running.has(view.id) || note.state !== (view.install_state?.status ?? "")) {
      notes.delete(view.id);
      return null;
    }
    return el("div", { class: `component-note ${note.tone}` }, note.text);
  }

  function setNote(id, component, text, tone) {
    notes.set(id, { text, tone, state: component?.install_state?.status ?? "" });
  }

  // Each component keeps its card, and the card its row of buttons, for as
  // long as the buttons stay the same: the page redraws while a run is
  // polled, and a button put back into the page between a press and its
  // release takes no click. The buttons come before the run's progress, so
  // that the bar and the lines a run adds never move them under the pointer.
  const cards = new Map(); // id -> {article, actions, key}

  function render() {
    const shown = views.map((view) => {
      const phase = phaseOf(view);
      const engines = view.engines?.length
        ? `启用${view.engines.map((e) => ENGINE_TEXT[e] ?? e).join("、")}引擎`
        : "不单独启用引擎";
      let card = cards.get(view.id);
      if (!card) {
        const actions = el("div", { class: "row component-actions" });
        card = { article: el("article", { class: "component" }, actions), actions, key: null };
        cards.set(view.id, card);
      }
      Object.assign(card.article.dataset, { componentId: view.id, status: view.status, state: view.install_state?.status ?? "", phase });
      for (const part of [...card.article.children]) if (part !== card.actions) part.remove();
      card.actions.before(
        el(
          "div",
          { class: "row spread" },
          el("h3", {}, view.label),
          el("span", { class: `chip component-status status-${view.status}` }, STATUS_TEXT[view.status] ?? view.status),
        ),
        el("p", { class: "component-desc" }, view.description),
        el("p", { class: "muted small-note" }, `${engines} · 模型：${(view.models ?? []).join("、")}`),
      );
      card.actions.after(...[progressOf(view, phase), noteOf(view)].flat().filter((part) => part));
      const buttons = buttonsOf(view, phase);
      const key = JSON.stringify(buttons.map((b) => [b.tagName, b.className, b.dataset.act ?? "", b.textContent]));
      if (key !== card.key) {
        card.key = key;
        fill(card.actions, buttons);
      }
      return card.article;
    });
    for (const id of cards.keys()) if (!views.some((v) => v.id === id)) cards.delete(id);
    if (shown.length !== list.children.length || shown.some((article, i) => list.children[i] !== article)) fill(list, shown);
  }

  function schedulePoll() {
    clearTimeout(pollTimer);
    pollTimer = null;
    const live = running.size > 0 || views.some((v) => LIVE.has(v.install_state?.status));
    if (active && live) pollTimer = setTimeout(refresh, POLL_MS);
  }

  async function refresh() {
    try {
      const answer = await get("/api/model_components/status");
      views = answer.components ?? [];
      for (const [id, failure] of failures) {
        const state = views.find((v) => v.id === id)?.install_state;
        if (failure.seen === null) failure.seen = signatureOf(state);
        else if (signatureOf(state) !== failure.seen && !FAILED.has(state?.status)) failures.delete(id);
      }
      cacheDir.textContent = answer.cache_dir ?? "";
      cacheDir.title = answer.cache_dir ?? "";
      render();
    } catch (failure) {
      showError(failure, "读取模型组件失败");
    }
    schedulePoll();
  }

  async function refreshCapabilities() {
    try {
      const caps = await get("/api/capabilities");
      fill(
        readiness,
        engineReadiness(caps).map(({ engine, label, ready, why }) =>
          el(
            "div",
            { class: "readiness-line", dataset: { engine, ready: ready ? "1" : "0" } },
            el("span", { class: `chip ${ready ? "status-done" : "status-error"}` }, ready ? "可用" : "不可用"),
            el("strong", {}, label),
            why ? el("span", { class: "muted" }, why) : null,
          ),
        ),
      );
    } catch (failure) {
      showError(failure, "读取引擎能力失败");
    }
  }

  function replace(view) {
    if (!view) return;
    views = views.map((v) => (v.id === view.id ? view : v));
  }

  async function install(id) {
    if (running.has(id)) return;
    const body = { id, ...sourceOf(source.value) };
    notes.delete(id);
    failures.delete(id);
    confirming.delete(id);
    const request = post("/api/model_components/install", body);
    running.set(id, request);
    render();
    schedulePoll();
    try {
      const answer = await request;
      replace(answer.component);
      // The note follows what the component now is, whatever the answer says.
      if (answer.ok && answer.component?.status === "installed") setNote(id, answer.component, "安装完成，已通过校验。", "good");
      else if (answer.ok) setNote(id, answer.component, `安装已结束，但组件${STATUS_TEXT[answer.component?.status] ?? "不可用"}。`, "bad");
      else if (answer.paused) setNote(id, answer.component, "安装已暂停，已下载的部分会保留，继续安装时接着下载。", "muted");
      else if (answer.cancelled) setNote(id, answer.component, "安装已取消。", "muted");
    } catch (failure) {
      if (failure.status === 409) {
        // Another run of this component is at work: the card follows it.
        replace(failure.body?.component);
        showError(failure, "安装模型组件失败");
      } else {
        // This run is over: the card shows its error until a new state comes.
        failures.set(id, { message: failure.message, seen: null });
      }
    } finally {
      running.delete(id);
    }
    await refresh();
    refreshCapabilities();
  }

  async function control(id, action) {
    notes.delete(id);
    try {
      const answer = await post(`/api/model_components/${action}`, { id });
      replace(answer.component);
      const now = answer.component?.install_state?.status;
      if (now === "cancelled") setNote(id, answer.component, "安装已取消，已下载的部分已删除。", "muted");
      else if (now === "paused") setNote(id, answer.component, "安装已暂停，已下载的部分会保留，继续安装时接着下载。", "muted");
      if (now !== undefined && !FAILED.has(now)) failures.delete(id);
      render();
    } catch (failure) {
      showError(failure, action === "pause" ? "暂停安装失败" : "取消安装失败");
    }
    schedulePoll();
  }

  async function remove(id) {
    confirming.delete(id);
    notes.delete(id);
    try {
      const answer = await post("/api/model_components/delete", { id });
      replace(answer.component);
      failures.delete(id);
      setNote(id, answer.component, "已删除。", "muted");
    } catch (failure) {
      replace(failure.body?.component);
      showError(failure, "删除模型组件失败");
    }
    render();
    refreshCapabilities();
  }

  const view = el(
    "section",
    { class: "view view-components", id: "view-components" },
    el(
      "div",
      { class: "components-layout" },
      el(
        "section",
        { class: "card", id: "components-card" },
        el("div", { class: "row spread" }, el("h2", {}, "模型组件"), el("span", { class: "muted small-note ellipsis" }, "存放位置：", cacheDir)),
        el("p", { class: "muted" }, "专家与 Riviro 引擎在本机运行这些模型；快速引擎不需要它们。"),
        el("label", { class: "field" }, el("span", { class: "field-label" }, "安装来源"), source),
        list,
      ),
      el(
        "div",
        { class: "components-side" },
        el("section", { class: "card", id: "readiness-card" }, el("h2", {}, "分析引擎"), readiness),
        provider.el,
      ),
    ),
  );

  return {
    el: view,
    enter() {
      active = true;
      refresh();
      refreshCapabilities();
      provider.load();
    },
    leave() {
      active = false;
      clearTimeout(pollTimer);
      pollTimer = null;
    },
  };
}
