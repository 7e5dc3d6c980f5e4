// Files that stayed where they were when a decided group was sorted into
// winners/ and losers/ (a full disk, a folder that cannot be made). Every
// answer that sorts files may carry them as `transfer_failures`
// ({kind, path, reason}); the page names each file at once, with its
// reason (reasons.js: its meaning, then the system's own text), until the
// user closes the notice or takes the next step. The summary lists the same
// files from the session (`unsorted`).

import { reasonText } from "./reasons.js";
import { baseName, el, fill } from "./ui.js";

const KIND_TEXT = {
  winner: "入选",
  loser: "落选",
  winner_companion: "入选照片的同名文件",
  loser_companion: "落选照片的同名文件",
};

/** Whether a failed file is a companion (a same-named RAW or sidecar) rather than a photo. */
export const isCompanion = (f) => typeof f?.kind === "string" && f.kind.endsWith("_companion");

/**
 * Files that could not be brought back ({path, reason, note?}), as one line:
 * "path（reason）；…"; a file the session leaves where the user put it
 * carries the engine's note after its reason.
 */
export function failedFilesText(failed) {
  return (Array.isArray(failed) ? failed : [])
    .map((f) => `${f.path}（${reasonText(f.reason)}${f.note ? `：${f.note}` : ""}）`)
    .join("；");
}

/** How many photos and companions `files` holds, as a phrase: "2 张照片和 1 个同名文件". */
export function unsortedCountText(files) {
  const companions = files.filter(isCompanion).length;
  const photos = files.length - companions;
  if (photos && companions) return `${photos} 张照片和 ${companions} 个同名文件`;
  return companions ? `${companions} 个同名文件` : `${photos} 张照片`;
}

/** One file that stayed: what it is, its name (the full path on hover), and why. */
export function unsortedLine(f) {
  return el(
    "li",
    { class: "unsorted-file", dataset: { path: f.path } },
    el("span", { class: "chip" }, KIND_TEXT[f.kind] ?? f.kind),
    el("code", { class: "unsorted-name", title: f.path }, baseName(f.path)),
    el("span", { class: "unsorted-reason", title: f.reason }, reasonText(f.reason)),
  );
}

let shown = []; // the failures the notice names now

function render() {
  const box = document.getElementById("transfer-notice");
  if (!box) return;
  box.hidden = shown.length === 0;
  if (shown.length === 0) {
    fill(box);
    return;
  }
  fill(
    box,
    el(
      "div",
      { class: "error-item transfer-item" },
      el(
        "div",
        { class: "error-text" },
        el("strong", {}, `${unsortedCountText(shown)}没能整理到 winners/losers，仍在原处：`),
        el("ul", { class: "plain unsorted-list" }, shown.map(unsortedLine)),
        el("p", { class: "hint" }, "排除问题后，可在“总览”里点所在组的“重新挑选”，再决定一次。"),
      ),
      el(
        "button",
        { type: "button", class: "error-close", title: "关闭", "aria-label": "关闭", onclick: clearTransferFailures },
        "×",
      ),
    ),
  );
}

/**
 * Takes an engine's answer: its `transfer_failures` are named at once. The
 * answer of a step (`step`) replaces what an earlier step reported, and
 * without failures clears it; a plain look at the session (the culling
 * view's first load) only adds what it carries.
 */
export function showTransferFailures(answer, { step = true } = {}) {
  const failures = Array.isArray(answer?.transfer_failures)
    ? answer.transfer_failures.filter((f) => f && typeof f.path === "string")
    : [];
  if (!step && failures.length === 0) return;
  shown = step ? failures : shown.concat(failures);
  render();
}

/** The user takes the next step (or closes the notice): what was reported goes. */
export function clearTransferFailures() {
  shown = [];
  render();
}
