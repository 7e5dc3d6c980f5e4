// Progress of the analysis: status, counters, what the current phase is
// doing, the newest per-photo results, the grouping result; cancel.

import { get, post } from "../api.js";
import { finalElapsed, prescreenOf, sawRunning } from "../job_memory.js";
import { analysisRecords } from "../session_files.js";
import { busy, el, fill, formatSeconds, ENGINE_TEXT, MODE_TEXT, nameLabel, photoTimeText, showError } from "../ui.js";
import { holdsNoPhotos, noPhotosNote } from "./no_photos.js";
import { runErrorText } from "./provider.js";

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
// What the heading says once a job has ended: the engine's label still
// names the phase the job was in.
const FINAL_LABEL = {
  done: "分析完成",
  error: "分析出错",
  cancelled: "分析已取消",
};
// What a long phase is doing, below the heading. The fast engine records
// the photos' results once it has analysed them all; the expert engines
// (below) record each photo's as soon as it is analysed.
const PHASE_NOTE = {
  scanning: "正在列出文件夹里的照片…",
  hashing: "正在逐张计算画质指标与感知哈希；全部照片分析完后，逐张结果一起列在下方。",
  grouping: "正在分组：用特征匹配核对相似照片，组成连拍组；照片多时这一步需要一些时间。",
};
// The per-photo phase of the expert engines runs more stages on each photo
// than the engine's label names (it names only the fast measures): the
// heading and the note say what each photo goes through.
const ENGINE_STAGE = {
  expert: {
    label: "逐张分析：Fast 特征、DINOv2、人脸与质量模型…",
    note: "正在逐张计算画质指标，再用 DINOv2、人脸和质量模型分析；每张照片分析完就列在下方。",
  },
  riviro: {
    label: "逐张分析：Fast 特征、专家模型与 AI 评审…",
    note: "正在逐张计算画质指标、用专家模型分析，再交给 AI 服务评审；每张照片评审完就列在下方。",
  },
};
const RUNNING = new Set(["scanning", "hashing", "grouping"]);
const FINAL = new Set(["done", "error", "cancelled"]);

const REVIEW_TEXT = { pass: "AI 评审通过", reject: "AI 评审淘汰" };

// What an empty result list says while the job runs. The expert engines
// list each photo as soon as it is analysed. The fast engine lists the
// photos it analysed once it has analysed them all, and never those it
// takes over from the folder's analysis cache: once every photo is counted
// (the whole of a cached folder at once), an empty list stays empty.
function runningEventsText(job) {
  if (ENGINE_STAGE[job.engine]) return "每张照片分析完就列在这里。";
  if (job.status === "grouping") {
    return "照片都已分析完：它们的结果取自这个文件夹上次分析留下的缓存，不在这里逐张列出。分组完成后，每张照片的结果随会话保存，可以在初筛复核和挑选里逐张查看。";
  }
  if (job.total > 0 && job.done >= job.total) return "照片都已分析完，正在整理逐张结果…";
  return "全部照片分析完后，逐张结果列在这里。";
}

// What became of a cancel that reached the job after its last look at it.
const CANCEL_LATE_TEXT =
  "取消没有赶上：分析在取消生效之前已经完成，结果照常保留。可以开始挑选，也可以返回开始页重新分析。";

function signalValue(event, kind) {
  return (event.signals ?? []).find((s) => s.kind === kind)?.value ?? null;
}

// The AI review's verdict as the engine takes it: "reject" in any letter case.
function reviewRejected(event) {
  const value = signalValue(event, "llm");
  return typeof value === "string" && value.toLowerCase() === "reject";
}

// The engine's own stage of a running per-photo phase (null for the fast engine).
function engineStage(job) {
  return job.status === "hashing" ? (ENGINE_STAGE[job.engine] ?? null) : null;
}

