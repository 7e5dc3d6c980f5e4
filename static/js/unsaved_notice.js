// The work files the engine keeps in the photo folder (the state file and
// the analysis cache) whose last write failed: a full disk, a folder that
// became read-only. The engine keeps the session in memory and says so in
// /api/status (`state_file_error`, `info_cache_error`: {path, reason}); the
// page names the file and the system's reason at once, on every view, and
// keeps doing so until a later write succeeds. Every answer of /api/status
// updates the notice, and every step that may write the state file is
// followed by a look at /api/status.

import { get, watchAnswers } from "./api.js";
import { reasonMeaning, reasonText } from "./reasons.js";
import { noteUnsavedFiles, unsavedFilesOf } from "./session_files.js";
import { baseName, el, fill } from "./ui.js";

// The routes after which the engine writes the state file (or drops the
// session, and with it what was not saved).
const SAVING_ROUTES = new Set([
  "/api/choose",
  "/api/kick",
  "/api/undo",
  "/api/skip_group",
  "/api/reopen_group",
  "/api/restore_rejected",
  "/api/confirm_prescreen",
  "/api/regroup",
  "/api/reset_session",
]);

const STATE_MEANS =
  "你做的挑选都记在正在运行的程序里，没有丢失；但文件夹里没有最新的状态文件，总览里的落选照片要等它保存成功后才能从文件夹里读出。" +
  "请腾出磁盘空间或修好文件夹（例如权限），之后的任何一步操作（挑选、撤销、跳过、重新挑选等）都会重新保存它。";

const INFOS_MEANS =
  "这次分析的结果都在正在运行的程序里，挑选不受影响；但文件夹里的缓存不是这次分析的，页面不从中读取照片的像素尺寸和 AI 评审意见。" +
  "下次分析这个文件夹时用不上这次的分析结果；腾出空间或修好文件夹后再分析一次，缓存会重新写入。";

let newest = 0; // the request number of the /api/status answer shown

function item(title, failure, means, kind) {
  return el(
    "div",
    { class: "error-item unsaved-item", dataset: { file: kind } },
    el(
      "div",
      { class: "error-text" },
      el("strong", {}, title, el("code", { class: "unsaved-name", title: failure.path }, baseName(failure.path))),
      // What went wrong, then the system's whole text for whoever fixes it.
      el("div", { class: "unsaved-meaning" }, reasonMeaning(failure.reason)),
      el("div", { class: "unsaved-reason" }, failure.reason),
      el("p", { class: "hint" }, means),
    ),
  );
}

function render(status) {
  const box = document.getElementById("unsaved-notice");
  if (!box) return;
  const { state, infos } = unsavedFilesOf(status);
  box.hidden = !state && !infos;
  fill(
    box,
    state ? item("会话状态没能保存到 ", state, STATE_MEANS, "state") : null,
    infos ? item("分析缓存没能保存到 ", infos, INFOS_MEANS, "infos") : null,
  );
}

function take(status, seq) {
  if (seq < newest) return;
  newest = seq;
  noteUnsavedFiles(status);
  render(status);
}

/**
 * The loser list's text while the state file is older than the session:
 * what cannot be shown, and why. Null while the file is saved.
 */
export function unsavedLosersText(status) {
  const failure = unsavedFilesOf(status).state;
  if (!failure) return null;
  const count = Number.isInteger(status.loser_count) ? `（${status.loser_count} 张）` : "";
  return (
    `落选照片${count}暂时列不出来：会话状态没能保存到 ${baseName(failure.path)}（${reasonText(failure.reason)}），` +
    "文件夹里没有最新的状态文件，不能照旧文件列出。腾出磁盘空间或修好文件夹后，下一步操作会重新保存，这里就能列出。"
  );
}

/** Starts following the engine's answers. */
export function watchUnsavedFiles() {
  watchAnswers(({ path, method, ok, data, seq }) => {
    if (path === "/api/status" && method === "GET") {
      if (ok && data && typeof data === "object") take(data, seq);
    } else if (method === "POST" && SAVING_ROUTES.has(path)) {
      // A refused step may have written the file too (a restore that gave up).
      get("/api/status").catch(() => {});
    }
  });
}
