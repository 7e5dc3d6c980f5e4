// The culling pages in headless Chromium against the real backend, end to end.
//
//   node pages_flow.mjs --launcher <pages_test_server> --static <static dir> --out <dir> --mode full|session
//
// full:    a generated photo folder is chosen through the folder bridge,
//          analysed by the real job, the pre-screen is reviewed, every group
//          is culled by keyboard (with an undo and a reopen), and winners and
//          losers are checked on disk.
// session: the backend starts with an open session over a generated folder
//          (move mode), and the same review and culling run from there.
//
// The pages run inside a stand-in of the desktop shell: a page on another
// 127.0.0.1 port that frames them and answers the message bridge like the
// shell does, recording what it was asked.

import fs from "node:fs";
import path from "node:path";

import { apiClient, filesIn, jobEnd, layoutFile, makeShots, runTest, sha, withPages, workFolder } from "./harness.mjs";

// What the person decided, step by step, and what must follow on disk.
class Ledger {
  constructor() {
    this.steps = []; // [{groupId, losers: [], winners: []}]
  }
  record(step) {
    this.steps.push(step);
  }
  undoLast() {
    this.steps.pop();
  }
  // A reopened group starts again from all its photos, pre-screen rejects included.
  forgetGroup(groupId, members) {
    const gone = new Set(members);
    this.steps = this.steps
      .filter((s) => s.groupId !== groupId)
      .map((s) => ({ ...s, losers: s.losers.filter((p) => !gone.has(p)), winners: s.winners.filter((p) => !gone.has(p)) }));
  }
  // A regroup brings every sorted file back and starts every group anew.
  regrouped() {
    this.steps = [];
  }
  losers() {
    return this.steps.flatMap((s) => s.losers);
  }
  winners() {
    return this.steps.flatMap((s) => s.winners);
  }
}

const PAIR_KEYS = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "a", "d"];

function outcome(key, left, right) {
  switch (key) {
    case "ArrowLeft":
      return { losers: [right], winners: [] };
    case "ArrowRight":
      return { losers: [left], winners: [] };
    case "ArrowUp":
      return { losers: [], winners: [left, right] };
    case "ArrowDown":
      return { losers: [left, right], winners: [] };
    case "a":
      return { losers: [left], winners: [] };
    case "d":
      return { losers: [right], winners: [] };
    default:
      throw new Error(key);
  }
}

// Culls every group by keyboard until the pages move on to the summary.
// With `undoOnce`, the first step that finishes a group is undone and the
// group must come back exactly as it was, its transferred files gone.
async function cullAll(pages, ledger, folder, { undoOnce, onFirstPair }) {
  const check = pages.check;
  let keyIndex = 0;
  let steps = 0;
  let undone = !undoOnce;
  for (let guard = 0; guard < 300; guard += 1) {
    if ((await pages.view()) === "summary") return steps;
    const before = await pages.cullState();
    if (before.done === "1") {
      await pages.frame.locator("#cull-done button").click();
      await pages.waitView("summary");
      return steps;
    }
    // Photos are fetched with the token: a shown photo proves it was sent.
    const shown = pages.frame.locator(".pane img.photo").first();
    await shown.waitFor();
    await pages.appFrame().waitForFunction(
      () => {
        const img = document.querySelector(".pane img.photo");
        return img && img.complete && img.naturalWidth > 0;
      },
      null,
    );
    if (onFirstPair && before.right) {
      await onFirstPair();
      onFirstPair = null;
    }
    await pages.frame.locator(".cull-head .head-facts").click();
    let key;
    let step;
    if (before.right) {
      key = PAIR_KEYS[keyIndex % PAIR_KEYS.length];
      keyIndex += 1;
      step = { groupId: before.groupId, ...outcome(key, before.left, before.right) };
    } else {
      key = keyIndex % 2 === 0 ? "ArrowLeft" : "ArrowDown";
      keyIndex += 1;
      step =
        key === "ArrowLeft"
          ? { groupId: before.groupId, losers: [], winners: [before.left] }
          : { groupId: before.groupId, losers: [before.left], winners: [] };
    }
    const route = key === "a" || key === "d" || (!before.right && key === "ArrowDown") ? "/api/kick" : "/api/choose";
    await pages.acting(route, () => pages.page.keyboard.press(key));
    ledger.record(step);
    steps += 1;
    if ((await pages.view()) === "summary" && undone) return steps;
    const after = await pages.cullState();
    const finishedGroup = after.groupId !== before.groupId;
    if (!undone && finishedGroup) {
      undone = true;
      // The finished group's photos were transferred at once.
      const landed = [...filesIn(path.join(folder, "winners")), ...filesIn(path.join(folder, "losers"))];
      const mine = [...step.losers, ...step.winners].map((p) => path.basename(p));
      check.ok(mine.every((n) => landed.includes(n)), "a finished group is transferred at once");
      if ((await pages.view()) === "summary") await pages.frame.locator('[data-nav="cull"]').click();
      await pages.waitView("cull");
      await pages.frame.locator(".cull-head .head-facts").click();
      await pages.acting("/api/undo", () => pages.page.keyboard.press("z"));
      ledger.undoLast();
      const back = await pages.cullState();
      check.equal(
        [back.groupId, back.left, back.right],
        [before.groupId, before.left, before.right],
        "undo shows the group as it was before the step",
      );
      const stillThere = [...filesIn(path.join(folder, "winners")), ...filesIn(path.join(folder, "losers"))];
      check.ok(
        mine.every((n) => !stillThere.includes(n)),
        `undo takes the transferred files back (${stillThere.join(", ")})`,
      );
    }
  }
  throw new Error("culling did not end within 300 steps");
}

