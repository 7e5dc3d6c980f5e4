// Culling: the current group two photos at a time. Every step is one call;
// its answer is the next view, so the page never guesses what the engine did.

import { get, post, thumbnailUrl } from "../api.js";
import { analysisRecords } from "../session_files.js";
import {
  baseName,
  busy,
  el,
  fill,
  isBusy,
  isEditable,
  nameLabel,
  photoTimeText,
  prescreenUnconfirmed,
  reviewFact,
  setThumb,
  showError,
  thumb,
} from "../ui.js";
import { contentChanged } from "../click_guard.js";
import { failedFilesText, showTransferFailures } from "../transfer_notice.js";
import { createViewer } from "../viewer.js";
import { holdsNoPhotos, noPhotosNote } from "./no_photos.js";

const PHOTO_WIDTH = 1600;
const STRIP_WIDTH = 160;

const STATUS_TEXT = {
  "current-left": "左",
  "current-right": "右",
  loser: "落选",
  winner: "入选",
  pending: "待比较",
};

// Keys of the pair view, and what each sends.
const PAIR_KEYS = {
  ArrowLeft: ["choose", "right"], // keep the left photo
  ArrowRight: ["choose", "left"], // keep the right photo
  ArrowUp: ["choose", "neither"], // keep both
  ArrowDown: ["choose", "both"], // drop both
  a: ["kick", "left"],
  d: ["kick", "right"],
};
// Keys of a photo shown alone: keep it (it becomes the winner) or drop it.
const SINGLE_KEYS = {
  ArrowLeft: ["choose", "right"],
  ArrowRight: ["choose", "right"],
  ArrowUp: ["choose", "right"],
  Enter: ["choose", "right"],
  ArrowDown: ["kick", "left"],
  a: ["kick", "left"],
};

// The caption of a photo: what a photographer judges it by. The size is the
// photo's own, as its analysis record holds it; the display data carries
// only the size the measures worked on.
function metaLine(meta, record, prescreenOn) {
  const parts = [];
  if (meta && typeof meta === "object") {
    if (typeof meta.quality_score === "number") parts.push(`质量分 ${meta.quality_score.toFixed(1)}`);
    const time = photoTimeText(meta.datetime, meta.mtime);
    if (time) parts.push(time);
    const exposure = [meta.shutter, meta.aperture, meta.iso ? `ISO ${meta.iso}` : null, meta.focal_length]
      .filter((v) => typeof v === "string" && v !== "")
      .join(" · ");
    if (exposure) parts.push(exposure);
  }
  if (record?.width && record?.height) parts.push(`${record.width}×${record.height}`);
  // A reject of the AI review gives its reason in the review's own line.
  if (prescreenOn && meta?.auto_reject === true && typeof meta.reject_reason === "string" && !reviewFact(meta)?.rejected) {
    parts.push(`初筛：${meta.reject_reason}`);
  }
  return parts;
}

// What the expert analysis found in a photo, from its display data: faces,
// open eyes and the aesthetic scores, with the warnings it raised. Empty for
// photos of the fast engine, which carry none of these.
const FLAG_TEXT = {
  eyes_closed: "闭眼",
  face_blurry: "人脸模糊",
  face_very_blurry: "人脸严重模糊",
  face_clipped: "人脸被裁切",
  low_aesthetic: "审美分偏低",
};

const isNumber = (v) => typeof v === "number" && Number.isFinite(v);

export function expertFacts(meta) {
  if (!meta || typeof meta !== "object") return [];
  const parts = [];
  if (Number.isInteger(meta.face_count)) {
    parts.push(meta.face_count > 0 ? `人脸 ${meta.face_count}` : "无人脸");
  } else if (typeof meta.face_unavailable === "string" && meta.face_unavailable !== "") {
    parts.push(`人脸未检测：${meta.face_unavailable}`);
  }
  if (isNumber(meta.eyes_open_score)) parts.push(`睁眼 ${meta.eyes_open_score.toFixed(2)}`);
  if (isNumber(meta.face_sharpness)) parts.push(`人脸清晰度 ${meta.face_sharpness.toFixed(1)}`);
  if (isNumber(meta.aesthetic_score)) parts.push(`审美 ${meta.aesthetic_score.toFixed(2)}`);
  if (isNumber(meta.musiq_score)) parts.push(`MUSIQ ${meta.musiq_score.toFixed(1)}`);
  if (isNumber(meta.clipiqa_score)) parts.push(`CLIP-IQA+ ${meta.clipiqa_score.toFixed(3)}`);
  // The warnings first: they are what a photographer looks for.
  const flags = Array.isArray(meta.flags) ? meta.flags : [];
  return [...flags.filter((flag) => FLAG_TEXT[flag]).map((flag) => FLAG_TEXT[flag]), ...parts];
}

