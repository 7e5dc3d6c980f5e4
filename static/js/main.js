// The culling pages: one document, seven views (start, progress, pre-screen
// review, culling, summary, frames, and the model components with the AI
// provider) switched by the tabs and by the work itself.

import { get, token } from "./api.js";
import { initBridge, openExternalUrl, tellSessionFolder } from "./bridge.js";
import { viewArrived, watchNotices } from "./click_guard.js";
import { useSessionFolder } from "./session_files.js";
import { el, enterErrorView, fill, showError } from "./ui.js";
import { watchUnsavedFiles } from "./unsaved_notice.js";
import { createStartView } from "./views/start.js";
import { createProgressView } from "./views/progress.js";
import { createPrescreenView } from "./views/prescreen.js";
import { createCullView } from "./views/cull.js";
import { createSummaryView } from "./views/summary.js";
import { createFramesView } from "./views/frames.js";
import { createComponentsView } from "./views/components.js";

const RUNNING = new Set(["scanning", "hashing", "grouping"]);

const app = {
  views: {},
  current: null,
  /** Switches to a view; `options` go to its enter(). */
  show(name, options = {}) {
    const next = app.views[name];
    if (!next) return;
    if (app.current && app.current !== next) app.current.leave?.();
    enterErrorView(name);
    for (const [key, view] of Object.entries(app.views)) view.el.hidden = key !== name;
    for (const tab of document.querySelectorAll("[data-nav]")) {
      tab.classList.toggle("active", tab.dataset.nav === name);
      if (tab.dataset.nav === name) tab.setAttribute("aria-current", "page");
      else tab.removeAttribute("aria-current");
    }
    document.getElementById("app").dataset.view = name;
    app.current = next;
    // What lands under the pointer now was not there when it pressed.
    viewArrived(next.el);
    next.enter?.(options);
  },
  /**
   * Shows the open session's folder in the top bar (and in the desktop
   * shell's rail); its files are read from there. Once the session changed,
   * no view shows what it held of the earlier one: each view other than the
   * one that asked (which is loading the new session) forgets it, and
   * loads the new one when it is shown.
   */
  setSessionFolder(folder) {
    if (useSessionFolder(folder)) {
      for (const view of Object.values(app.views)) if (view !== app.current) view.forget?.();
    }
    tellSessionFolder(folder);
    const note = document.getElementById("session-folder");
    note.hidden = !folder;
    note.textContent = folder ? `会话：${folder}` : "";
    note.title = folder ?? "";
  },
};

function buildViews() {
  const host = document.getElementById("views");
  app.views = {
    start: createStartView(app),
    progress: createProgressView(app),
    prescreen: createPrescreenView(app),
    cull: createCullView(app),
    summary: createSummaryView(app),
    frames: createFramesView(app),
    components: createComponentsView(app),
  };
  for (const view of Object.values(app.views)) {
    view.el.hidden = true;
    host.append(view.el);
  }
  for (const tab of document.querySelectorAll("[data-nav]")) {
    tab.addEventListener("click", () => app.show(tab.dataset.nav));
  }
}

// Where to begin: a running job, an open session (still in review or being
// culled), or the start page.
async function firstView() {
  try {
    const job = await get("/api/job");
    if (RUNNING.has(job.status)) return ["progress", { follow: true }];
  } catch (failure) {
    showError(failure, "读取分析状态失败");
  }
  try {
    const status = await get("/api/status");
    if (status.ready) {
      app.setSessionFolder(status.folder);
      if (status.prescreen_enabled && !status.prescreen_reviewed) return ["prescreen", {}];
      return ["cull", {}];
    }
  } catch (failure) {
    showError(failure, "读取会话失败");
  }
  return ["start", {}];
}

async function checkForUpdate() {
  const note = document.getElementById("update-note");
  try {
    const answer = await get("/api/app_update");
    if (answer.update_available && typeof answer.url === "string") {
      note.className = "update-note available";
      fill(
        note,
        `新版本 ${answer.latest_version} 可用`,
        el(
          "button",
          {
            type: "button",
            class: "link",
            onclick: () => openExternalUrl(answer.url).catch((f) => showError(f, "无法打开下载页面")),
          },
          "查看更新",
        ),
      );
      if (answer.notes) note.title = answer.notes;
      note.hidden = false;
    } else if (typeof answer.error === "string") {
      // Offline is normal for a desktop tool: say it quietly, without an alarm.
      note.className = "update-note failed";
      note.textContent = `未能检查更新：${answer.error}`;
      note.title = answer.error;
      note.hidden = false;
    }
  } catch (failure) {
    showError(failure, "检查更新失败");
  }
}

async function main() {
  buildViews();
  watchNotices(...["errors", "transfer-notice", "unsaved-notice"].map((id) => document.getElementById(id)));
  watchUnsavedFiles();
  initBridge({ onSetFolder: (folder) => app.views.start.setFolder(folder) });
  if (token === "") {
    showError("页面地址中没有访问令牌（token），引擎会拒绝所有请求。请从 Vorpix 桌面程序打开本页。", "", { page: true });
  }
  const [name, options] = await firstView();
  app.show(name, options);
  checkForUpdate();
}

main();