export function createProgressView(app) {
  // The view's parts are made once and updated in place while the job runs:
  // a control put back into the page between a press and its release takes
  // no click, and a text rebuilt under the pointer loses its selection.
  const statusChip = el("span", { class: "chip", id: "job-status" });
  const label = el("h2", { id: "job-label" });
  const bar = el("div", { class: "bar-fill" });
  const countsValue = el("b", { id: "job-counts" });
  const elapsedValue = el("b", { id: "job-elapsed" });
  const rejectedValue = el("b", { id: "job-rejected", title: "分析结束后统计" });
  const skippedValue = el("b", {});
  const folderText = el("span", { class: "muted ellipsis" });
  const runText = el("span", { class: "muted" });
  const counters = el(
    "div",
    { class: "counters" },
    el("span", {}, "照片 ", countsValue),
    el("span", {}, "用时 ", elapsedValue),
    el("span", {}, "初筛淘汰 ", rejectedValue),
    el("span", {}, "跳过 ", skippedValue),
    folderText,
    runText,
  );
  const phaseText = el("span", {});
  const phaseSeconds = el("span", { class: "muted" });
  const phase = el("div", { class: "phase-note", id: "phase-note" });
  const message = el("div", { class: "job-message", id: "job-message" });
  const grouping = el("div", { class: "grouping-result" });
  const skippedBox = el("div", { class: "skipped-sample" });
  const eventList = el("ol", { class: "events", id: "job-events" });
  // Says when the list fills, or why it stayed empty.
  const eventsNote = el("p", { class: "muted", id: "job-events-note", hidden: true });
  const cancelButton = el("button", { type: "button", class: "danger", id: "cancel-job" }, "取消分析");
  const cullButton = el("button", { type: "button", class: "primary", id: "job-go-on", onclick: () => goOn() }, "开始挑选");
  const startButton = el("button", { type: "button", id: "job-back", onclick: () => app.show("start") }, "返回开始页");
  // The cancel sits in the heading's row, above everything a running job
  // adds or changes, so that nothing moves it while it is pressed; the ways
  // on after the job come below, never where the cancel was under a
  // pointer that has just pressed it.
  const actions = el("div", { class: "row job-actions" }, cullButton, startButton);

  let timer = null;
  let lastSeq = 0;
  let events = [];
  let follow = false; // go on to the review when the watched job finishes
  let active = false;
  let phaseSeen = null; // {status, since}: when this page first saw the current phase
  let rejectedTotal = null; // the pre-screen's count once the job has handed over its session
  let records = new Map(); // the finished job's analysis records, by path
  let prescreen = null; // whether the job runs the pre-screen (null: unknown)
  let noPhotos = null; // what the view says once the job's session turns out to hold no photo
  let lastJob = null; // the job as last read
  let cancelSent = false; // this view asked the job to stop, and the engine took the request
  let messageKey = null; // what the message shows now
  let skippedKey = null; // which skipped photos the card lists now
  let listed = { prescreen: null, records: null, newest: 0 }; // what the event list was rendered with

  // Whether a cancel was asked of the job: the engine says so (a cancel from
  // another page, or before a reload, included) or this view asked it.
  const cancelAsked = (job) => job.cancel_requested === true || cancelSent;

  function verdictOf(event) {
    if (event.verdict === "skip") return { text: "跳过", kind: "skip", reason: event.reason };
    if (event.verdict === "reject" && prescreen !== false) {
      // The AI review's verdict replaces the defect checks' one: a photo it
      // rejected is rejected by the review, as the culling pane says too.
      if (reviewRejected(event)) return { text: REVIEW_TEXT.reject, kind: "reject", reason: event.reason, review: true };
      return { text: "初筛淘汰", kind: "reject", reason: event.reason };
    }
    // Without the pre-screen a defect finding rejects nothing.
    return { text: "已分析", kind: "pass", reason: null };
  }

  // What a photographer can use of a photo: its exposure, and once the job
  // has written its records, the score and capture time.
  function photoFacts(event) {
    const facts = [];
    const exposure = [event.shutter, event.aperture, event.iso ? `ISO ${event.iso}` : null].filter(Boolean).join(" · ");
    if (exposure) facts.push(exposure);
    const record = records.get(event.path);
    if (record?.qualityScore != null) facts.push(`质量分 ${record.qualityScore.toFixed(1)}`);
    const time = photoTimeText(record?.datetime, record?.mtime);
    if (time) facts.push(time);
    facts.push(...expertStage(event));
    return facts;
  }

  // What the expert stages found in a photo (engines "expert" and "riviro").
  function expertStage(event) {
    if (event.engine !== "expert" && event.engine !== "riviro") return [];
    const parts = [];
    const dino = signalValue(event, "dino");
    if (dino) parts.push(dino === "missing" ? "DINOv2 缺失" : `DINOv2 ${dino.replace(/ dims$/, " 维")}`);
    const face = signalValue(event, "face");
    if (face) {
      const counted = /^(\d+) faces$/.exec(face);
      if (!counted) parts.push(`人脸未检测：${face}`);
      else parts.push(counted[1] === "0" ? "无人脸" : `人脸 ${counted[1]}`);
    }
    const quality = signalValue(event, "quality");
    if (quality) parts.push(quality === "not installed" ? "质量模型未安装" : `质量模型 ${quality}`);
    return parts;
  }

  // The AI review's verdict of a photo, when it had one.
  function reviewOf(event) {
    const value = signalValue(event, "llm");
    if (!value || value === "none") return null;
    const rejected = reviewRejected(event);
    const text = rejected ? REVIEW_TEXT.reject : (REVIEW_TEXT[value.toLowerCase()] ?? `AI 评审：${value}`);
    return { text, rejected, reason: event.reason };
  }

  function renderEvent(event) {
    const verdict = verdictOf(event);
    // A reject by the review says so once, in the verdict's chip.
    const review = verdict.review ? null : reviewOf(event);
    return el(
      "li",
      { class: `event verdict-${verdict.kind}` },
      el("span", { class: "event-seq" }, `#${event.seq}`),
      nameLabel(event.name, { class: "event-name", title: event.path }),
      el("span", { class: `chip verdict${verdict.review ? " review-verdict bad" : ""}` }, verdict.text),
      verdict.reason ? el("span", { class: "event-reason" }, verdict.reason) : null,
      review ? el("span", { class: `chip review-verdict ${review.rejected ? "bad" : "good"}` }, review.text) : null,
      review?.reason && review.reason !== verdict.reason
        ? el("span", { class: `event-reason${review.rejected ? "" : " kept"}` }, review.reason)
        : null,
      el("span", { class: "event-facts muted" }, photoFacts(event).join(" · ")),
    );
  }

  function rejectedText(job) {
    if (prescreen === false) return "未启用";
    if (job.status === "done" && rejectedTotal !== null) return String(rejectedTotal);
    // Until the job hands its session over the photos' verdicts are not all
    // known (and the event list keeps only the newest), so no count is shown.
    return "—";
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // Replaces the message only when what it says changes (it may hold the
  // no-photos note, whose reasons open with a click).
  function setMessage(key, ...children) {
    if (messageKey !== null && key === messageKey.key && noPhotos === messageKey.note) return;
    messageKey = { key, note: noPhotos };
    fill(message, ...children);
  }

  function renderJob(job) {
    lastJob = job;
    renderEventsNote();
    const final = FINAL.has(job.status);
    const running = RUNNING.has(job.status);
    setText(statusChip, STATUS_TEXT[job.status] ?? job.status);
    statusChip.className = `chip status-${job.status}`;
    const stage = engineStage(job);
    setText(
      label,
      final
        ? FINAL_LABEL[job.status]
        : (stage?.label ?? job.label) || (job.status === "idle" ? "当前没有分析任务" : (STATUS_TEXT[job.status] ?? job.status)),
    );
    const percent = job.total > 0 ? Math.min(100, (job.done / job.total) * 100) : job.status === "done" ? 100 : 0;
    bar.style.width = `${percent.toFixed(1)}%`;
    bar.parentElement.classList.toggle("indeterminate", job.status === "scanning" || job.status === "grouping");

    let elapsed = job.elapsed;
    if (running) sawRunning(job);
    if (final) elapsed = finalElapsed(job);
    counters.hidden = false;
    setText(countsValue, `${job.done} / ${job.total}`);
    setText(elapsedValue, elapsed === null ? "—" : formatSeconds(elapsed));
    setText(rejectedValue, rejectedText(job));
    setText(skippedValue, String(job.skipped_count));
    folderText.hidden = !job.folder;
    runText.hidden = !job.folder;
    if (job.folder) {
      setText(folderText, job.folder);
      folderText.title = job.folder;
      setText(runText, `${ENGINE_TEXT[job.engine] ?? job.engine} · ${job.dry_run ? "试运行" : (MODE_TEXT[job.mode] ?? job.mode)}`);
    }

    if (running) {
      if (phaseSeen?.status !== job.status) phaseSeen = { status: job.status, since: Date.now() };
      const seconds = Math.floor((Date.now() - phaseSeen.since) / 1000);
      if (!phase.firstChild) fill(phase, el("span", { class: "spinner", "aria-hidden": "true" }), phaseText, phaseSeconds);
      setText(phaseText, stage?.note ?? PHASE_NOTE[job.status]);
      phaseSeconds.hidden = seconds < 2;
      setText(phaseSeconds, seconds >= 2 ? `本阶段已进行 ${formatSeconds(seconds)}` : "");
    } else {
      phaseSeen = null;
      if (phase.firstChild) fill(phase);
    }

    if (job.status === "error") {
      const text = runErrorText(job.error);
      setMessage(`error:${text}`, el("div", { class: "bad" }, text));
    } else if (job.status === "cancelled") {
      setMessage("cancelled", el("div", { class: "muted", id: "job-cancelled" }, "分析已取消，文件夹没有任何改动。"));
    } else if (job.status === "done") {
      // A cancel the job no longer looked at: it finished all the same.
      const late = cancelAsked(job);
      setMessage(
        `done:${late}`,
        late ? el("div", { class: "warn", id: "job-cancel-late" }, CANCEL_LATE_TEXT) : null,
        noPhotos,
      );
    } else {
      setMessage("");
    }
    renderSkipped(job);
    cancelButton.hidden = !running;
    const cancelling = running && cancelAsked(job);
    cancelButton.disabled = cancelling;
    setText(cancelButton, cancelling ? "正在取消…" : "取消分析");
    cullButton.hidden = !(job.status === "done" && !noPhotos);
    startButton.hidden = running;
  }

  // Each photo's reason is said once: the skipped photos below are those the
  // list above does not show. (Without a photo to cull, the view's note names
  // every skipped photo with its reason, and the whole card is hidden.)
  function renderSkipped(job) {
    const shown = new Set(events.slice(-SHOW_EVENTS).map((e) => e.path));
    const rest = (job.skipped_sample ?? []).filter((s) => !shown.has(s.path));
    const key = JSON.stringify([job.skipped_count, rest]);
    if (key === skippedKey) return;
    skippedKey = key;
    fill(
      skippedBox,
      rest.length > 0
        ? [
            el("h3", {}, `跳过的照片（${job.skipped_count}）`),
            el("ul", { class: "plain" }, rest.map((s) => el("li", {}, el("code", { title: s.path }, s.path), " — ", s.reason))),
          ]
        : null,
    );
  }

  function renderEvents() {
    eventsCard.hidden = noPhotos !== null;
    renderEventsNote();
    if (lastJob) renderSkipped(lastJob);
    // New results go on top of those shown; the list is drawn anew only
    // when what the results say of each photo changed.
    const newest = events.slice(-SHOW_EVENTS);
    const last = newest.length ? newest[newest.length - 1].seq : 0;
    if (listed.prescreen !== prescreen || listed.records !== records || newest.length === 0) {
      fill(eventList, [...newest].reverse().map(renderEvent));
    } else {
      const fresh = newest.filter((e) => e.seq > listed.newest).reverse();
      eventList.prepend(...fresh.map(renderEvent));
      while (eventList.children.length > SHOW_EVENTS) eventList.lastElementChild.remove();
    }
    listed = { prescreen, records, newest: last };
  }

  // An empty list says when it fills (the fast engine lists the results
  // once every photo has been analysed), or that the job ended before.
  function renderEventsNote() {
    let text = "";
    if (events.length === 0 && lastJob) {
      if (RUNNING.has(lastJob.status)) {
        text = runningEventsText(lastJob);
      } else if (lastJob.status === "cancelled" || lastJob.status === "error") {
        text = "分析在列出逐张结果之前就结束了，没有可列的结果。";
      } else if (lastJob.status === "done" && !noPhotos) {
        // The job ended without listing a photo here (the fast engine lists
        // none it takes over from the folder's analysis cache): the results
        // are the session's, and the views on say them photo by photo.
        text =
          prescreen === true
            ? "这次分析没有在这里逐张列出结果。每张照片的结果已随会话保存：点「开始挑选」，先在初筛复核里看被淘汰的照片和原因，再在各组里逐张查看。"
            : "这次分析没有在这里逐张列出结果。每张照片的结果已随会话保存：点「开始挑选」，在各组里逐张查看。";
      }
    }
    eventsNote.textContent = text;
    eventsNote.hidden = text === "";
  }

  // Once the job has handed its session over: the grouping result, the
  // pre-screen's count and choice, and the photos' records.
  async function renderResult(job) {
    try {
      const [result, status] = await Promise.all([get("/api/grouping_progress"), get("/api/status")]);
      if (result.status === "done" && result.total > 0) {
        fill(grouping, el("div", { class: "good" }, `分组完成：共 ${result.total} 组，其中 ${result.multi} 组有多张照片。`));
      } else if (result.status === "error") {
        fill(grouping, el("div", { class: "bad" }, result.error ?? "分组失败"));
      } else {
        fill(grouping);
      }
      if (job.status === "done" && status.ready && status.folder === job.folder) {
        app.setSessionFolder(status.folder);
        prescreen = status.prescreen_enabled;
        rejectedTotal = status.prescreen_auto_rejected_count;
        // Nothing to review or cull: the view says why and stays.
        noPhotos = holdsNoPhotos(status) ? (noPhotos ?? noPhotosNote(app, { inline: true })) : null;
        analysisRecords().then((found) => {
          if (!active) return;
          records = found;
          renderEvents();
        });
      }
    } catch (failure) {
      showError(failure, "读取分析结果失败");
    }
    renderJob(job);
    renderEvents();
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
    if (prescreen === null) prescreen = prescreenOf(job);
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
    await renderResult(job);
    // After a cancel that came too late the view stays, to say so.
    if (job.status === "done" && follow && active && mine === chain && !noPhotos && !cancelAsked(job)) {
      follow = false;
      goOn();
    }
  }

  cancelButton.addEventListener("click", () =>
    busy(async () => {
      try {
        await post("/api/cancel_job");
        cancelSent = true;
        cancelButton.disabled = true;
        cancelButton.textContent = "正在取消…";
      } catch (failure) {
        showError(failure, "取消失败");
      }
    }, "正在取消分析…"),
  );

  const eventsCard = el(
    "section",
    { class: "card events-card" },
    el("h3", {}, "逐张分析结果（最新在前）"),
    eventsNote,
    eventList,
    skippedBox,
  );
  const view = el(
    "section",
    { class: "view view-progress", id: "view-progress" },
    el(
      "section",
      { class: "card" },
      el("div", { class: "row spread" }, label, el("div", { class: "row" }, statusChip, cancelButton)),
      el("div", { class: "bar" }, bar),
      counters,
      phase,
      message,
      grouping,
      actions,
    ),
    eventsCard,
  );

  return {
    el: view,
    enter(options = {}) {
      active = true;
      follow = options.follow === true;
      lastSeq = 0;
      events = [];
      phaseSeen = null;
      rejectedTotal = null;
      records = new Map();
      prescreen = null;
      noPhotos = null;
      lastJob = null;
      cancelSent = false;
      messageKey = null;
      skippedKey = null;
      listed = { prescreen: null, records: null, newest: 0 };
      eventsCard.hidden = false;
      eventsNote.hidden = true;
      cancelButton.disabled = false;
      cancelButton.textContent = "取消分析";
      // Nothing of the last look stays up until the engine has answered again.
      statusChip.className = "chip";
      statusChip.textContent = "";
      label.textContent = "正在读取分析状态…";
      for (const part of [phase, message, grouping, eventList, skippedBox]) fill(part);
      counters.hidden = true;
      cancelButton.hidden = true;
      cullButton.hidden = true;
      startButton.hidden = true;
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
