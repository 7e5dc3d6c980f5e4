// Start: choose the photo folder, look into it, set up the analysis, start.

import { clearImageCache, get, post } from "../api.js";
import { bridgeAvailable, pickFolderViaShell } from "../bridge.js";
import { nowSeconds, rememberStart } from "../job_memory.js";
import { baseName, busy, el, fill, groupingInput, readGrouping, showError } from "../ui.js";
import { engineReadiness } from "./engines_ready.js";
import { clearTransferFailures, isCompanion } from "../transfer_notice.js";

const ENGINE_HINT = {
  fast: "快速：画质指标、感知哈希与特征匹配，无需额外组件。",
  expert:
    "专家：在快速分析之上，用本地模型做语义分组、人脸检测与识别和美学评分（MUSIQ、CLIP-IQA+、NIMA）；需先安装增强模型组件，分析较慢。",
  riviro: "Riviro：专家分析之外，再请你配置的 AI 服务商逐张评审；需安装 Expert 标准组件并配置 AI 服务商。",
};

// The sub-folders an earlier session sorted its photos into.
const SORTED_FOLDERS = ["winners", "losers"];

/**
 * What a new analysis would leave of the open session (its `/api/status`):
 * {groups, photos, waiting, status} or null when nothing is left. `groups`
 * and `photos`: the groups still to decide and their photos; `waiting`: the
 * photos decided but not yet sorted into winners/losers (not carried out
 * yet, or a transfer that failed). A dry run sorts nothing, so only its
 * groups still to decide count.
 */
export function unfinishedWork(status) {
  if (status?.ready !== true) return null;
  const groups = Number(status.unfinished_groups) || 0;
  const photos = Number(status.unfinished_photos) || 0;
  let waiting = 0;
  if (!status.dry_run) {
    const stayed = Array.isArray(status.unsorted) ? status.unsorted.filter((f) => !isCompanion(f)).length : 0;
    waiting = (Number(status.unapplied_photos) || 0) + stayed;
  }
  return groups > 0 || waiting > 0 ? { groups, photos, waiting, status } : null;
}

function unfinishedText({ groups, photos, waiting, status }) {
  const move = status.mode === "move";
  const parts = [];
  if (groups > 0) parts.push(`${groups} 组（${photos} 张照片）还没有挑完`);
  if (waiting > 0) parts.push(`${waiting} 张照片已经决定，但还没有${move ? "移入" : "复制到"} winners/losers`);
  const after = status.dry_run
    ? "这些组不会再有挑选结果"
    : move
      ? "这些照片会留在原处，不会移入 winners 或 losers"
      : "这些照片不会复制到 winners 或 losers";
  return `当前会话${status.dry_run ? "（试运行）" : ""}里 ${parts.join("，另有 ")}。现在开始新的分析会结束这个会话，${after}。仍要开始吗？`;
}

