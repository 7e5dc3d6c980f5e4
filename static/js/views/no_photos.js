// A session whose analysis found no photo it could read (every file of the
// folder was skipped, or the folder holds none): there is nothing to review
// or cull, and the views say so in place of an empty review or culling view.

import { get } from "../api.js";
import { baseName, el, fill, showError } from "../ui.js";

/** Whether the session summary `status` is of a session without a photo to cull. */
export function holdsNoPhotos(status) {
  return status?.ready === true && status.total_groups === 0;
}

/**
 * The note that says so, with the skipped photos' reasons one click away: a
 * view's whole content with the way back to the start page, or `inline` in
 * a view that offers that way itself.
 */
export function noPhotosNote(app, { inline = false } = {}) {
  const text = el("p", { class: "muted" }, "正在读取跳过的照片…");
  const reasons = el("details", { class: "no-photos-reasons", hidden: true });
  const note = el(
    "div",
    { class: inline ? "no-photos" : "no-photos done-note" },
    el(inline ? "h3" : "h2", {}, "文件夹里没有能读取的照片"),
    text,
    reasons,
    inline
      ? null
      : el(
          "div",
          { class: "row center" },
          el("button", { type: "button", class: "primary", onclick: () => app.show("start") }, "返回开始页"),
        ),
  );
  get("/api/skipped")
    .then((answer) => {
      const skipped = answer.skipped ?? [];
      if (skipped.length === 0) {
        text.textContent = "分析没有在这个文件夹里找到照片，没有可以挑选的照片。";
        return;
      }
      text.textContent =
        skipped.length === 1
          ? "文件夹里只有 1 张照片，它无法读取，没有可以挑选的照片。"
          : `文件夹里的 ${skipped.length} 张照片都无法读取，没有可以挑选的照片。`;
      fill(
        reasons,
        el("summary", {}, `查看原因（${skipped.length}）`),
        el(
          "ul",
          { class: "plain" },
          skipped.map((s) => el("li", {}, el("code", { title: s.path }, baseName(s.path)), " — ", s.reason)),
        ),
      );
      reasons.hidden = false;
    })
    .catch((failure) => {
      text.textContent = "没有可以挑选的照片。";
      showError(failure, "读取跳过的照片失败");
    });
  return note;
}
