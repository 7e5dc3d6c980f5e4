// Frames for the winners: choose a template, look at each winner in it, then
// export every winner framed into a fresh folder, with its progress, a
// cancel and the folder to open at the end.

import { get, post } from "../api.js";
import { busy, el, fill, formatSeconds, showError } from "../ui.js";
import { createViewer } from "../viewer.js";

const POLL_MS = 400;
const LIVE = new Set(["starting", "running"]);
const STATUS_TEXT = {
  starting: "正在准备导出…",
  running: "正在导出",
  done: "导出完成",
  cancelled: "导出已取消",
  error: "导出出错",
  idle: "导出没有开始",
};

const CANCELLING_TEXT = "正在取消，当前这张处理完就停…";

const EXIF_PARTS = [
  ["model", ""],
  ["lens", ""],
  ["focal_length", ""],
  ["f_number", ""],
  ["exposure", ""],
  ["iso", "ISO "],
  ["datetime", ""],
];

export function createFramesView(app) {
  const templateList = el("div", { class: "frame-templates", id: "frame-templates", role: "radiogroup", "aria-label": "相框样式" });
  // The preview fills a box that grows with the window; a click shows it in
  // the full-size viewer (fit, or 100 % to read the frame's text).
  const previewImage = el("img", {
    class: "frame-preview-img",
    id: "frame-preview-img",
    alt: "相框预览",
    title: "点击查看大图",
    tabindex: "0",
    role: "button",
    onclick: openPreview,
    onkeydown: (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      openPreview();
    },
  });
  // Says why the photo in hand could not be framed, where its preview would be.
  const previewError = el("div", { class: "frame-preview-error bad", id: "frame-preview-error", role: "status", hidden: true });
  const previewBox = el("div", { class: "frame-preview-box" }, previewImage, previewError);
  const viewer = createViewer({ id: "frame-viewer" });
  let previewName = "";
  const previewFacts = el("div", { class: "frame-preview-facts", id: "frame-preview-facts" });
  const prevButton = el("button", { type: "button", id: "frame-prev", onclick: () => step(-1) }, "上一张");
  const nextButton = el("button", { type: "button", id: "frame-next", onclick: () => step(1) }, "下一张");
  const exportButton = el("button", { type: "button", class: "primary", id: "frame-export", onclick: startExport }, "导出全部入选照片");
  const cancelButton = el("button", { type: "button", class: "danger", id: "frame-cancel", hidden: true, onclick: cancelExport }, "取消导出");
  const openButton = el("button", { type: "button", id: "frame-open-dir", hidden: true, onclick: openOutDir }, "打开输出文件夹");
  const bar = el("div", { class: "bar-fill" });
  // The export's state, updated in place while it runs.
  const exportHeading = el("strong", { id: "frame-export-heading" });
  const exportCount = el("span", { id: "frame-export-count" });
  const exportElapsed = el("span", { class: "muted" });
  const exportCurrent = el("span", { class: "muted ellipsis" });
  const exportOk = el("span", { class: "good", id: "frame-export-ok" });
  const exportError = el("span", { class: "bad" });
  const exportOutDir = el("code", { class: "ellipsis", id: "frame-out-dir" });
  const exportState = el(
    "div",
    { class: "frame-export-state", id: "frame-export-state" },
    exportHeading,
    exportCount,
    exportElapsed,
    exportCurrent,
    exportOk,
    exportError,
    exportOutDir,
  );
  const failures = el("div", { class: "frame-failures", id: "frame-failures" });
  let failuresKey = ""; // which failures the list shows now

  let templates = [];
  let chosen = "A";
  let index = 0;
  let total = 0;
  let winnerNames = []; // the winners' names in the order the previews count them
  let previewSeq = 0; // only the newest preview answer is shown
  let active = false;
  let pollTimer = null;
  let cancelling = false; // a cancel was asked for the export under way
  let exporting = false; // an export is under way: a late preview answer must not offer another

  function renderTemplates() {
    fill(
      templateList,
      templates.map((t) =>
        el(
          "label",
          { class: `frame-template${t.id === chosen ? " chosen" : ""}`, dataset: { templateId: t.id } },
          el("input", {
            type: "radio",
            name: "frame-template",
            value: t.id,
            checked: t.id === chosen,
            onchange: () => choose(t.id),
          }),
          el("span", { class: "frame-template-name" }, t.name),
          el("span", { class: "frame-template-desc muted" }, t.desc),
        ),
      ),
    );
  }

  function choose(id) {
    chosen = id;
    for (const card of templateList.querySelectorAll(".frame-template")) {
      card.classList.toggle("chosen", card.dataset.templateId === id);
    }
    loadPreview();
  }

  function step(delta) {
    if (total === 0) return;
    index = Math.min(Math.max(index + delta, 0), total - 1);
    loadPreview();
  }

  function renderStepping() {
    prevButton.disabled = index <= 0;
    nextButton.disabled = index >= total - 1;
  }

  async function loadPreview() {
    const mine = ++previewSeq;
    previewBox.classList.add("loading");
    prevButton.disabled = true;
    nextButton.disabled = true;
    try {
      const answer = await post("/api/watermark/preview", { template: chosen, preview_index: index });
      if (mine !== previewSeq) return;
      previewError.hidden = true;
      fill(previewError);
      total = answer.total_winners;
      index = answer.preview_index;
      previewImage.src = `data:image/jpeg;base64,${answer.image_b64}`;
      previewName = answer.source_name ?? "";
      previewImage.dataset.template = chosen;
      previewImage.dataset.index = String(index);
      const exif = answer.exif ?? {};
      const camera = EXIF_PARTS.map(([key, prefix]) => (exif[key] ? `${prefix}${exif[key]}` : null)).filter(Boolean);
      fill(
        previewFacts,
        el("strong", { class: "ellipsis", title: answer.source_name }, answer.source_name),
        el("span", { id: "frame-preview-position" }, `第 ${index + 1} / ${total} 张`),
        el("span", { class: "muted" }, `预览约 ${answer.size_kb} KB`),
        camera.length ? el("span", { class: "muted ellipsis" }, camera.join(" · ")) : el("span", { class: "muted" }, "照片没有拍摄参数"),
      );
      exportButton.disabled = exporting;
    } catch (failure) {
      if (mine !== previewSeq) return;
      previewImage.removeAttribute("src");
      previewName = "";
      previewError.hidden = true;
      fill(previewError);
      if (failure.status === 400) {
        // No winners: nothing to preview or export.
        total = 0;
        fill(previewFacts, el("span", { class: "muted" }, failure.message));
        exportButton.disabled = true;
      } else if (failure.status > 0 && Math.max(total, winnerNames.length) > 0) {
        // The engine could not frame this one photo: the failure is shown as
        // that photo's, and the others can still be previewed.
        total = Math.max(total, winnerNames.length);
        index = Math.min(index, total - 1);
        previewImage.dataset.index = String(index);
        const name = winnerNames[index] ?? "";
        fill(
          previewFacts,
          name ? el("strong", { class: "ellipsis", title: name }, name) : null,
          el("span", { id: "frame-preview-position" }, `第 ${index + 1} / ${total} 张`),
          el("span", { class: "bad" }, "无法预览"),
        );
        fill(previewError, el("strong", {}, name ? `${name} 无法预览` : "这张照片无法预览"), el("span", {}, failure.message));
        previewError.hidden = false;
        exportButton.disabled = exporting;
      } else {
        total = 0;
        fill(previewFacts, el("span", { class: "muted" }, failure.message));
        showError(failure, "相框预览失败");
      }
    } finally {
      if (mine === previewSeq) {
        previewBox.classList.remove("loading");
        renderStepping();
      }
    }
  }

  function openPreview() {
    if (!previewImage.getAttribute("src")) return;
    viewer.open([{ src: previewImage.src, name: `${previewName} · 相框预览` }]);
  }

  // The viewer's keys while it is open (space: fit / 100 %, arrows, Escape).
  document.addEventListener("keydown", (event) => {
    if (!active || !viewer.isOpen() || event.altKey || event.metaKey || event.ctrlKey) return;
    if (viewer.onKey(event.key)) event.preventDefault();
  });

  function renderExport(s) {
    const live = LIVE.has(s.status);
    exporting = live;
    cancelButton.hidden = !live;
    exportButton.disabled = live || total === 0;
    for (const input of templateList.querySelectorAll("input")) input.disabled = live;
    openButton.hidden = !(s.out_dir && (s.status === "done" || s.status === "cancelled"));
    exportState.dataset.status = s.status;
    for (const line of [exportHeading, exportCount, exportElapsed]) line.hidden = s.status === "";
    if (s.status === "") {
      for (const line of [exportCurrent, exportOk, exportError, exportOutDir]) shown(line, "");
      bar.style.width = "0";
      showFailures([], 0);
      return;
    }
    const percent = s.total > 0 ? (100 * s.done) / s.total : 0;
    bar.style.width = `${percent.toFixed(1)}%`;
    setText(exportHeading, live && cancelling ? CANCELLING_TEXT : (STATUS_TEXT[s.status] ?? s.status));
    setText(exportCount, `${s.done} / ${s.total}`);
    setText(exportElapsed, `已用时 ${formatSeconds(Math.round(s.elapsed ?? 0))}`);
    shown(exportCurrent, live && s.current ? `刚处理：${s.current}` : "", s.current);
    shown(exportOk, !live && s.status !== "error" && s.status !== "idle" ? `成功 ${s.ok} 张` : "");
    shown(exportError, s.error ?? "");
    shown(exportOutDir, s.out_dir ?? "", s.out_dir);
    showFailures(s.failed ?? [], s.failed_count);
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // A line of the state that shows only with a text.
  function shown(node, text, title = null) {
    node.hidden = text === "";
    setText(node, text);
    if (title) node.title = title;
  }

  // The photos that could not be exported; the list is drawn anew only when it changes.
  function showFailures(failed, count) {
    const key = JSON.stringify([count, failed]);
    if (key === failuresKey) return;
    failuresKey = key;
    fill(
      failures,
      failed.length
        ? [
            el("h4", {}, `未能导出 ${count ?? failed.length} 张`),
            el("ul", { class: "plain" }, failed.map(([name, why]) => el("li", {}, el("code", {}, name), " — ", why))),
          ]
        : null,
    );
  }

  function schedulePoll() {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(poll, POLL_MS);
  }

  async function poll() {
    pollTimer = null;
    if (!active) return;
    try {
      const s = await get("/api/watermark/status");
      if (!active) return;
      renderExport(s);
      if (LIVE.has(s.status)) schedulePoll();
    } catch (failure) {
      if (!active) return;
      showError(failure, "读取导出进度失败");
      schedulePoll();
    }
  }

  // From the first click until the engine has answered, the button takes no
  // second click: a double click would otherwise ask for a second export,
  // which the engine refuses while the first one runs.
  function startExport() {
    if (exportButton.disabled) return Promise.resolve();
    exportButton.disabled = true;
    return busy(async () => {
      try {
        const started = await post("/api/watermark/start", { template: chosen });
        cancelling = false;
        renderExport({ status: "starting", done: 0, total: started.total, ok: 0, elapsed: 0, out_dir: started.out_dir });
        schedulePoll();
      } catch (failure) {
        exportButton.disabled = exporting || total === 0;
        if (active) showError(failure, "无法开始导出");
        poll();
      }
    }, "正在开始导出…");
  }

  async function cancelExport() {
    cancelButton.disabled = true;
    try {
      await post("/api/watermark/cancel");
      cancelling = true;
      if (exporting) setText(exportHeading, CANCELLING_TEXT);
    } catch (failure) {
      showError(failure, "取消导出失败");
    } finally {
      cancelButton.disabled = false;
    }
  }

  async function openOutDir() {
    try {
      await post("/api/watermark/open_out_dir");
    } catch (failure) {
      showError(failure, "打开输出文件夹失败");
    }
  }

  async function load() {
    // The winners as the previews count them, so that a photo whose preview
    // fails can still be named and stepped past.
    total = 0;
    winnerNames = [];
    try {
      winnerNames = ((await get("/api/winners")).winners ?? []).map((w) => w.name ?? "");
    } catch {
      winnerNames = [];
    }
    try {
      const [list, s] = await Promise.all([get("/api/watermark/templates"), get("/api/watermark/status")]);
      templates = list.templates ?? [];
      if (!templates.some((t) => t.id === chosen) && templates.length) chosen = templates[0].id;
      renderTemplates();
      renderExport(s);
      if (LIVE.has(s.status)) schedulePoll();
    } catch (failure) {
      showError(failure, "读取相框样式失败");
    }
    await loadPreview();
  }

  const view = el(
    "section",
    { class: "view view-frames", id: "view-frames" },
    el(
      "section",
      { class: "card" },
      el(
        "div",
        { class: "row spread" },
        el("h2", {}, "相框导出"),
        el("button", { type: "button", onclick: () => app.show("summary") }, "返回总览"),
      ),
      el("p", { class: "muted" }, "给每张入选照片加上带拍摄参数的相框，导出到入选文件夹里新建的子文件夹；原片不会改动。"),
      templateList,
    ),
    el(
      "section",
      { class: "card" },
      el("div", { class: "row spread" }, el("h3", {}, "导出"), el("div", { class: "row" }, openButton, cancelButton, exportButton)),
      el("div", { class: "bar" }, bar),
      exportState,
      failures,
    ),
    el(
      "section",
      { class: "card frame-preview" },
      el("div", { class: "row spread" }, el("h3", {}, "预览"), el("div", { class: "row" }, prevButton, nextButton)),
      previewBox,
      previewFacts,
    ),
    viewer.el,
  );

  return {
    el: view,
    enter: () => {
      active = true;
      index = 0;
      return busy(load, "正在读取相框样式…");
    },
    leave: () => {
      active = false;
      viewer.close();
      clearTimeout(pollTimer);
      pollTimer = null;
    },
    // The preview of an earlier session's winner is not shown again.
    forget: () => {
      previewSeq += 1;
      total = 0;
      winnerNames = [];
      previewName = "";
      previewImage.removeAttribute("src");
      previewError.hidden = true;
      fill(previewError);
      fill(previewFacts);
      viewer.close();
    },
  };
}
