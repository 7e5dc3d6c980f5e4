// The progress view through the phases of a job: what each phase shows,
// the pre-screen count before and after the job, photo results without the
// analysis' internals (each reason once), when the list fills and why it
// stayed empty, a cancelled job, a cancel that came too late (the job
// finished all the same: the view says so and stays), the run time of an
// ended job, and the session's folder told to the shell once the job hands
// it over.
// Jobs follow the test's script (pages_test_server --scripted-job), which
// publishes through the real job state, event records and routes. Last, a
// real analysis of a folder whose only photo cannot be read: the pages say
// so and offer the start page, never an empty review or culling view.

import fs from "node:fs";
import path from "node:path";

import { jobEnd, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

runTest(async (opts, check) => {
  await phasesAndEnds(opts, check);
  await cancelWhileUpdating(opts, check);
});

async function phasesAndEnds(opts, check) {
  const [work, cleanUp] = workFolder("progress");
  const shoot = path.join(work, "shoot");
  makeShots(shoot, { "a1.jpg": ["A", {}], "a2.jpg": ["A", { roll: "+4+2" }] });

  try {
    await withPages(opts, check, { backendArgs: ["--scripted-job"] }, async ({ pages, backend, api }) => {
      const f = pages.frame;
      const text = (selector) => f.locator(selector).innerText();
      const startJob = ({ prescreen }) => pages.startRun(shoot, { prescreen });
      const polled = (test) =>
        pages.page.waitForResponse(async (r) => new URL(r.url()).pathname === "/api/job" && test(await r.json()));

      // A job with the pre-screen off, through its phases.
      await pages.waitView("start");
      await startJob({ prescreen: false });
      backend.send({ job: "phase", status: "hashing", label: "读取图片与计算 Fast 特征…", done: 2, total: 6 });
      await f.locator("#job-counts", { hasText: "2 / 6" }).waitFor();
      check.equal(await text("#job-rejected"), "未启用", "with the pre-screen off the counter says so");
      check.ok((await text("#phase-note")).includes("逐张"), "the analysis phase says what it is doing");
      // The fast engine records the photos' results once it has analysed them all.
      check.ok((await text("#phase-note")).includes("全部照片分析完后"), "the fast engine's note says the results come once every photo is analysed");
      check.equal(await text("#job-events-note"), "全部照片分析完后，逐张结果列在这里。", "the empty list says when it fills");

      // Defect findings are not pre-screen rejects when the pre-screen is off.
      backend.send({
        job: "photos",
        photos: [{ name: "a1.jpg", reject: true, reason: "画面模糊" }, { name: "a2.jpg" }],
      });
      await f.locator("#job-events .event").nth(1).waitFor();
      check.ok(await f.locator("#job-events-note").isHidden(), "the note goes once the list holds results");
      const listed = await text("#job-events");
      check.ok(!listed.includes("初筛淘汰") && !listed.includes("画面模糊"), `no photo is marked a pre-screen reject (${listed})`);
      check.ok(!/\b(hash|HSV|ORB|LLM|pending|none)\b/.test(listed), `the results carry no analysis internals (${listed})`);

      // A photo that could not be read is listed with its reason, once.
      const broken = "无法解码：文件在第一个图像块之前就结束了";
      backend.send({ job: "skip", name: "broken.jpg", reason: broken });
      await f.locator("#job-events .event").nth(2).waitFor();
      // The pages send a poll only once the answer before it is shown: the
      // second one from now means an answer after the skip's is on screen.
      for (let polls = 0; polls < 2; polls += 1) {
        await pages.page.waitForRequest((r) => new URL(r.url()).pathname === "/api/job");
      }
      const withSkip = await f.locator("#view-progress").innerText();
      check.equal(withSkip.split(broken).length - 1, 1, "a skipped photo's reason is shown once");

      // The expert engines run more stages on each photo than the engine's
      // label names: the heading and the note say which, engine by engine.
      const FAST_LABEL = "读取图片与计算 Fast 特征…";
      backend.send({ job: "phase", status: "hashing", engine: "expert", label: FAST_LABEL, done: 3, total: 6 });
      await f.locator("#job-counts", { hasText: "3 / 6" }).waitFor();
      const expertLabel = await text("#job-label");
      check.ok(expertLabel !== FAST_LABEL && expertLabel.includes("DINOv2") && expertLabel.includes("人脸"),
        `an expert job's heading names its stages (${expertLabel})`);
      check.ok((await text("#phase-note")).includes("质量模型"), "an expert job's note names its models");
      check.ok((await text("#phase-note")).includes("每张照片分析完就列在下方"), "an expert job lists each photo's result as it comes");

      // The expert stages and the AI review of a riviro job, photo by photo.
      backend.send({ job: "phase", status: "hashing", engine: "riviro", done: 4, total: 6 });
      await f.locator("#job-counts", { hasText: "4 / 6" }).waitFor();
      const riviroLabel = await text("#job-label");
      check.ok(riviroLabel !== FAST_LABEL && riviroLabel.includes("AI 评审"), `a riviro job's heading names the AI review (${riviroLabel})`);
      check.ok((await text("#phase-note")).includes("AI"), "a riviro job's note names the AI review");
      await pages.shot("progress-riviro-stage.png");
      backend.send({
        job: "photos",
        photos: [
          {
            name: "a1.jpg",
            reject: true,
            dinov2_dims: 384,
            faces: 2,
            extra: { quality_models: true, llm_verdict: "reject", llm_reason: "主体闭眼" },
          },
          { name: "a2.jpg", extra: { face_unavailable: "人脸模型未安装", llm_verdict: "pass", llm_reason: "构图完整" } },
        ],
      });
      await f.locator("#job-events .event").nth(4).waitFor();
      const [kept, rejected] = await f.locator("#job-events .event").evaluateAll((els) => els.slice(0, 2).map((e) => e.innerText));
      for (const textPart of ["DINOv2 384 维", "人脸 2", "质量模型 MUSIQ + CLIP-IQA+", "AI 评审淘汰", "主体闭眼"]) {
        check.ok(rejected.includes(textPart), `a riviro photo shows "${textPart}" (${rejected})`);
      }
      for (const textPart of ["DINOv2 缺失", "人脸未检测：人脸模型未安装", "质量模型未安装", "AI 评审通过", "构图完整"]) {
        check.ok(kept.includes(textPart), `a riviro photo shows "${textPart}" (${kept})`);
      }
      check.ok(!rejected.includes("初筛淘汰"), "with the pre-screen off a review reject is no pre-screen reject");
      check.equal(await f.locator("#job-events .review-verdict.bad").count(), 1, "one review reject is marked");
      await pages.shot("progress-riviro-events.png");

      // The grouping phase shows that it is at work and for how long.
      backend.send({ job: "phase", status: "grouping", label: "正在组连拍…" });
      await f.locator(".bar.indeterminate").waitFor();
      await f.locator("#phase-note", { hasText: "本阶段已进行" }).waitFor();
      check.ok((await text("#phase-note")).includes("分组"), "the grouping phase says what it is doing");
      check.ok(await f.locator(".bar.indeterminate").isVisible(), "the grouping phase shows a moving bar");
      await pages.shot("progress-grouping.png");

      // Cancelled: the heading says so, not the phase it was in.
      await pages.acting("/api/cancel_job", () => f.locator("#cancel-job").click());
      await f.locator("#job-status.status-cancelled").waitFor();
      check.equal(await text("#job-label"), "分析已取消", "a cancelled job is labelled cancelled");
      check.equal(await text("#job-message"), "分析已取消，文件夹没有任何改动。", "a cancel that took says what became of the folder");
      check.equal(await f.locator("#job-cancel-late").count(), 0, "a cancel that took is not called late");
      await pages.shot("progress-cancelled.png");

      // The run time of an ended job stands still, although the engine's
      // elapsed goes on counting from the start.
      const shown = await text("#job-elapsed");
      const [minutes, seconds] = shown.split(":").map(Number);
      const frozen = minutes * 60 + seconds;
      for (;;) {
        const { elapsed } = (await api("/api/job")).body;
        if (elapsed >= frozen + 3) break;
        await pages.page.waitForTimeout(250);
      }
      await f.locator('[data-nav="start"]').click();
      await pages.waitView("start");
      await f.locator('[data-nav="progress"]').click();
      await f.locator("#job-status.status-cancelled").waitFor();
      check.equal(await text("#job-elapsed"), shown, "an ended job's run time stays as it was when it ended");

      // A fast job cancelled before it listed any result: the empty list says why.
      await startJob({ prescreen: false });
      backend.send({ job: "phase", status: "hashing", label: "读取图片与计算 Fast 特征…", done: 83, total: 138 });
      await f.locator("#job-counts", { hasText: "83 / 138" }).waitFor();
      check.equal(await f.locator("#job-events .event").count(), 0, "no result is listed during the fast pass");
      await pages.acting("/api/cancel_job", () => f.locator("#cancel-job").click());
      await f.locator("#job-status.status-cancelled").waitFor();
      check.equal(await text("#job-events-note"), "分析在列出逐张结果之前就结束了，没有可列的结果。", "a job cancelled before its results says why none are listed");

      // A folder analysed before: the fast engine takes every photo from its
      // analysis cache, counts them all at once and lists none of them. The
      // empty list says so, true to the counter, while the job groups.
      await startJob({ prescreen: false });
      backend.send({ job: "phase", status: "hashing", label: "增量扫描：复用 400 张，处理 0 张新图片…", done: 400, total: 400 });
      await f.locator("#job-counts", { hasText: "400 / 400" }).waitFor();
      const countedNote = await text("#job-events-note");
      check.ok(!countedNote.includes("分析完后") && countedNote.includes("都已分析完"), `with every photo counted the empty list waits for nothing more (${countedNote})`);
      backend.send({ job: "phase", status: "grouping", label: "正在组连拍…" });
      await f.locator(".bar.indeterminate").waitFor();
      await polled((job) => job.status === "grouping");
      await pages.idle();
      const groupingNote = await text("#job-events-note");
      check.ok(!groupingNote.includes("分析完后") && groupingNote.includes("缓存") && groupingNote.includes("初筛复核"),
        `while a cached folder groups, the empty list says its results come from the cache (${groupingNote})`);
      await pages.shot("progress-cached-grouping.png");
      await pages.acting("/api/cancel_job", () => f.locator("#cancel-job").click());
      await f.locator("#job-status.status-cancelled").waitFor();

      // A job with the pre-screen on: more photos than the event list keeps,
      // the first of them rejected. The shell's dialog last gave another
      // folder; the one analysed is typed in.
      const picked = path.join(work, "picked");
      makeShots(picked, { "x1.jpg": ["C", {}] });
      await f.locator('[data-nav="start"]').click();
      await pages.waitView("start");
      await pages.page.evaluate((folder) => (window.__bridge.pickAnswer = folder), picked);
      await pages.acting("/api/peek_folder", () => f.locator("#pick-folder").click());
      await startJob({ prescreen: true });
      backend.send({ job: "phase", status: "hashing", label: "读取图片与计算 Fast 特征…", done: 0, total: 201 });
      await f.locator("#job-counts", { hasText: "0 / 201" }).waitFor();
      check.equal(await text("#job-rejected"), "—", "during the analysis the pre-screen count is not guessed");

      // With the pre-screen on, a photo the AI review rejected is called
      // rejected by the review, not by the pre-screen; a defect reject
      // the review did not judge stays a pre-screen reject.
      backend.send({ job: "phase", status: "hashing", engine: "riviro" });
      backend.send({
        job: "photos",
        photos: [
          { name: "a1.jpg", reject: true, reason: "画面模糊" },
          { name: "a2.jpg", reject: true, extra: { llm_verdict: "Reject", llm_reason: "主体闭眼" } },
        ],
      });
      await f.locator("#job-events .event").nth(1).waitFor();
      const [byReview, byDefect] = await f.locator("#job-events .event .verdict").allInnerTexts();
      check.equal([byReview, byDefect], ["AI 评审淘汰", "初筛淘汰"], "the verdict chips say who rejected each photo");
      check.equal(await f.locator("#job-events .event").first().locator(".chip").count(), 1, "a review reject is said once");
      check.ok((await f.locator("#job-events .event").first().innerText()).includes("主体闭眼"), "the review's reason is shown");
      await pages.shot("progress-review-reject.png");
      const names = Array.from({ length: 201 }, (_, i) => `p${String(i).padStart(3, "0")}.jpg`);
      backend.send({
        job: "photos",
        photos: names.map((name, i) => (i === 0 ? { name, reject: true, reason: "画面模糊" } : { name })),
      });
      backend.send({ job: "phase", status: "grouping", label: "正在组连拍…", done: 201 });
      await polled((job) => job.status === "grouping");
      check.equal((await api("/api/job")).body.rejected_running, 0, "the engine's running count has lost the early reject");
      backend.send({
        job: "done",
        session: { groups: names.map((n) => [n]), rejected: { [names[0]]: "画面模糊" } },
      });
      // The page follows a finished job into the review; its record stays.
      await pages.waitView("prescreen");
      // The shell is told the folder of the new session, although the last
      // folder its dialog gave was another one.
      await pages.page.waitForFunction((want) => window.__bridge.sessionFolder === want, shoot).catch(() => {});
      check.equal(await pages.page.evaluate(() => window.__bridge.sessionFolder), shoot, "the shell learns the folder of the session");
      await f.locator('[data-nav="progress"]').click();
      await f.locator("#job-events .event").nth(79).waitFor();
      await f.locator("#job-rejected", { hasText: "1" }).waitFor();
      check.equal(await text("#job-rejected"), "1", "after the job the pre-screen count is the session's");
      check.equal(await text("#job-label"), "分析完成", "a finished job is labelled finished");
      check.equal(await f.locator("#job-events .event").count(), 80, "the finished job's newest results are listed");
      await pages.shot("progress-done.png");
      check.equal(await f.locator("#job-cancel-late").count(), 0, "a job no one cancelled says nothing of a cancel");

      // A cancel that came too late: the job is past its last look at the
      // flag (as grouping was), shows the cancel under way, then finishes.
      // The view stays with the job's end and says what became of the
      // cancel instead of opening the result as if nothing was asked.
      await pages.startRun(shoot, { prescreen: false, dropOpenSession: true });
      backend.send({ job: "phase", status: "grouping", label: "正在组连拍…", done: 2, total: 2 });
      await f.locator(".bar.indeterminate").waitFor();
      backend.send({ job: "ignore_cancel" });
      await pages.acting("/api/cancel_job", () => f.locator("#cancel-job").click());
      await polled((job) => job.status === "grouping" && job.cancel_requested === true);
      await pages.idle();
      check.equal(await text("#cancel-job"), "正在取消…", "the cancel under way is shown while the job goes on");
      check.ok(await f.locator("#cancel-job").isDisabled(), "a cancel under way is not asked again");
      backend.send({ job: "done", session: { groups: [["a1.jpg", "a2.jpg"]] } });
      await f.locator("#job-status.status-done").waitFor();
      await f.locator("#job-cancel-late").waitFor();
      // The pages poll no more once the job has ended, so nothing marks the
      // moment they would have opened the result: they are given a while,
      // longer than the one request that would take, to do so.
      await f.locator("#view-progress button", { hasText: "开始挑选" }).waitFor();
      await pages.page.waitForTimeout(1500);
      await pages.idle();
      check.equal(await pages.view(), "progress", "after a late cancel the pages stay with the job's end");
      const late = await text("#job-cancel-late");
      check.ok(late.includes("取消没有赶上") && late.includes("已经完成"), `the view says the job had finished before the cancel (${late})`);
      check.equal(await text("#job-label"), "分析完成", "the job is labelled finished");
      check.ok(await f.locator("#view-progress button", { hasText: "开始挑选" }).isVisible(), "the result can still be culled");
      // The job listed no photo here: the empty list says where the results are.
      check.equal(await f.locator("#job-events .event").count(), 0, "the late-cancelled job listed no photo");
      const whereListed = (await f.locator("#job-events-note").isVisible()) ? await text("#job-events-note") : "";
      check.ok(whereListed.includes("已随会话保存") && whereListed.includes("开始挑选"),
        `after a late cancel the empty list says where the results are (${JSON.stringify(whereListed)})`);
      await pages.shot("progress-cancel-late.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      await pages.shot("progress-cancel-late-740.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));
      // Opened again, the view still says it.
      await f.locator('[data-nav="start"]').click();
      await pages.waitView("start");
      await f.locator('[data-nav="progress"]').click();
      await f.locator("#job-cancel-late").waitFor().catch(() => {});
      check.ok(await f.locator("#job-cancel-late").isVisible(), "the late cancel is still told when the view is opened again");
      await f.locator("#view-progress button", { hasText: "开始挑选" }).click();
      await pages.waitView("cull");

      // With the pre-screen on, the same note leads through the review,
      // which it calls by its tab's name.
      await pages.startRun(shoot, { prescreen: true, dropOpenSession: true });
      backend.send({ job: "phase", status: "grouping", label: "正在组连拍…", done: 2, total: 2 });
      await f.locator(".bar.indeterminate").waitFor();
      backend.send({ job: "ignore_cancel" });
      await pages.acting("/api/cancel_job", () => f.locator("#cancel-job").click());
      await polled((job) => job.cancel_requested === true);
      backend.send({ job: "done", session: { groups: [["a1.jpg", "a2.jpg"]], prescreen_enabled: true } });
      await f.locator("#job-cancel-late").waitFor();
      await f.locator("#job-events-note", { hasText: "开始挑选" }).waitFor();
      const reviewTab = await f.locator('[data-nav="prescreen"]').innerText();
      const named = (await text("#job-events-note")).match(/初筛复./g) ?? [];
      check.ok(named.length > 0 && named.every((name) => name === reviewTab), `the note names the review by its tab, ${reviewTab} (${named})`);

      check.equal(pages.pageErrors, [], "no script errors");
    });
  } finally {
    cleanUp();
  }

  // One photo that cannot be read, with the pre-screen on and off: the
  // analysis ends with nothing to cull.
  const [unreadWork, unreadCleanUp] = workFolder("progress-unreadable");
  const unreadable = path.join(unreadWork, "shoot");
  fs.mkdirSync(unreadable);
  fs.writeFileSync(path.join(unreadable, "IMG_0001.JPG"), "a card's file cut short before its first byte of picture");
  try {
    for (const prescreen of [true, false]) {
      await withPages(opts, check, {}, async ({ pages, api }) => {
        const f = pages.frame;
        const at = `pre-screen ${prescreen ? "on" : "off"}`;
        const note = (view) => f.locator(`#view-${view} .no-photos`);
        // What the views show in place of a review or a culling view: the
        // reason one click away and, where the view has no way of its own,
        // the start page.
        const saysNoPhotos = async (view, where) => {
          await note(view).locator("p", { hasNotText: "正在读取" }).first().waitFor().catch(() => {});
          const said = (await note(view).count()) ? await note(view).innerText() : "";
          check.ok(said.includes("没有能读取的照片") && said.includes("无法读取"), `${at}, ${where}: the view says no photo could be read (${JSON.stringify(said)})`);
          const summary = note(view).locator("summary");
          if (await summary.count()) await summary.click();
          const listed = note(view).locator("li");
          const reasons = (await listed.count()) && (await listed.first().isVisible()) ? await listed.allInnerTexts() : [];
          check.equal(reasons, [`IMG_0001.JPG — ${skippedReason}`], `${at}, ${where}: one click shows the photo and why it was skipped`);
        };

        await pages.waitView("start");
        await f.locator("#folder-input").fill(unreadable);
        await f.locator("#prescreen").setChecked(prescreen);
        await pages.acting("/api/start", () => f.locator("#start-button").click());
        const job = await jobEnd(api, pages.page);
        check.equal([job.status, job.skipped_count], ["done", 1], `${at}: the analysis ends, its one photo skipped`);
        const skippedReason = (await api("/api/skipped")).body.skipped[0]?.reason ?? "";
        // The page has read the job's end (and followed it, where it goes on).
        await pages.appFrame().waitForFunction(
          () => document.getElementById("app").dataset.view !== "progress" || document.querySelector("#job-message .no-photos"),
          null,
        ).catch(() => {});
        await pages.idle();
        check.equal(await pages.view(), "progress", `${at}: the pages stay with the job's end instead of opening an empty view`);
        await saysNoPhotos("progress", "after the job");
        // Nothing was analysed: no word of a grouping done, and the reason is said once.
        const shown = await f.locator("#view-progress").innerText();
        check.ok(!shown.includes("分组完成"), `${at}: no grouping result is announced over no photo`);
        check.equal(shown.split(skippedReason).length - 1, 1, `${at}: the photo's reason is shown once (${JSON.stringify(shown)})`);
        const offered = await f.locator("#view-progress .card .row button:visible").allInnerTexts();
        check.ok(!offered.includes("开始挑选") && offered.includes("返回开始页"), `${at}: the job's end offers the start page, not culling (${offered})`);
        await pages.shot(`progress-unreadable-${prescreen ? "prescreen" : "plain"}.png`);
        await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
        await pages.shot(`progress-unreadable-${prescreen ? "prescreen" : "plain"}-740.png`);
        await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));

        // Neither the review nor culling shows an empty view; reopened,
        // the pages begin with the same word.
        for (const [tab, view] of [["prescreen", "prescreen"], ["cull", "cull"]]) {
          await f.locator(`[data-nav="${tab}"]`).click();
          await pages.waitView(view);
          await saysNoPhotos(view, `the ${view} view`);
        }
        check.ok(!(await f.locator("#confirm-prescreen").isVisible()), `${at}: no pre-screen to confirm`);
        check.ok(!(await f.locator("#view-prescreen").innerText()).includes("张被判为缺陷"), `${at}: no count of rejects over nothing`);
        check.ok(!(await f.locator("#view-cull").innerText()).includes("所有分组都已完成"), `${at}: no word of groups done`);
        await pages.shot(`cull-unreadable-${prescreen ? "prescreen" : "plain"}.png`);
        await pages.page.reload();
        const first = prescreen ? "prescreen" : "cull";
        await pages.waitView(first);
        await saysNoPhotos(first, "the pages reopened");
        if (await note(first).locator("button", { hasText: "返回开始页" }).count()) {
          await note(first).locator("button", { hasText: "返回开始页" }).click();
        }
        check.equal(await pages.view(), "start", `${at}: the note leads to the start page`);
        check.equal(pages.pageErrors, [], `${at}: no script errors`);
        check.equal(await pages.errors(), "", `${at}: no error was shown`);
      });
    }
  } finally {
    unreadCleanUp();
  }
}

