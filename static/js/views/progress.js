// Progress of the analysis: status, counters, the newest per-photo events
// with their signals, the grouping result; cancel.

import { get, post } from "../api.js";
import { busy, el, fill, formatSeconds, ENGINE_TEXT, MODE_TEXT, showError } from "../ui.js";

const POLL_MS = 700;
const KEEP_EVENTS = 200;
const SHOW_EVENTS = 80;

const STATUS_TEXT = {
  idle: "空闲",
  scanning: "扫描中",
  hashing: "分析中",
  grouping: "分组中",
  done: "已完成",
  error: "出错",
  cancelled: "已取消",
};
const RUNNING = new Set(["scanning", "hashing", "grouping"]);
const VERDICT_TEXT = { pass: "通过", reject: "初筛淘汰", skip: "跳过" };

export function createProgressView(app) {
  const statusChip = el("span", { class: "chip", id: "job-status" });
  const label = el("h2", { id: "job-label" });
  const bar = el("div", { class: "bar-fill" });
  const counters = el("div", { class: "counters" });
  const message = el("div", { class: "job-message", id: "job-message" });
  const grouping = el("div", { class: "grouping-result" });
  const skippedBox = el("div", { class: "skipped-sample" });
  const eventList = el("ol", { class: "events", id: "job-events" });
  const cancelButton = el("button", { type: "button", class: "danger", id: "cancel-job" }, "取消分析");
  const actions = el("div", { class: "row" });

  let timer = null;
  let lastSeq = 0;
  let events = [];
  let follow = false; // go on to the review when the watched job finishes
  let active = false;

  function renderEvent(event) {
    const signals = (event.signals ?? []).map((s) =>
      el("span", { class: `signal signal-${s.kind}`, title: s.kind }, `${s.label} `, el("b", {}, s.value || "—")),
    );
    const exif = [event.shutter, event.aperture, event.iso ? `ISO ${event.iso}` : null].filter(Boolean).join(" · ");
    return el(
      "li",
      { class: `event verdict-${event.verdict}` },
      el("span", { class: "event-seq" }, `#${event.seq}`),
      el("span", { class: "event-name", title: event.path }, event.name),
      el("span", { class: `chip verdict` }, VERDICT_TEXT[event.verdict] ?? event.verdict),
      event.reason ? el("span", { class: "event-reason" }, event.reason) : null,
      exif ? el("span", { class: "muted" }, exif) : null,
      el("span", { class: "signals" }, signals),
    );
  }

  function renderJob(job) {
    statusChip.textContent = STATUS_TEXT[job.status] ?? job.status;
    statusChip.className = `chip status-${job.status}`;
    label.textContent = job.label || (job.status === "idle" ? "当前没有分析任务" : STATUS_TEXT[job.status] ?? job.status);
    const percent = job.total > 0 ? Math.min(100, (job.done / job.total) * 100) : job.status === "done" ? 100 : 0;
    bar.style.width = `${percent.toFixed(1)}%`;
    bar.parentElement.classList.toggle("indeterminate", job.status === "scanning" || job.status === "grouping");
    fill(
      counters,
      el("span", {}, "照片 ", el("b", { id: "job-counts" }, `${job.done} / ${job.total}`)),
      el("span", {}, "用时 ", el("b", {}, formatSeconds(job.elapsed))),
      el("span", {}, "初筛淘汰 ", el("b", {}, String(job.rejected_running))),
      el("span", {}, "跳过 ", el("b", {}, String(job.skipped_count))),
      job.folder ? el("span", { class: "muted ellipsis", title: job.folder }, job.folder) : null,
      job.folder
        ? el(
            "span",
            { class: "muted" },
            `${ENGINE_TEXT[job.engine] ?? job.engine} · ${job.dry_run ? "试运行" : (MODE_TEXT[job.mode] ?? job.mode)}`,
          )
        : null,
    );
    if (job.status === "error") {
      fill(message, el("div", { class: "bad" }, job.error ?? "分析失败"));
    } else if (job.status === "cancelled") {
      fill(message, el("div", { class: "muted" }, "分析已取消，文件夹没有任何改动。"));
    } else {
      fill(message);
    }
    fill(
      skippedBox,
      job.skipped_count > 0
        ? [
            el("h3", {}, `跳过的照片（${job.skipped_count}）`),
            el(
              "ul",
              { class: "plain" },
              job.skipped_sample.map((s) => el("li", {}, el("code", { title: s.path }, s.path), " — ", s.reason)),
            ),
          ]
        : null,
    );
    cancelButton.hidden = !RUNNING.has(job.status);
    const next = [];
    if (job.status === "done") {
      next.push(el("button", { type: "button", class: "primary", onclick: () => goOn() }, "开始挑选"));
    }
    if (!RUNNING.has(job.status)) {
      next.push(el("button", { type: "button", onclick: () => app.show("start") }, "返回开始页"));
    }
    fill(actions, cancelButton, next);
  }

  function renderEvents() {
    const newest = events.slice(-SHOW_EVENTS).reverse();
    fill(eventList, newest.map(renderEvent));
  }

  async function renderGrouping() {
    try {
      const result = await get("/api/grouping_progress");
      if (result.status === "done") {
        fill(grouping, el("div", { class: "good" }, `分组完成：共 ${result.total} 组，其中 ${result.multi} 组有多张照片。`));
      } else if (result.status === "error") {
        fill(grouping, el("div", { class: "bad" }, result.error ?? "分组失败"));
      } else {
        fill(grouping);
      }
    } catch (failure) {
      showError(failure, "读取分组结果失败");
    }
  }

  // After the job: the pre-screen review when it still waits, else culling.
  async function goOn() {
    try {
      const status = await get("/api/status");
      if (!status.ready) {
        showError("分析已完成，但没有可挑选的会话");
        return;
      }
      app.setSessionFolder(status.folder);
      app.show(status.prescreen_enabled && !status.prescreen_reviewed ? "prescreen" : "cull");
    } catch (failure) {
      showError(failure, "读取会话失败");
    }
  }

  // Each entry into the view starts its own chain of polls; an older chain
  // that is still waiting for an answer ends when it sees a newer one.
  let chain = 0;
  async function poll(mine) {
    timer = null;
    if (!active || mine !== chain) return;
    let job;
    try {
      job = await get("/api/job", { since: lastSeq });
    } catch (failure) {
      showError(failure, "读取分析进度失败");
      if (active && mine === chain) timer = setTimeout(() => poll(mine), POLL_MS * 3);
      return;
    }
    if (!active || mine !== chain) return;
    if (job.events.length) {
      for (const event of job.events) lastSeq = Math.max(lastSeq, event.seq);
      events = events.concat(job.events).slice(-KEEP_EVENTS);
      renderEvents();
    }
    renderJob(job);
    if (RUNNING.has(job.status)) {
      timer = setTimeout(() => poll(mine), POLL_MS);
      return;
    }
    await renderGrouping();
    if (job.status === "done" && follow && active && mine === chain) {
      follow = false;
      goOn();
    }
  }

  cancelButton.addEventListener("click", () =>
    busy(async () => {
      try {
        await post("/api/cancel_job");
        cancelButton.disabled = true;
        cancelButton.textContent = "正在取消…";
      } catch (failure) {
        showError(failure, "取消失败");
      }
    }),
  );

  const view = el(
    "section",
    { class: "view view-progress", id: "view-progress" },
    el(
      "section",
      { class: "card" },
      el("div", { class: "row spread" }, label, statusChip),
      el("div", { class: "bar" }, bar),
      counters,
      message,
      grouping,
      actions,
    ),
    el(
      "section",
      { class: "card events-card" },
      el("h3", {}, "逐张分析记录（最新在前）"),
      eventList,
      skippedBox,
    ),
  );

  return {
    el: view,
    enter(options = {}) {
      active = true;
      follow = options.follow === true;
      lastSeq = 0;
      events = [];
      cancelButton.disabled = false;
      cancelButton.textContent = "取消分析";
      fill(eventList);
      fill(grouping);
      if (timer) clearTimeout(timer);
      chain += 1;
      poll(chain);
    },
    leave() {
      active = false;
      follow = false;
      if (timer) clearTimeout(timer);
      timer = null;
      chain += 1;
    },
  };
}