// Every photo of the folder ends up exactly once in winners or losers with
// its contents whole; the ledger's decisions are where they must be.
function checkDisk(check, folder, originals, ledger, mode, what) {
  const winners = filesIn(path.join(folder, "winners"));
  const losers = filesIn(path.join(folder, "losers"));
  const landed = new Map();
  for (const [dir, names] of [
    ["winners", winners],
    ["losers", losers],
  ]) {
    for (const name of names) landed.set(name, (landed.get(name) ?? []).concat(sha(path.join(folder, dir, name))));
  }
  for (const [name, digest] of originals) {
    const copies = landed.get(name) ?? [];
    check.ok(copies.length === 1 && copies[0] === digest, `${what}: ${name} is in winners or losers exactly once, whole`);
    const inPlace = fs.existsSync(path.join(folder, name));
    check.ok(mode === "copy" ? inPlace && sha(path.join(folder, name)) === digest : !inPlace,
      `${what}: ${name} ${mode === "copy" ? "stays in place" : "has left the folder"}`);
  }
  check.equal([...landed.keys()].filter((n) => !originals.has(n)), [], `${what}: nothing else in winners/losers`);
  for (const p of ledger.losers()) check.ok(losers.includes(path.basename(p)), `${what}: ${path.basename(p)} was given up and is in losers`);
  for (const p of ledger.winners()) check.ok(winners.includes(path.basename(p)), `${what}: ${path.basename(p)} was kept and is in winners`);
}

// After a regroup nothing is sorted: winners and losers hold no file, and
// every photo lies in the folder whole (copy mode: the copies are gone).
function checkAllBack(check, folder, originals, what) {
  check.equal([...filesIn(path.join(folder, "winners")), ...filesIn(path.join(folder, "losers"))], [],
    `${what}: winners and losers hold no file`);
  for (const [name, digest] of originals) {
    const file = path.join(folder, name);
    check.ok(fs.existsSync(file) && sha(file) === digest, `${what}: ${name} is back in the folder, whole`);
  }
}

// From the summary: reopen the first group, check its files came back, and
// cull it again.
async function reopenFirstGroup(pages, ledger, folder) {
  const card = pages.frame.locator(".preview-card").first();
  const groupId = await card.getAttribute("data-group-id");
  await pages.acting("/api/reopen_group", () => card.locator("button.reopen").click());
  await pages.waitView("cull");
  const state = await pages.cullState();
  pages.check.equal(state.groupId, groupId, "reopen makes the group current");
  const members = await pages.frame.locator("#member-strip .member").evaluateAll((els) => els.map((e) => e.dataset.path));
  pages.check.equal([state.left, state.right], members.slice(0, 2), "a reopened group starts from its first two photos");
  const landed = [...filesIn(path.join(folder, "winners")), ...filesIn(path.join(folder, "losers"))];
  pages.check.ok(
    members.every((m) => !landed.includes(path.basename(m))),
    "reopen takes the group's files back out of winners and losers",
  );
  ledger.forgetGroup(groupId, members);
  return groupId;
}