export function createCullView(app) {
  const head = el("div", { class: "cull-head" });
  // While the pre-screen review waits for its confirmation, the steps are
  // recorded but sort no file: the page says so above the photos.
  const unconfirmedNote = el("div", { class: "cull-unconfirmed", id: "cull-unconfirmed", hidden: true });
  const stage = el("div", { class: "stage" });
  const actions = el("div", { class: "cull-actions" });
  const strip = el("div", { class: "strip", id: "member-strip" });
  const viewer = createViewer();

  let group = null; // the view of the current group, null when done
  let status = null; // the session summary
  let active = false;
  let records = new Map(); // the analysis records of the session's photos, by path

  const view = el("section", { class: "view view-cull", id: "view-cull" }, head, unconfirmedNote, stage, actions, strip, viewer.el);

  // The newest look at the session, so that an undo can wait for what it
  // says after the step before.
  let statusRead = Promise.resolve();
  let stepTaken = false; // a choice was answered after the last look at the session

  function refreshStatus() {
    statusRead = (async () => {
      try {
        status = await get("/api/status");
        stepTaken = false;
        if (status.ready) app.setSessionFolder(status.folder);
      } catch (failure) {
        showError(failure, "读取会话状态失败");
      }
      renderHead();
    })();
    return statusRead;
  }

  // Whether an undo has a choice to take back: the engine counts them
  // (`undo_steps`); none before the first choice by hand, and none after a
  // regroup, whose groups are new. A choice answered since the session was
  // last read is one.
  function canUndo() {
    if (stepTaken) return true;
    if (!status?.ready) return false;
    return !Number.isInteger(status.undo_steps) || status.undo_steps > 0;
  }

  function button(text, key, onclick, attrs = {}) {
    return el(
      "button",
      { type: "button", onclick, ...attrs },
      text,
      key ? el("kbd", {}, key) : null,
    );
  }

  // The counter speaks of the groups the photographer decides: those
  // decided by hand come first, then this one and the rest left to decide.
  // (The analysis and the pre-screen settle groups of one photo themselves;
  // they are no one's turn.) A summary read before the last step answered
  // may be of another group: then the number waits for the next one.
  function counterText() {
    const decided = status?.hand_decided_groups;
    if (!status?.ready || status.current !== group.index || !Number.isInteger(decided)) return "第 … 组";
    return `第 ${decided + 1} / ${decided + status.unfinished_groups} 组`;
  }

  // "复制到" or "移入" winners/losers, as the session sorts its photos.
  function sortText() {
    return status?.mode === "move" ? "移入" : "复制到";
  }

  // Shown while the review waits (a dry run sorts nothing in any case).
  function renderUnconfirmed() {
    const waiting = prescreenUnconfirmed(status) && !status.dry_run && group !== null;
    unconfirmedNote.hidden = !waiting;
    if (!waiting) {
      fill(unconfirmedNote);
      return;
    }
    fill(
      unconfirmedNote,
      el("span", {}, `初筛还没有确认：这里的选择会记下来，但要等确认初筛之后，照片才会${sortText()} winners/losers。`),
      el("button", { type: "button", class: "small", id: "cull-to-prescreen", onclick: () => app.show("prescreen") }, "去确认初筛"),
    );
  }

  function renderHead() {
    renderUnconfirmed();
    const items = [];
    if (group) {
      items.push(
        el("strong", { id: "group-counter" }, counterText()),
        el("span", {}, `本组 ${group.total_images} 张`),
        el("span", {}, `待比较 ${group.remaining_in_group}`),
        el("span", {}, `已决定 ${group.decided}`),
      );
    }
    if (status?.ready) {
      items.push(el("span", { id: "groups-left" }, `未完成 ${status.unfinished_groups} 组`));
      items.push(el("span", { class: "muted" }, `入选 ${status.winner_count} · 落选 ${status.loser_count}`));
    }
    fill(
      head,
      el("div", { class: "head-facts" }, items),
      el(
        "div",
        { class: "head-tools" },
        // Undo takes back choices only: a skip is not one, so after S the
        // last choice made (in the group before) is the one taken back.
        button("撤销上次选择", "Z", () => undo(), {
          id: "undo-button",
          disabled: !canUndo(),
          title: `${canUndo() ? "" : "现在没有可以撤销的选择：还没有亲手做过保留或淘汰的选择，或者重新分组后之前的选择已不能撤销。"}撤销最近一次保留或淘汰的选择（Z），它已整理的文件也会撤回。跳过本组不算选择：跳过后按 Z，撤销的是之前那一组的最后一次选择。`,
        }),
        button("跳过本组", "S", () => skip(), { id: "skip-button", disabled: !group, title: "把本组放到最后（S）" }),
        el("button", { type: "button", onclick: () => app.show("summary") }, "总览"),
      ),
    );
  }

  function pane(side, path, meta, isBest) {
    const img = el("img", { alt: baseName(path), class: "photo" });
    setThumb(img, path, PHOTO_WIDTH);
    img.addEventListener("click", () => openViewer(path));
    return el(
      "figure",
      { class: `pane pane-${side}`, dataset: { path } },
      el(
        "div",
        { class: "photo-box" },
        img,
        el("span", { class: "pane-spinner spinner centered", "aria-hidden": "true" }),
        isBest ? el("span", { class: "best-badge", title: "本组评分最高" }, "★ 最佳") : null,
      ),
      el(
        "figcaption",
        {},
        nameLabel(baseName(path), { class: "name", title: path }),
        el("span", { class: "meta", dataset: { path } }, captionOf(path, meta)),
        expertLine(meta),
        reviewLine(meta),
      ),
    );
  }

  function expertLine(meta) {
    const facts = expertFacts(meta);
    return facts.length ? el("span", { class: "expert-facts", title: facts.join(" · ") }, facts.join(" · ")) : null;
  }

  function reviewLine(meta) {
    const review = reviewFact(meta);
    if (!review) return null;
    return el("span", { class: `review-fact ${review.rejected ? "bad" : "good"}`, title: review.text }, review.text);
  }

  function captionOf(path, meta) {
    return metaLine(meta, records.get(path), status?.prescreen_enabled === true).join(" · ");
  }

  // The records arrive after the photos: the captions are completed then.
  async function loadRecords() {
    records = await analysisRecords();
    if (!group) return;
    for (const caption of stage.querySelectorAll(".pane .meta")) {
      const path = caption.dataset.path;
      caption.textContent = captionOf(path, path === group.left ? group.left_meta : group.right_meta);
    }
  }

  function renderGroup() {
    // The controls stay where they were, over another pair: a second click
    // of a double click, or a press held across the change, decides nothing
    // on a pair no one has seen.
    contentChanged(view);
    view.dataset.groupId = group?.id ?? "";
    view.dataset.left = group?.left ?? "";
    view.dataset.right = group?.right ?? "";
    view.dataset.done = group ? "0" : "1";
    renderHead();
    // A session without a photo has nothing to cull: the view says why.
    if (!group && holdsNoPhotos(status)) {
      fill(stage, noPhotosNote(app));
      fill(actions);
      fill(strip);
      return;
    }
    if (!group && prescreenUnconfirmed(status)) {
      // Every group is decided, and confirming the review is what sorts them.
      fill(
        stage,
        el(
          "div",
          { class: "done-note", id: "cull-done" },
          el("h2", {}, "所有分组都已完成"),
          el(
            "p",
            { class: "warn" },
            status.dry_run
              ? "初筛还没有确认。确认初筛后，挑选结果才算定下来（试运行不会复制或移动照片）。"
              : `初筛还没有确认，照片还没有${sortText()} winners/losers：确认初筛之后才会${status.mode === "move" ? "移过去" : "复制过去"}。`,
          ),
          el(
            "div",
            { class: "row center" },
            el("button", { type: "button", class: "primary", id: "cull-confirm-prescreen", onclick: () => app.show("prescreen") }, "确认初筛"),
            el("button", { type: "button", onclick: () => app.show("summary") }, "查看总览"),
          ),
        ),
      );
      fill(actions);
      fill(strip);
      return;
    }
    if (!group) {
      fill(
        stage,
        el(
          "div",
          { class: "done-note", id: "cull-done" },
          el("h2", {}, status && !status.ready ? "没有会话" : "所有分组都已完成"),
          el(
            "p",
            { class: "muted" },
            status && !status.ready
              ? "请先在“开始”页分析一个照片文件夹。"
              : "可以在总览里查看入选照片，或重新打开某一组再挑一次。",
          ),
          el(
            "div",
            { class: "row center" },
            status && !status.ready
              ? el("button", { type: "button", class: "primary", onclick: () => app.show("start") }, "去开始页")
              : el("button", { type: "button", class: "primary", onclick: () => app.show("summary") }, "查看总览"),
          ),
        ),
      );
      fill(actions);
      fill(strip);
      return;
    }

    const single = group.left && !group.right;
    if (group.left && group.right) {
      fill(
        stage,
        pane("left", group.left, group.left_meta, group.left === group.best_path),
        pane("right", group.right, group.right_meta, group.right === group.best_path),
      );
      fill(
        actions,
        el(
          "div",
          { class: "row center main-actions" },
          button("保留左边", "←", () => step("choose", "right"), { class: "keep", id: "keep-left" }),
          button("都保留", "↑", () => step("choose", "neither"), { id: "keep-both" }),
          button("都淘汰", "↓", () => step("choose", "both"), { class: "drop", id: "drop-both" }),
          button("保留右边", "→", () => step("choose", "left"), { class: "keep", id: "keep-right" }),
        ),
        el(
          "div",
          { class: "row center minor-actions" },
          button("淘汰左边", "A", () => step("kick", "left"), { class: "small", id: "kick-left" }),
          button("淘汰右边", "D", () => step("kick", "right"), { class: "small", id: "kick-right" }),
          button("左图原图", "F", () => openViewer(group.left), { class: "small" }),
          button("对比原图", "C", () => openViewer(group.left, group.right), { class: "small", id: "compare-button" }),
          button("右图原图", "G", () => openViewer(group.right), { class: "small" }),
        ),
      );
    } else if (single) {
      fill(stage, pane("single", group.left, group.left_meta, group.left === group.best_path));
      fill(
        actions,
        el("p", { class: "muted center" }, "这是本组剩下的最后一张：保留它，或者淘汰它。"),
        el(
          "div",
          { class: "row center main-actions" },
          button("保留此张", "←", () => step("choose", "right"), { class: "keep", id: "keep-single" }),
          button("淘汰此张", "↓", () => step("kick", "left"), { class: "drop", id: "drop-single" }),
          button("查看原图", "F", () => openViewer(group.left), { class: "small" }),
        ),
      );
    } else {
      fill(stage, el("div", { class: "done-note" }, el("p", {}, "这一组没有待比较的照片。")));
      fill(actions);
    }

    fill(
      strip,
      group.members.map((m) =>
        el(
          "figure",
          { class: `member status-${m.status}`, title: `${m.name}（${STATUS_TEXT[m.status] ?? m.status}）`, dataset: { path: m.path } },
          thumb(m.path, STRIP_WIDTH),
          el("figcaption", {}, el("span", { class: "badge" }, STATUS_TEXT[m.status] ?? m.status), m.path === group.best_path ? " ★" : ""),
        ),
      ),
    );
    // Warm the next photo so that it shows at once after this step.
    if (group.next_preload) thumbnailUrl(group.next_preload, PHOTO_WIDTH).catch(() => {});
  }

  // The answer of a step: the next view, and the files it could not sort.
  function takeAnswer(answer) {
    showTransferFailures(answer);
    group = answer.done ? null : answer.group;
    renderGroup();
    refreshStatus();
    if (answer.done && active) app.show("summary", { finished: true });
  }

  function step(route, value) {
    if (!group || isBusy()) return Promise.resolve();
    return busy(async () => {
      try {
        const answer =
          route === "choose" ? await post("/api/choose", { loser: value }) : await post("/api/kick", { side: value });
        stepTaken = true;
        takeAnswer(answer);
      } catch (failure) {
        showError(failure, "操作失败");
      }
    }, "正在处理这一步…");
  }

  // With nothing to take back no undo is sent: the engine would only answer
  // the group it is at, or that every group is done.
  function undo() {
    if (isBusy()) return Promise.resolve();
    return busy(async () => {
      await statusRead;
      if (!canUndo()) return;
      try {
        takeAnswer(await post("/api/undo"));
      } catch (failure) {
        if (Array.isArray(failure.body?.failed) && failure.body.failed.length) {
          showError(`${failure.message}，这一步没有撤销：${failedFilesText(failure.body.failed)}`);
        } else {
          showError(failure, "撤销失败");
        }
        await load();
      }
    }, "正在撤销…");
  }

  function skip() {
    if (!group || isBusy()) return Promise.resolve();
    return busy(async () => {
      try {
        takeAnswer(await post("/api/skip_group"));
      } catch (failure) {
        showError(failure, "跳过失败");
      }
    }, "正在跳过本组…");
  }

  function openViewer(...paths) {
    viewer.open(paths.filter(Boolean));
  }

  function onKey(event) {
    if (!active) return;
    if (isEditable(event.target)) return;
    if (event.altKey || event.metaKey) return;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    // A key held down repeats: only its first press acts, on what was shown
    // when it went down. The viewer's arrows pan on while held.
    const repeated = event.repeat && !(viewer.isOpen() && key.startsWith("Arrow"));
    if (viewer.isOpen()) {
      if (key === "f" || key === "g" || key === "c") {
        event.preventDefault();
        if (!repeated) viewer.close();
      } else if (!event.ctrlKey && repeated) {
        if (key === " " || key === "Escape") event.preventDefault();
      } else if (!event.ctrlKey && viewer.onKey(event.key)) {
        event.preventDefault();
      }
      return;
    }
    if (repeated) {
      if (key in PAIR_KEYS || key in SINGLE_KEYS || ["z", "s", "f", "g", "c"].includes(key)) event.preventDefault();
      return;
    }
    if (key === "z" && !event.shiftKey) {
      event.preventDefault();
      undo();
      return;
    }
    if (event.ctrlKey) return;
    if (key === "s") {
      event.preventDefault();
      skip();
      return;
    }
    if (!group) return;
    if (key === "f" || key === "g") {
      event.preventDefault();
      openViewer(key === "f" ? group.left : group.right);
      return;
    }
    if (key === "c" && group.left && group.right) {
      event.preventDefault();
      openViewer(group.left, group.right);
      return;
    }
    const single = group.left && !group.right;
    const action = (single ? SINGLE_KEYS : group.left && group.right ? PAIR_KEYS : {})[key];
    if (action) {
      event.preventDefault();
      step(...action);
    }
  }
  document.addEventListener("keydown", onKey);

  function load() {
    return busy(async () => {
      try {
        const answer = await get("/api/group");
        // After an analysis this carries what it could not sort itself.
        showTransferFailures(answer, { step: false });
        group = answer.done ? null : answer.group;
      } catch (failure) {
        showError(failure, "读取当前分组失败");
        group = null;
      }
      await refreshStatus();
      renderGroup();
      loadRecords();
    }, "正在读取当前分组…");
  }

  return {
    el: view,
    enter() {
      active = true;
      load();
    },
    leave() {
      active = false;
      viewer.close();
    },
    // The group of an earlier session is not shown again.
    forget() {
      group = null;
      status = null;
      stepTaken = false;
      records = new Map();
      viewer.close();
      for (const part of [head, unconfirmedNote, stage, actions, strip]) fill(part);
      unconfirmedNote.hidden = true;
      for (const key of ["groupId", "left", "right", "done"]) delete view.dataset[key];
    },
    /** Shows the group the engine now has as current (after a reopen). */
    reload: load,
  };
}