// 取消分析 while the job moves on and the page shows each answer: presses of
// 120 ms that begin as a poll goes out (its answer is shown while the
// button is held) and presses held for 800 ms, as people click. Each one
// reaches the page. Until the last, the cancel is answered here and the
// engine never sees it, so that the job runs on; the view is entered again
// for the next press. The last one cancels the job.
async function cancelWhileUpdating(opts, check) {
  const [work, cleanUp] = workFolder("progress-cancel");
  const shoot = path.join(work, "shoot");
  makeShots(shoot, { "a1.jpg": ["A", {}] });
  try {
    await withPages(opts, check, { backendArgs: ["--scripted-job"] }, async ({ pages, backend }) => {
      const f = pages.frame;
      const page = pages.page;
      await page.setViewportSize({ width: 1280, height: 800 });
      await pages.waitView("start");
      await pages.startRun(shoot, { prescreen: false });
      let done = 0;
      const moving = setInterval(() => {
        done = (done + 1) % 1000;
        backend.send({ job: "phase", status: "hashing", label: "读取图片与计算 Fast 特征…", done, total: 1000 });
      }, 150);
      const isJob = (r) => new URL(r.url()).pathname === "/api/job";
      const cancels = [];
      const isCancel = (url) => url.pathname === "/api/cancel_job";
      const answerHere = (route) => {
        cancels.push(route.request());
        return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true }) });
      };
      const button = f.locator("#cancel-job");
      // Where the button is once the page shows the running job.
      const ready = async () => {
        await f.locator("#cancel-job:not([disabled])", { hasText: "取消分析" }).waitFor();
        await f.locator("#job-counts", { hasText: "/ 1000" }).waitFor();
        const box = await button.boundingBox();
        return [box.x + box.width / 2, box.y + box.height / 2];
      };
      // Whether the press reached the page: its click, if any, has run once
      // a later task of the page has, and the answer is then shown.
      const reached = async (before) => {
        await pages.appFrame().evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        await pages.idle();
        return cancels.length > before && (await button.innerText()) === "正在取消…";
      };
      const again = async () => {
        await f.locator('[data-nav="start"]').click();
        await pages.waitView("start");
        await f.locator('[data-nav="progress"]').click();
        await pages.waitView("progress");
      };
      try {
        await page.route(isCancel, answerHere);
        await f.locator("#job-counts", { hasText: "/ 1000" }).waitFor();
        await pages.shot("progress-running-1280.png");
        const CLICKS = 12;
        let clicked = 0;
        for (let i = 0; i < CLICKS; i += 1) {
          const [x, y] = await ready();
          const before = cancels.length;
          await page.waitForRequest(isJob);
          await page.mouse.click(x, y, { delay: 120 });
          if (await reached(before)) clicked += 1;
          await again();
        }
        check.equal(clicked, CLICKS, "every 120 ms click on 取消分析 made while the page updates reaches it");

        const HELD = 3;
        let held = 0;
        for (let i = 0; i < HELD; i += 1) {
          const [x, y] = await ready();
          const before = cancels.length;
          await page.mouse.move(x, y);
          const seen = await f.locator("#job-counts").innerText();
          await page.mouse.down();
          await page.waitForTimeout(800);
          // The page has shown a new answer while the button was held down.
          await pages.appFrame().waitForFunction((text) => document.getElementById("job-counts")?.textContent !== text, seen);
          if (i === HELD - 1) await page.unroute(isCancel, answerHere);
          await page.mouse.up();
          if (i < HELD - 1) {
            if (await reached(before)) held += 1;
            await again();
          }
        }
        check.equal(held, HELD - 1, "a press held 800 ms while the page updates reaches it");
      } finally {
        clearInterval(moving);
      }
      // The last press was not answered here: the engine cancels the job.
      await f.locator("#job-status.status-cancelled").waitFor();
      check.equal(await f.locator("#job-label").innerText(), "分析已取消", "the last held press cancelled the job");
      check.equal(pages.pageErrors, [], "cancel while updating: no script errors");
      check.equal(await pages.errors(), "", "cancel while updating: no error was shown");
    });
  } finally {
    cleanUp();
  }
}
