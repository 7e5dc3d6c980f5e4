// Pre-screen review: the photos the defect check rejected, with their
// reasons; look at any at full size, restore any, then confirm. Nothing is
// copied or moved before the confirmation. The grid works from the
// keyboard: the arrows move between photos, F opens the one in focus in the
// full-size viewer (as a double click does), space restores it, Enter
// confirms.

import { get, post } from "../api.js";
import { holdsNoPhotos, noPhotosNote } from "./no_photos.js";
import { analysisRecords } from "../session_files.js";
import { busy, el, fill, isBusy, isEditable, nameInFolder, nameLabel, reviewFact, showError, thumb } from "../ui.js";
import { contentChanged } from "../click_guard.js";
import { clearTransferFailures, failedFilesText, showTransferFailures } from "../transfer_notice.js";
import { createViewer } from "../viewer.js";

export function createPrescreenView(app) {
  const heading = el("h2", {}, "初筛复核");
  const intro = el("p", { class: "muted" });
  const keysHint = el(
    "p",
    { class: "hint keys-hint" },
    "方向键在照片间移动，",
    el("kbd", {}, "F"),
    " 或双击照片查看大图（可放大到 100%），",
    el("kbd", {}, "空格"),
    " 恢复当前照片，",
    el("kbd", {}, "Enter"),
    " 确认初筛。",
  );
  const grid = el("div", { class: "reject-grid", id: "reject-grid", role: "grid", "aria-label": "被初筛淘汰的照片" });
  const restoreAllButton = el("button", { type: "button", id: "restore-all" }, "全部恢复");
  const confirmButton = el("button", { type: "button", class: "primary", id: "confirm-prescreen" }, "确认初筛，开始挑选", el("kbd", {}, "Enter"));

  const viewer = createViewer({ id: "review-viewer" });

  let active = false;
  let items = [];
  let focusAt = 0; // index of the card that holds the keyboard focus
  let folder = ""; // the session folder, which the names are shown within

  function cards() {
    return [...grid.querySelectorAll(".reject-card")];
  }

  function focusCard(index, { scroll = true } = {}) {
    const all = cards();
    if (all.length === 0) return;
    focusAt = Math.max(0, Math.min(index, all.length - 1));
    all.forEach((card, i) => card.setAttribute("tabindex", i === focusAt ? "0" : "-1"));
    all[focusAt].focus({ preventScroll: !scroll });
    if (scroll) all[focusAt].scrollIntoView({ block: "nearest" });
  }

  // Cards per row as the grid lays them out now.
  function columns() {
    const all = cards();
    if (all.length === 0) return 1;
    const top = all[0].offsetTop;
    const n = all.findIndex((card) => card.offsetTop !== top);
    return n === -1 ? all.length : n;
  }

  async function load({ keepFocus = false } = {}) {
    let status;
    let listing;
    try {
      [status, listing] = await Promise.all([get("/api/status"), get("/api/auto_rejected")]);
    } catch (failure) {
      showError(failure, "读取初筛结果失败");
      return;
    }
    // No session, or one without a photo: nothing to review.
    if (!status.ready || holdsNoPhotos(status)) {
      heading.textContent = "初筛复核";
      intro.textContent = status.ready ? "" : "当前没有会话。请先在“开始”页分析一个照片文件夹。";
      fill(grid, status.ready ? noPhotosNote(app) : null);
      items = [];
      confirmButton.hidden = true;
      restoreAllButton.hidden = true;
      keysHint.hidden = true;
      return;
    }
    app.setSessionFolder(status.folder);
    folder = status.folder;
    confirmButton.hidden = false;
    items = listing.items ?? [];
    // With the riviro engine the AI review's verdict stands in for the defect
    // checks': its rejects are named as the review's, with its reason.
    const records = await analysisRecords().catch(() => new Map());
    const reviews = new Map();
    for (const item of items) {
      const review = reviewFact(records.get(item.path)?.review);
      if (review?.rejected) reviews.set(item.path, review);
    }
    const none = items.length === 0;
    if (none) heading.textContent = "初筛复核";
    else if (reviews.size) heading.textContent = `初筛复核 · ${items.length} 张被淘汰（AI 评审淘汰 ${reviews.size} 张）`;
    else heading.textContent = `初筛复核 · ${items.length} 张被判为缺陷`;
    const judged = reviews.size ? "被智能初筛判为有缺陷或被 AI 评审淘汰" : "被智能初筛判为有缺陷";
    if (!status.prescreen_enabled) {
      intro.textContent = "本次分析没有启用智能初筛。";
    } else if (status.prescreen_reviewed) {
      intro.textContent = none
        ? "初筛已经确认过，没有被初筛淘汰的照片。"
        : "初筛已经确认过。仍可恢复误判的照片，恢复后所在的组会重新比较。";
    } else if (none) {
      intro.textContent = "现在没有被初筛淘汰的照片，可以直接开始挑选；开始之前不会复制或移动任何文件。";
    } else {
      intro.textContent = `下面的照片${judged}，会作为落选处理。把误判的照片恢复后，再确认初筛；确认之前不会复制或移动任何文件。`;
    }
    // With nothing to review the confirmation is only the way on; with every
    // group decided there is no culling left to start.
    const left = status.unfinished_groups > 0;
    let confirmText = left ? "确认初筛，开始挑选" : "确认初筛";
    if (none && !status.prescreen_reviewed && left) confirmText = "开始挑选";
    fill(confirmButton, confirmText, el("kbd", {}, "Enter"));
    restoreAllButton.hidden = none;
    restoreAllButton.textContent = `全部恢复（${items.length}）`;
    keysHint.hidden = none;
    // After a restore the next photo's card takes the restored one's place:
    // a double click restores one photo.
    contentChanged(view);
    if (none) {
      fill(grid, el("p", { class: "empty-note" }, "没有需要复核的照片。"));
      return;
    }
    fill(
      grid,
      items.map((item, i) =>
        el(
          "figure",
          {
            class: "reject-card",
            role: "gridcell",
            tabindex: "-1",
            title: "双击或按 F 查看大图",
            dataset: { path: item.path, index: String(i) },
            onfocus: () => {
              focusAt = i;
            },
            ondblclick: (event) => {
              if (event.target instanceof Element && event.target.closest("button")) return;
              openViewerAt(i);
            },
          },
          thumb(item.path, 360, {}, { lazy: true }),
          el(
            "figcaption",
            {},
            nameLabel(nameInFolder(item.path, folder), { class: "name", title: item.path }),
            reasonOf(item, reviews.get(item.path)),
            el(
              "div",
              { class: "row reject-actions" },
              el(
                "button",
                { type: "button", class: "small restore", tabindex: "-1", onclick: () => restore(item) },
                "恢复",
                el("kbd", {}, "空格"),
              ),
              el(
                "button",
                {
                  type: "button",
                  class: "small view-full",
                  tabindex: "-1",
                  title: "查看大图（可放大到 100%、拖动查看细节）",
                  onclick: () => openViewerAt(i),
                },
                "大图",
                el("kbd", {}, "F"),
              ),
            ),
          ),
        ),
      ),
    );
    if (keepFocus) focusCard(focusAt);
    else focusCard(0, { scroll: false });
  }

  // Why the photo was rejected: the AI review's chip and reason, or the defect checks' reason.
  function reasonOf(item, review) {
    if (!review) return el("span", { class: "reason" }, item.reason);
    const why = `${review.reason || item.reason}${review.flaws}`;
    return el(
      "span",
      { class: "reason review-reason", title: why },
      el("span", { class: "chip review-verdict bad" }, review.label),
      " ",
      why,
    );
  }

  // After the confirmation a restore first brings its group's sorted files
  // back; when one cannot come back the group keeps its decision and the
  // photo stays rejected: answers true when the photo was restored.
  async function restoreOne(item) {
    try {
      const answer = await post("/api/restore_rejected", { group_id: item.group_id, path: item.path });
      if (answer.ok !== false) return true;
      showError(`没有恢复 ${item.name}：有文件无法从 winners/losers 移回原处：${failedFilesText(answer.failed)}`);
    } catch (failure) {
      showError(failure, `恢复 ${item.name} 失败`);
    }
    return false;
  }

  // The photo of the card at `index` at full size, with its reason, and the
  // restore at hand: the place to check a verdict such as a subject out of
  // focus. The card keeps the focus for when the viewer closes.
  function openViewerAt(index) {
    const item = items[index];
    if (!item) return;
    focusAt = index;
    const restoreHere = el(
      "button",
      {
        type: "button",
        class: "primary",
        id: "review-viewer-restore",
        onclick: () => {
          closeViewer();
          restore(item);
        },
      },
      "恢复此张",
    );
    viewer.open([{ path: item.path, name: `${nameInFolder(item.path, folder)} · ${item.reason}` }], { actions: [restoreHere] });
  }

  // Back from the viewer, the keys work on the grid again.
  function closeViewer() {
    viewer.close();
    focusCard(focusAt, { scroll: false });
  }

  function restore(item) {
    if (isBusy()) return Promise.resolve();
    clearTransferFailures();
    return busy(async () => {
      await restoreOne(item);
      await load({ keepFocus: true });
    }, `正在恢复 ${item.name}…`);
  }

  // Every photo listed now, one after the other (the engine restores one at a time).
  function restoreAll() {
    if (isBusy() || items.length === 0) return Promise.resolve();
    const shown = items.slice();
    clearTransferFailures();
    return busy(async (say) => {
      for (const [i, item] of shown.entries()) {
        say(`正在恢复 ${i + 1} / ${shown.length}：${item.name}`);
        if (!(await restoreOne(item))) break;
      }
      await load();
    }, "正在恢复…");
  }

  function confirm() {
    if (isBusy() || confirmButton.hidden) return Promise.resolve();
    confirmButton.disabled = true;
    // Confirming moves or copies every group already decided: on a large
    // shoot that takes a while.
    return busy(async () => {
      try {
        // The groups already decided are sorted now: what stays is named.
        showTransferFailures(await post("/api/confirm_prescreen"));
        app.show("cull");
      } catch (failure) {
        showError(failure, "确认初筛失败");
      } finally {
        confirmButton.disabled = false;
      }
    }, "正在确认初筛，整理已经决定的分组…");
  }

  confirmButton.addEventListener("click", confirm);
  restoreAllButton.addEventListener("click", restoreAll);

  function onKey(event) {
    if (!active) return;
    const target = event.target;
    if (isEditable(target)) return;
    // A focused button keeps its own keys.
    if (target instanceof HTMLButtonElement && (event.key === "Enter" || event.key === " ")) return;
    if (event.altKey || event.metaKey || event.ctrlKey) return;
    // The open viewer takes the keys: space zooms there, Escape or F closes it.
    // A key held down acts once: its repeats restore no further photo and
    // confirm nothing. The arrows move on while held.
    const repeated = event.repeat && !event.key.startsWith("Arrow");
    if (viewer.isOpen()) {
      if (event.key === "Escape" || event.key.toLowerCase() === "f") {
        event.preventDefault();
        if (!repeated) closeViewer();
      } else if (repeated) {
        if (event.key === " ") event.preventDefault();
      } else if (viewer.onKey(event.key)) {
        event.preventDefault();
      }
      return;
    }
    if (repeated) {
      if (event.key === " " || event.key === "Enter" || event.key.toLowerCase() === "f") event.preventDefault();
      return;
    }
    const count = cards().length;
    const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns(), ArrowDown: columns() };
    if (event.key in moves) {
      if (count === 0) return;
      event.preventDefault();
      focusCard(focusAt + moves[event.key]);
    } else if (event.key.toLowerCase() === "f") {
      if (count === 0) return;
      event.preventDefault();
      openViewerAt(focusAt);
    } else if (event.key === " ") {
      if (count === 0) return;
      event.preventDefault();
      const item = items[focusAt];
      if (item) restore(item);
    } else if (event.key === "Enter") {
      event.preventDefault();
      confirm();
    }
  }
  document.addEventListener("keydown", onKey);

  const view = el(
    "section",
    { class: "view view-prescreen", id: "view-prescreen" },
    el(
      "section",
      { class: "card" },
      el("div", { class: "row spread" }, heading, el("div", { class: "row" }, restoreAllButton, confirmButton)),
      intro,
      keysHint,
    ),
    grid,
    viewer.el,
  );

  return {
    el: view,
    enter: () => {
      active = true;
      focusAt = 0;
      return busy(() => load(), "正在读取初筛结果…");
    },
    // The rejects of an earlier session are not shown again.
    forget: () => {
      viewer.close();
      items = [];
      folder = "";
      heading.textContent = "初筛复核";
      intro.textContent = "";
      fill(grid);
      for (const part of [confirmButton, restoreAllButton, keysHint]) part.hidden = true;
    },
    leave: () => {
      active = false;
      viewer.close();
    },
  };
}
