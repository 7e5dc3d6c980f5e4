// Pre-screen review: the photos the defect check rejected, with their
// reasons; restore any, then confirm. Nothing is copied or moved before the
// confirmation.

import { get, post } from "../api.js";
import { busy, el, fill, showError, thumb } from "../ui.js";

export function createPrescreenView(app) {
  const heading = el("h2", {}, "初筛复核");
  const intro = el("p", { class: "muted" });
  const grid = el("div", { class: "reject-grid", id: "reject-grid" });
  const confirmButton = el("button", { type: "button", class: "primary", id: "confirm-prescreen" }, "确认初筛，开始挑选");

  async function load() {
    let status;
    let listing;
    try {
      [status, listing] = await Promise.all([get("/api/status"), get("/api/auto_rejected")]);
    } catch (failure) {
      showError(failure, "读取初筛结果失败");
      return;
    }
    if (!status.ready) {
      heading.textContent = "初筛复核";
      intro.textContent = "当前没有会话。请先在“开始”页分析一个照片文件夹。";
      fill(grid);
      confirmButton.hidden = true;
      return;
    }
    app.setSessionFolder(status.folder);
    confirmButton.hidden = false;
    const items = listing.items ?? [];
    heading.textContent = `初筛复核 · ${items.length} 张被判为缺陷`;
    if (!status.prescreen_enabled) {
      intro.textContent = "本次分析没有启用智能初筛。";
    } else if (status.prescreen_reviewed) {
      intro.textContent = "初筛已经确认过。仍可恢复误判的照片，恢复后所在的组会重新比较。";
    } else {
      intro.textContent =
        "下面的照片被智能初筛判为有缺陷，会作为落选处理。把误判的照片恢复后，再确认初筛；确认之前不会复制或移动任何文件。";
    }
    if (items.length === 0) {
      fill(grid, el("p", { class: "empty-note" }, "初筛没有淘汰任何照片。"));
      return;
    }
    fill(
      grid,
      items.map((item) =>
        el(
          "figure",
          { class: "reject-card", dataset: { path: item.path } },
          thumb(item.path, 360),
          el(
            "figcaption",
            {},
            el("span", { class: "name", title: item.path }, item.name),
            el("span", { class: "reason" }, item.reason),
            el(
              "button",
              { type: "button", class: "small restore", onclick: () => restore(item) },
              "恢复",
            ),
          ),
        ),
      ),
    );
  }

  function restore(item) {
    return busy(async () => {
      try {
        await post("/api/restore_rejected", { group_id: item.group_id, path: item.path });
      } catch (failure) {
        showError(failure, `恢复 ${item.name} 失败`);
      }
      await load();
    });
  }

  confirmButton.addEventListener("click", () =>
    busy(async () => {
      try {
        await post("/api/confirm_prescreen");
        app.show("cull");
      } catch (failure) {
        showError(failure, "确认初筛失败");
      }
    }),
  );

  const view = el(
    "section",
    { class: "view view-prescreen", id: "view-prescreen" },
    el("section", { class: "card" }, el("div", { class: "row spread" }, heading, confirmButton), intro),
    grid,
  );

  return { el: view, enter: () => busy(load) };
}