// ---------------------------------------------------------------------------
// The two runs.

async function runSession(opts, check) {
  const [work, cleanUp] = workFolder("session");
  const folder = path.join(work, "shoot");
  const plan = {
    "a1.jpg": ["A", {}],
    "a2.jpg": ["A", { roll: "+6+3", modulate: "104" }],
    "a3.jpg": ["A", { blur: "0x6" }],
    "b1.jpg": ["B", {}],
    "b2.jpg": ["B", { roll: "+4+0" }],
    "c1.jpg": ["E", {}],
    "d1.jpg": ["C", {}],
    "d2.jpg": ["C", { roll: "+5+5" }],
    "d3.jpg": ["C", { modulate: "96" }],
    "d4.jpg": ["C", { modulate: "160" }],
  };
  makeShots(folder, plan);
  const originals = new Map(Object.keys(plan).map((n) => [n, sha(path.join(folder, n))]));
  const layout = layoutFile(work, {
    folder,
    mode: "move",
    groups: [["a1.jpg", "a2.jpg", "a3.jpg"], ["b1.jpg", "b2.jpg"], ["c1.jpg"], ["d1.jpg", "d2.jpg", "d3.jpg", "d4.jpg"]],
    rejected: { "a3.jpg": "画面模糊", "d4.jpg": "严重过曝" },
    meta: { "a1.jpg": { quality_score: 71.5, datetime: "2026-05-01T10:00:00" } },
  });
  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, backend, browser }) => {
      const page = pages.page;
      // Review: both rejects listed with their reasons; restore one, confirm.
      await pages.waitView("prescreen");
      const cards = pages.frame.locator(".reject-card");
      await cards.first().waitFor();
      check.equal(
        await cards.evaluateAll((els) => els.map((e) => [e.querySelector(".name").textContent, e.querySelector(".reason").textContent])),
        [["a3.jpg", "画面模糊"], ["d4.jpg", "严重过曝"]],
        "the pre-screen rejects are listed with their reasons",
      );
      check.equal(filesIn(path.join(folder, "winners")).length + filesIn(path.join(folder, "losers")).length, 0,
        "nothing is transferred before the review is confirmed");
      await pages.shot("session-prescreen.png");
      await pages.acting("/api/auto_rejected", () => cards.nth(1).locator("button.restore").click());
      check.equal(await pages.frame.locator(".reject-card .name").allInnerTexts(), ["a3.jpg"], "a restored photo leaves the list");
      await pages.acting("/api/confirm_prescreen", () => pages.frame.locator("#confirm-prescreen").click());
      await pages.waitView("cull");

      const ledger = new Ledger();
      // The pre-screen reject a3 stays a loser unless its group is reopened.
      ledger.record({ groupId: "prescreen", losers: [path.join(folder, "a3.jpg")], winners: [] });
      await cullAll(pages, ledger, folder, {
        undoOnce: true,
        onFirstPair: async () => {
          await pages.shot("session-cull.png");
          await page.setViewportSize({ width: 760, height: 700 });
          await pages.fitsWidth("culling view in the smallest desktop frame");
          const box = await pages.frame.locator("#keep-right").boundingBox();
          check.ok(box && box.x + box.width <= 760 && box.y + box.height <= 700, "the step buttons stay in view at 760x700");
          await page.setViewportSize({ width: 1080, height: 720 });
        },
      });
      await pages.waitView("summary");
      check.ok((await pages.frame.locator("#stat-unfinished").innerText()) === "0", "the summary counts no unfinished group");
      checkDisk(check, folder, originals, ledger, "move", "after culling");

      const reopened = await reopenFirstGroup(pages, ledger, folder);
      check.ok(reopened !== null, "a group was reopened");
      await cullAll(pages, ledger, folder, { undoOnce: false });
      await pages.waitView("summary");
      await pages.shot("session-summary.png");
      checkDisk(check, folder, originals, ledger, "move", "after the reopened group was culled again");
      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");

      // Opened on its own, without the shell: the engine's folder dialog is
      // asked instead, and its refusal is shown by its text.
      const alone = await browser.context.newPage();
      await alone.goto(`${backend.url}?token=${backend.token}`);
      await alone.locator('#app[data-view="cull"], #app[data-view="summary"]').waitFor();
      await alone.locator('[data-nav="start"]').click();
      await alone.locator("#pick-folder").click();
      await alone.locator("#errors .error-text").first().waitFor();
      check.ok((await alone.locator("#errors").innerText()).includes("当前运行环境不支持系统选择对话框"),
        "without the shell, the engine's folder dialog answer is shown");
      // Without the token every call is refused, and the page says why.
      const tokenless = await browser.context.newPage();
      await tokenless.goto(backend.url);
      await tokenless.locator("#errors .error-text").nth(1).waitFor();
      const said = await tokenless.locator("#errors").innerText();
      check.ok(said.includes("没有访问令牌") && said.includes("forbidden token"), `a page without the token says so (${said})`);
    });
  } finally {
    cleanUp();
  }
}

