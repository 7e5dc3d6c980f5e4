// Start: choose the photo folder, look into it, set up the analysis, start.

import { clearImageCache, get, post } from "../api.js";
import { bridgeAvailable, pickFolderViaShell } from "../bridge.js";
import { baseName, busy, el, fill, readInteger, showError } from "../ui.js";

export function createStartView(app) {
  const folderInput = el("input", {
    id: "folder-input",
    type: "text",
    class: "grow",
    placeholder: "粘贴或输入照片文件夹的完整路径",
    spellcheck: "false",
    autocomplete: "off",
  });
  const peekBox = el("div", { class: "peek", id: "peek-box" });

  const engine = el(
    "select",
    { id: "engine" },
    el("option", { value: "fast", selected: true }, "快速"),
    el("option", { value: "expert" }, "专家（需安装增强模型组件）"),
    el("option", { value: "riviro" }, "Riviro（专家 + AI 评审）"),
  );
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
  const near = el("input", { type: "number", id: "threshold-near", value: "10", step: "1" });
  const far = el("input", { type: "number", id: "threshold-far", value: "6", step: "1" });
  const seconds = el("input", { type: "number", id: "near-seconds", value: "300", step: "1" });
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
  const sessionCard = el("section", { class: "card session-card", hidden: true });

  let peekSerial = 0;
  async function peek() {
    const folder = folderInput.value.trim();
    const serial = ++peekSerial;
    if (folder === "") {
      fill(peekBox);
      return;
    }
    fill(peekBox, el("span", { class: "muted" }, "正在查看文件夹…"));
    try {
      const answer = await post("/api/peek_folder", { folder });
      if (serial !== peekSerial) return;
      if (answer.ok !== true) {
        fill(peekBox, el("span", { class: "bad" }, answer.error ?? "无法查看该文件夹"));
        return;
      }
      fill(
        peekBox,
        el("div", { class: "peek-count" }, el("strong", {}, String(answer.count)), " 张照片 · ", answer.size_text),
        answer.samples.length
          ? el("div", { class: "peek-samples" }, "例如：", answer.samples.map((p) => el("code", { title: p }, baseName(p))))
          : el("div", { class: "muted" }, "这个文件夹里没有可以分析的照片。"),
      );
    } catch (failure) {
      if (serial !== peekSerial) return;
      fill(peekBox);
      showError(failure, "查看文件夹失败");
    }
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
    const settings = [
      [near, "近似阈值"],
      [far, "组规模参数"],
      [seconds, "连拍时间窗"],
    ].map(([input, label]) => readInteger(input, label));
    const bad = settings.find((s) => s.error);
    if (bad) return bad;
    return {
      body: {
        folder,
        dry_run: dryRun.checked,
        mode: modeMove.checked ? "move" : "copy",
        engine: engine.value,
        prescreen_enabled: prescreen.checked,
        prescreen_strength: strength.value,
        threshold_near: settings[0].value,
        threshold_far: settings[1].value,
        near_seconds: settings[2].value,
      },
    };
  }

  async function start() {
    const request = startRequest();
    if (request.error) {
      showError(request.error);
      return;
    }
    await busy(async () => {
      try {
        await post("/api/start", request.body);
        clearImageCache();
        app.setSessionFolder("");
        app.show("progress", { follow: true });
      } catch (failure) {
        showError(failure, "无法开始分析");
      }
    });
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
        el(
          "div",
          { class: "row" },
          el("button", { type: "button", class: "primary", onclick: () => app.show("cull") }, "继续挑选"),
          el("button", { type: "button", onclick: () => app.show("summary") }, "查看总览"),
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
  folderInput.addEventListener("change", peek);
  startButton.addEventListener("click", start);

  const field = (label, control, hint) =>
    el("label", { class: "field" }, el("span", { class: "field-label" }, label), control, hint ? el("span", { class: "hint" }, hint) : null);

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
          el("button", { type: "button", id: "peek-button", onclick: peek }, "查看"),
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
          field("分析引擎", engine, "快速：画质指标、感知哈希与特征匹配，无需额外组件。"),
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
            field("近似阈值", near, "越大分组越严格，只有非常相似的照片才并为一组（默认 10）"),
            field("组规模参数", far, "越大单组可容纳的照片越多（默认 6）"),
            field("连拍时间窗（秒）", seconds, "越大，拍摄时间相隔较远的照片也越容易并为一组（默认 300）"),
          ),
        ),
        el("div", { class: "row end" }, startButton),
      ),
    ),
  );

  return {
    el: view,
    setFolder,
    enter() {
      refreshSession();
      if (folderInput.value.trim() !== "" && peekBox.childElementCount === 0) peek();
    },
  };
}