export function createStartView(app) {
  const folderInput = el("input", {
    id: "folder-input",
    type: "text",
    class: "grow",
    placeholder: "粘贴或输入照片文件夹的完整路径",
    spellcheck: "false",
    autocomplete: "off",
  });
  // The preview keeps its lines while a new look is under way, so nothing
  // below it moves under the pointer.
  const peekStatus = el("div", { class: "peek-status" });
  const peekSamples = el("div", { class: "peek-samples" });
  const peekNotice = el("div", { class: "peek-notice", id: "peek-notice" });
  const peekBox = el("div", { class: "peek", id: "peek-box", "aria-live": "polite" }, peekStatus, peekSamples, peekNotice);

  const engine = el(
    "select",
    { id: "engine" },
    el("option", { value: "fast", selected: true }, "快速"),
    el("option", { value: "expert" }, "专家"),
    el("option", { value: "riviro" }, "Riviro（专家 + AI 评审）"),
  );
  const engineHint = el("span", { class: "hint", id: "engine-hint" });
  const engineWhy = el("span", { class: "hint", id: "engine-why" });
  // What the capability report said about each engine; until it has
  // answered, every engine is offered and the engine itself decides.
  let readiness = new Map();
  const updateEngineHint = () => {
    engineHint.textContent = ENGINE_HINT[engine.value] ?? "";
    const chosen = readiness.get(engine.value);
    const unready = [...readiness.values()].filter((r) => !r.ready);
    fill(
      engineWhy,
      chosen?.ready && chosen.why ? el("span", { class: "muted" }, chosen.why) : null,
      unready.map((r) => el("span", { class: "engine-unready", dataset: { engine: r.engine } }, `${r.label}不可用：${r.why}`)),
      unready.length
        ? el("button", { type: "button", class: "link", id: "engine-setup", onclick: () => app.show("components") }, "去安装组件与设置 AI 服务商")
        : null,
    );
  };
  engine.addEventListener("change", updateEngineHint);
  updateEngineHint();

  async function refreshEngines() {
    try {
      const caps = await get("/api/capabilities");
      readiness = new Map(engineReadiness(caps).map((r) => [r.engine, r]));
      for (const option of engine.options) {
        const state = readiness.get(option.value);
        option.disabled = state ? !state.ready : false;
        option.dataset.label ??= option.textContent;
        option.textContent = option.disabled ? `${option.dataset.label}（不可用）` : option.dataset.label;
      }
      // A choice that is no longer ready falls back to the fast engine.
      if (engine.selectedOptions[0]?.disabled) engine.value = "fast";
      updateEngineHint();
    } catch (failure) {
      // Every engine stays offered; the start itself says what is missing.
      fill(engineWhy, el("span", { class: "muted" }, `未能读取各引擎是否可用：${failure.message}`));
    }
  }

  const modeCopy = el("input", { type: "radio", name: "mode", value: "copy", id: "mode-copy", checked: true });
  const modeMove = el("input", { type: "radio", name: "mode", value: "move", id: "mode-move" });
  const dryRun = el("input", { type: "checkbox", id: "dry-run" });
  const prescreen = el("input", { type: "checkbox", id: "prescreen", checked: true });
  const strength = el(
    "select",
    { id: "prescreen-strength" },
    el("option", { value: "standard", selected: true }, "标准"),
    el("option", { value: "aggressive" }, "严格"),
  );
  prescreen.addEventListener("change", () => {
    strength.disabled = !prescreen.checked;
  });
  const grouping = {
    threshold_near: groupingInput("threshold_near", { id: "threshold-near", value: "10" }),
    threshold_far: groupingInput("threshold_far", { id: "threshold-far", value: "6" }),
    near_seconds: groupingInput("near_seconds", { id: "near-seconds", value: "300" }),
  };
  const modeHint = el("p", { class: "hint" });
  const updateModeHint = () => {
    modeHint.textContent = dryRun.checked
      ? "试运行：只记录挑选结果，不复制也不移动任何文件。"
      : modeMove.checked
        ? "移动：每组决定后，入选照片移入 winners，落选照片移入 losers（可撤销）。"
        : "复制：原片保持不动，入选与落选照片分别复制到 winners 和 losers。";
  };
  for (const input of [modeCopy, modeMove, dryRun]) input.addEventListener("change", updateModeHint);
  updateModeHint();

  const startButton = el("button", { type: "button", class: "primary big", id: "start-button" }, "开始分析");
  const confirmRow = el("div", { class: "row end confirm-row", id: "start-confirm", hidden: true });
  const sessionCard = el("section", { class: "card session-card", hidden: true });

  // The newest look into the folder: {folder, promise}; its answer is
  // {ok, count, error, sorted: [{name, count}]}.
  let look = null;

  function renderLook(answer) {
    if (!answer.ok) {
      fill(peekStatus, el("span", { class: "bad" }, answer.error ?? "无法查看该文件夹"));
      fill(peekSamples);
      fill(peekNotice);
      return;
    }
    fill(peekStatus, el("span", { class: "peek-count" }, el("strong", {}, String(answer.count)), " 张照片 · ", answer.size_text));
    fill(
      peekSamples,
      answer.samples.length ? ["例如：", answer.samples.map((p) => el("code", { title: p }, baseName(p)))] : null,
    );
    const notes = [];
    if (answer.count === 0) {
      notes.push(el("div", { class: "bad" }, "这个文件夹里没有可以分析的照片（已整理进 winners 和 losers 的照片不算）。"));
    }
    if (answer.sorted.length) {
      const where = answer.sorted.map((s) => `${s.name} 里 ${s.count} 张`).join("、");
      notes.push(
        el(
          "div",
          { class: "warn", id: "sorted-note" },
          `这个文件夹里已有之前整理的结果（${where}）。再次分析会重新分析留在文件夹里的照片；复制模式下已整理过的照片会被再复制一份，文件名带 _1。`,
        ),
      );
    }
    fill(peekNotice, notes);
  }

  // The engine counts the photos an earlier session sorted into winners and
  // losers (the framed exports beside them are not sorted photos).
  async function lookInto(folder) {
    const answer = await post("/api/peek_folder", { folder });
    const counts = answer.ok === true && answer.sorted && typeof answer.sorted === "object" ? answer.sorted : {};
    const sorted = SORTED_FOLDERS.map((name) => ({ name, count: Number(counts[name]) || 0 })).filter((s) => s.count > 0);
    return { ...answer, sorted };
  }

  /** Looks into the folder now in the field (once per folder text); answers the look's result. */
  function peek({ again = false } = {}) {
    const folder = folderInput.value.trim();
    if (folder === "") {
      look = null;
      peekBox.classList.remove("looking");
      fill(peekStatus);
      fill(peekSamples);
      fill(peekNotice);
      return Promise.resolve(null);
    }
    // A look still under way answers for the same folder text even when asked again.
    if (look && look.folder === folder && (!again || look.pending)) return look.promise;
    const mine = { folder, pending: true };
    look = mine;
    peekBox.classList.add("looking");
    peekBox.dataset.looking = folder;
    fill(peekStatus, el("span", { class: "muted" }, "正在查看文件夹…"));
    mine.promise = lookInto(folder).then(
      (answer) => {
        mine.pending = false;
        if (look === mine) {
          peekBox.classList.remove("looking");
          renderLook(answer);
        }
        return answer;
      },
      (failure) => {
        mine.pending = false;
        if (look === mine) {
          look = null;
          peekBox.classList.remove("looking");
          fill(peekStatus);
          showError(failure, "查看文件夹失败");
        }
        return null;
      },
    );
    return mine.promise;
  }

  function setFolder(folder) {
    folderInput.value = folder;
    peek();
  }

  async function chooseFolder() {
    try {
      let folder;
      if (await bridgeAvailable()) {
        folder = await pickFolderViaShell();
      } else {
        const answer = await post("/api/browse_folder");
        folder = answer.cancelled ? null : answer.folder;
      }
      if (folder) setFolder(folder);
    } catch (failure) {
      showError(failure, "选择文件夹失败");
    }
  }

  function startRequest() {
    const folder = folderInput.value.trim();
    if (folder === "") return { error: "请先填写照片文件夹" };
    const read = readGrouping(grouping);
    if (read.error) {
      // The setting to fix is inside the folded grouping section.
      read.input.closest("details").open = true;
      read.input.focus();
      return read;
    }
    return {
      body: {
        folder,
        dry_run: dryRun.checked,
        mode: modeMove.checked ? "move" : "copy",
        engine: engine.value,
        prescreen_enabled: prescreen.checked,
        prescreen_strength: strength.value,
        ...read.values,
      },
    };
  }

  async function send(body) {
    await busy(async () => {
      try {
        const askedAt = nowSeconds();
        await post("/api/start", body);
        rememberStart(body, askedAt);
        clearImageCache();
        clearTransferFailures();
        // The engine has let the open session go.
        app.setSessionFolder("");
        forgetSession();
        app.show("progress", { follow: true });
      } catch (failure) {
        showError(failure, "无法开始分析");
      }
    }, "正在开始分析…");
  }

  // `questions`: what the start would do that the user may not want, one text each.
  function askFirst(questions, body) {
    fill(
      confirmRow,
      el("div", { class: "confirm-questions" }, questions.map((text) => el("p", { class: "warn" }, text))),
      el(
        "button",
        {
          type: "button",
          class: "primary",
          id: "start-anyway",
          onclick: () => {
            confirmRow.hidden = true;
            guarded(() => send(body));
          },
        },
        "仍要开始",
      ),
      el("button", { type: "button", onclick: () => (confirmRow.hidden = true) }, "取消"),
    );
    confirmRow.hidden = false;
    // The question comes below the button, at the foot of a short window.
    confirmRow.scrollIntoView({ block: "nearest" });
  }

  // From the first click until the engine has answered, the button takes no
  // second click: a double click would otherwise start a second job.
  async function guarded(work) {
    if (startButton.disabled) return;
    startButton.disabled = true;
    try {
      await work();
    } finally {
      startButton.disabled = false;
    }
  }

  function start() {
    return guarded(async () => {
      confirmRow.hidden = true;
      const request = startRequest();
      if (request.error) {
        showError(request.error);
        return;
      }
      const answer = await peek();
      if (answer?.ok === true && answer.count === 0) {
        showError("这个文件夹里没有可以分析的照片，请换一个文件夹。");
        return;
      }
      let status;
      try {
        status = await get("/api/status");
      } catch (failure) {
        // Without the session's state no one can say what a start would leave behind.
        showError(failure, "读取当前会话失败，没有开始分析");
        return;
      }
      const questions = [];
      const left = unfinishedWork(status);
      if (left) questions.push(unfinishedText(left));
      if (answer?.ok === true && answer.sorted.length) {
        const where = answer.sorted.map((s) => s.name).join(" 和 ");
        questions.push(`文件夹里已有 ${where}，是之前整理的结果。仍要重新分析吗？`);
      }
      if (questions.length) {
        askFirst(questions, request.body);
        return;
      }
      await send(request.body);
    });
  }

  function forgetSession() {
    sessionCard.hidden = true;
    fill(sessionCard);
  }

  async function refreshSession() {
    try {
      const status = await get("/api/status");
      if (!status.ready) {
        sessionCard.hidden = true;
        return;
      }
      app.setSessionFolder(status.folder);
      fill(
        sessionCard,
        el("h2", {}, "当前会话"),
        el("p", { class: "session-line" }, el("code", { title: status.folder }, status.folder)),
        el(
          "p",
          { class: "muted" },
          `共 ${status.total_groups} 组，已完成 ${status.finished_groups} 组，剩余 ${status.unfinished_groups} 组。`,
        ),
        // With every group decided there is nothing to go on with: the
        // summary is the place to look at what was kept.
        el(
          "div",
          { class: "row" },
          status.unfinished_groups > 0
            ? el("button", { type: "button", class: "primary", id: "session-continue", onclick: () => app.show("cull") }, "继续挑选")
            : null,
          el(
            "button",
            { type: "button", class: status.unfinished_groups > 0 ? null : "primary", id: "session-summary", onclick: () => app.show("summary") },
            "查看总览",
          ),
        ),
      );
      sessionCard.hidden = false;
    } catch (failure) {
      showError(failure, "读取会话失败");
    }
  }

  folderInput.addEventListener("keydown", (event) => {
    if (event.key === "Enter") peek();
  });
  folderInput.addEventListener("change", () => peek());
  startButton.addEventListener("click", start);

  const field = (label, control, hint) =>
    el(
      "label",
      { class: "field" },
      el("span", { class: "field-label" }, label),
      control,
      typeof hint === "string" ? el("span", { class: "hint" }, hint) : hint,
    );

  const view = el(
    "section",
    { class: "view view-start", id: "view-start" },
    el(
      "div",
      { class: "start-main" },
      sessionCard,
      el(
        "section",
        { class: "card" },
        el("h2", {}, "照片文件夹"),
        el(
          "div",
          { class: "row" },
          folderInput,
          el("button", { type: "button", id: "pick-folder", onclick: chooseFolder }, "选择文件夹…"),
          el("button", { type: "button", id: "peek-button", onclick: () => peek({ again: true }) }, "查看"),
        ),
        peekBox,
      ),
      el(
        "section",
        { class: "card" },
        el("h2", {}, "分析设置"),
        el(
          "div",
          { class: "form-grid" },
          field("分析引擎", engine, el("span", { class: "engine-hints" }, engineHint, engineWhy)),
          el(
            "div",
            { class: "field" },
            el("span", { class: "field-label" }, "整理方式"),
            el(
              "div",
              { class: "choices" },
              el("label", {}, modeCopy, " 复制"),
              el("label", {}, modeMove, " 移动"),
              el("label", {}, dryRun, " 试运行"),
            ),
            modeHint,
          ),
          el(
            "div",
            { class: "field" },
            el("span", { class: "field-label" }, "智能初筛"),
            el("div", { class: "choices" }, el("label", {}, prescreen, " 启用"), strength),
            el("span", { class: "hint" }, "先挑出模糊、过曝、欠曝等缺陷照片，由你复核后再开始挑选。"),
          ),
        ),
        el(
          "details",
          { class: "grouping" },
          el("summary", {}, "分组设置"),
          el(
            "div",
            { class: "form-grid three" },
            field("近似阈值（1–18）", grouping.threshold_near, "越大分组越严格，只有非常相似的照片才并为一组（默认 10）"),
            field("组规模参数（3–12）", grouping.threshold_far, "越大单组可容纳的照片越多（默认 6）"),
            field(
              "连拍时间窗（25–86400 秒）",
              grouping.near_seconds,
              "越大，拍摄时间相隔较远的照片也越容易并为一组（默认 300）",
            ),
          ),
        ),
        el("div", { class: "row end" }, startButton),
        confirmRow,
      ),
    ),
  );

  return {
    el: view,
    setFolder,
    // The card of an earlier session goes; entering reads the session again.
    forget: forgetSession,
    enter() {
      refreshSession();
      refreshEngines();
      if (folderInput.value.trim() !== "") peek({ again: true });
    },
  };
}