async function runFull(opts, check) {
  const [work, cleanUp] = workFolder("full");
  const folder = path.join(work, "shoot");
  // Three bursts, two single shots, one blurred frame in a burst, a RAW file
  // no decoder here can read beside the camera's JPEG of it, and a file that
  // only looks like a photo.
  const plan = {
    "IMG_0001.jpg": ["A", {}],
    "IMG_0002.jpg": ["A", { roll: "+5+3" }],
    "IMG_0003.jpg": ["A", { modulate: "104" }],
    "IMG_0004.jpg": ["A", { blur: "0x8" }],
    "IMG_0010.jpg": ["B", {}],
    "IMG_0011.jpg": ["B", { roll: "+4+0" }],
    "IMG_0020.jpg": ["C", {}],
    "IMG_0021.jpg": ["C", { roll: "+3+3" }],
    "IMG_0022.jpg": ["C", { modulate: "96" }],
    "IMG_0030.jpg": ["D", {}],
    "IMG_0040.jpg": ["E", {}],
    "IMG_0050.JPG": ["D", { modulate: "120", roll: "+40+20" }],
  };
  makeShots(folder, plan);
  fs.writeFileSync(path.join(folder, "IMG_0050.NEF"), "not a raw file a decoder here can read");
  fs.writeFileSync(path.join(folder, "broken.jpg"), "not a photo");
  const photos = Object.keys(plan).length; // the RAW and its JPEG are one photo
  const originals = new Map(
    [...Object.keys(plan), "IMG_0050.NEF"].map((n) => [n, sha(path.join(folder, n))]),
  );
  const raw = path.join(folder, "IMG_0050.NEF");

  try {
    return await withPages(
      opts,
      check,
      { manifest: { version: "9.9.9", url: "https://example.invalid/vorpix/download" } },
      async ({ pages, backend, api }) => {
        const page = pages.page;
        await pages.waitView("start");

        // The update notice opens its link through the shell.
        const update = pages.frame.locator("#update-note");
        await update.locator("button").waitFor();
        check.ok((await update.innerText()).includes("9.9.9"), "the update notice names the new version");
        await update.locator("button").click();
        await page.waitForFunction(() => window.__bridge.opened.length === 1);
        check.equal(await page.evaluate(() => window.__bridge.opened), ["https://example.invalid/vorpix/download"],
          "the update link is opened through the shell");

        // Errors of the engine are shown by their own text.
        await pages.frame.locator("#folder-input").fill(path.join(work, "missing"));
        await pages.acting("/api/start", () => pages.frame.locator("#start-button").click());
        check.ok((await pages.errors()).includes("照片文件夹不存在"), "a refused start shows the engine's text");
        await pages.clearErrors();

        // The folder comes from the shell's dialog; the preview counts it.
        await page.evaluate((f) => (window.__bridge.pickAnswer = f), folder);
        await pages.acting("/api/peek_folder", () => pages.frame.locator("#pick-folder").click());
        check.equal(await pages.frame.locator("#folder-input").inputValue(), folder, "the chosen folder fills the field");
        await pages.frame.locator("#peek-box:not(.looking)").waitFor();
        const peekText = await pages.frame.locator("#peek-box").innerText();
        check.ok(peekText.includes(`${photos + 1} 张照片`), `the folder preview counts the photos (${peekText})`);
        await pages.frame.locator("#mode-copy").check();
        await pages.shot("flow-start.png");
        await page.setViewportSize({ width: 760, height: 700 });
        await pages.fitsWidth("start page in the smallest desktop frame");
        await pages.shot("flow-start-narrow.png");
        await page.setViewportSize({ width: 1080, height: 720 });

        // A reload of the frame gets the folder again from the shell.
        await pages.frame.locator("#folder-input").fill("");
        await page.evaluate(() => (document.getElementById("frame").src = document.getElementById("frame").src));
        await pages.waitView("start");
        await pages.appFrame().waitForFunction((f) => document.querySelector("#folder-input")?.value === f, folder);
        check.ok(true, "the shell's set-folder fills the field after a reload");

        // A double click starts one job, and the page does not report the
        // second click as a refused start.
        const starts = pages.countRequests("/api/start");
        await pages.frame.locator("#start-button").dblclick();
        await pages.waitView("progress");
        const job = await jobEnd(api, page);
        check.equal(starts(), 1, "a double click on the start button sends one start");
        check.equal(await pages.errors(), "", "a double click shows no refusal");
        check.equal([job.status, job.error], ["done", null], "the analysis job finished");
        await pages.frame.locator('#app[data-view="prescreen"], #app[data-view="cull"]').waitFor();

        const ledger = new Ledger();
        if ((await pages.view()) === "prescreen") {
          await pages.idle();
          const names = await pages.frame.locator(".reject-card .name").allInnerTexts();
          check.ok(names.includes("IMG_0004.jpg"), `the blurred frame is among the pre-screen rejects (${names.join(", ")})`);
          check.ok(!names.includes("IMG_0001.jpg"), "a sharp frame of the same burst is not rejected");

          // A regroup before the review builds the groups anew, without the
          // pre-screen's marks: the review then lists nothing.
          await pages.frame.locator('[data-nav="summary"]').click();
          await pages.waitView("summary");
          await pages.frame.locator("#regroup-near").fill("12");
          await pages.frame.locator("#regroup-button").click();
          await pages.acting("/api/regroup", () => pages.frame.locator("#regroup-confirm").click());
          check.ok((await pages.frame.locator("#summary-notice").innerText()).includes("已按新设置重新分组"), "a regroup is confirmed");
          check.equal((await api("/api/status")).body.threshold_near, 12, "the regroup's setting is kept by the session");
          check.equal(await pages.frame.locator("#stat-prescreen").innerText(), "0",
            "after a regroup the summary counts no photo as held by the pre-screen");
          await pages.frame.locator('[data-nav="prescreen"]').click();
          await pages.waitView("prescreen");
          check.equal(await pages.frame.locator(".reject-card").count(), 0, "after a regroup the review lists no reject");
          await pages.acting("/api/confirm_prescreen", () => pages.frame.locator("#confirm-prescreen").click());
          await pages.waitView("cull");
        }
        const steps = await cullAll(pages, ledger, folder, {
          undoOnce: true,
          onFirstPair: async () => {
            await pages.shot("flow-cull.png");
            // The full-size photo on demand, and back.
            await pages.frame.locator(".cull-head .head-facts").click();
            await page.keyboard.press("f");
            await pages.appFrame().waitForFunction(() => {
              const img = document.querySelector("#viewer:not([hidden]) img");
              return img && img.complete && img.naturalWidth === 640;
            });
            check.ok((await pages.frame.locator("#viewer .viewer-note").innerText()).includes("原图 640×480"), "the original photo is shown full size");
            await page.keyboard.press("Escape");
            await pages.frame.locator("#viewer").waitFor({ state: "hidden" });
          },
        });
        check.ok(steps >= 3, `the groups were culled step by step (${steps} steps)`);
        await pages.waitView("summary");
        // The RAW file is shown by its JPEG wherever it appears.
        const rawCard = pages.frame.locator(`figure[data-path="${raw}"] img`).first();
        await rawCard.scrollIntoViewIfNeeded();
        await pages.appFrame().waitForFunction(
          (p) => document.querySelector(`figure[data-path="${p}"] img`)?.dataset.shown?.endsWith("IMG_0050.JPG"),
          raw,
        );
        check.ok(true, "the unreadable RAW file is shown by its same-stem JPEG in the summary");
        await pages.shot("flow-summary.png");
        await page.setViewportSize({ width: 760, height: 700 });
        await pages.fitsWidth("summary in the smallest desktop frame");
        await pages.shot("flow-summary-narrow.png");
        await page.setViewportSize({ width: 1080, height: 720 });
        // The finished job's record: one result per photo, with what a
        // photographer can use of it and nothing of the analysis' internals.
        await pages.frame.locator('[data-nav="progress"]').click();
        await pages.waitView("progress");
        await pages.frame.locator("#job-events .event").first().waitFor();
        check.equal(await pages.frame.locator("#job-events .event").count(), photos + 1,
          "the progress view lists a result for every photo");
        check.equal(await pages.frame.locator("#job-status").innerText(), "已完成", "the progress view says the job is done");
        check.ok((await pages.frame.locator("#job-events .event.verdict-skip").innerText()).includes("broken.jpg"),
          "the undecodable file is listed as skipped");
        await pages.appFrame().waitForFunction(() => document.querySelector("#job-events .event.verdict-pass .event-facts")?.textContent.includes("质量分"));
        const listed = await pages.frame.locator("#job-events").innerText();
        check.ok(!/\b(hash|HSV|ORB|LLM)\b/.test(listed), "the results carry no analysis internals");
        await pages.shot("flow-progress.png");
        await pages.frame.locator('[data-nav="summary"]').click();
        await pages.waitView("summary");
        const skipped = await pages.frame.locator("#skipped-list").innerText();
        check.ok(skipped.includes("broken.jpg"), "the summary lists the photo the analysis left out");
        checkDisk(check, folder, originals, ledger, "copy", "after culling");

        // A regroup once every photo was sorted: the question says the
        // copies will go, the copies go, and culling the new groups sorts
        // every photo once again.
        await pages.frame.locator("#regroup-near").fill("6");
        await pages.frame.locator("#regroup-button").click();
        const question = await pages.frame.locator("#regroup-confirm-row").innerText();
        check.ok(question.includes("winners/losers 里复制出的副本会被删除"), `the regroup question says the copies will go (${question})`);
        await pages.acting("/api/regroup", () => pages.frame.locator("#regroup-confirm").click());
        check.equal(await pages.errors(), "", "a regroup after sorting is not refused");
        const regrouped = await pages.frame.locator("#summary-notice").innerText();
        check.ok(regrouped.includes("已按新设置重新分组") && regrouped.includes("副本都已删除"),
          `the summary says the copies are gone (${regrouped})`);
        checkAllBack(check, folder, originals, "after the regroup");
        ledger.regrouped();
        await pages.frame.locator('[data-nav="cull"]').click();
        await pages.waitView("cull");
        await cullAll(pages, ledger, folder, { undoOnce: false });
        await pages.waitView("summary");
        checkDisk(check, folder, originals, ledger, "copy", "after the regrouped groups were culled");

        await reopenFirstGroup(pages, ledger, folder);
        await cullAll(pages, ledger, folder, { undoOnce: false });
        await pages.waitView("summary");
        checkDisk(check, folder, originals, ledger, "copy", "after the reopened group was culled again");
        check.equal(pages.pageErrors, [], "no script errors");
        check.equal(await pages.errors(), "", "no error was shown");
        return 0;
      },
    );
  } finally {
    cleanUp();
  }
}

runTest((opts, check) => (opts.mode === "session" ? runSession(opts, check) : runFull(opts, check)));
