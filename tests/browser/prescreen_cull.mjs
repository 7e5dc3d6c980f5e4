// A pre-screened analysis by the real job, culled before the review is
// confirmed, then confirmed, then regrouped, as a photographer may take it:
// the culling says that nothing is copied before the confirmation, its end
// and the summary make the confirmation the way on and the summary's note
// holds in that state; the confirmation copies; the regroup question says
// that a photo standing alone in a new group is kept without a comparison,
// and the summary then counts the former rejects it kept so.

import fs from "node:fs";
import path from "node:path";

import { filesIn, jobEnd, makeShots, runTest, WAIT_MS, withPages, workFolder } from "./harness.mjs";

// Decides every group on show by clicks (the left photo of a pair, a photo
// shown alone kept) until the pages move on to the summary.
async function cullAll(pages) {
  const f = pages.frame;
  for (let guard = 0; guard < 40; guard += 1) {
    if ((await pages.view()) === "summary") return;
    const now = await pages.cullState();
    if (now.done === "1") throw new Error("the culling ended without opening the summary");
    await f.locator(".pane img.photo").first().waitFor();
    const id = now.right ? "keep-left" : "keep-single";
    await pages.acting("/api/choose", () => f.locator(`#${id}`).click());
  }
  throw new Error("the culling did not end within 40 steps");
}

async function shots(pages, name, locator) {
  for (const width of [1280, 740]) {
    await pages.page.setViewportSize({ width, height: 800 });
    if (locator) await locator.scrollIntoViewIfNeeded();
    await pages.fitsWidth(`${name} at ${width} px`);
    await pages.shot(`${name}-${width}.png`);
  }
  await pages.page.setViewportSize({ width: 1280, height: 800 });
}

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("prescreen-cull");
  const folder = path.join(work, "shoot");
  // Two bursts with a blurred frame each, a single shot, and a blurred shot
  // of a scene of its own, which stands alone in every grouping.
  makeShots(folder, {
    "IMG_0001.jpg": ["A", {}],
    "IMG_0002.jpg": ["A", { roll: "+5+3" }],
    "IMG_0003.jpg": ["A", { blur: "0x8" }],
    "IMG_0010.jpg": ["B", {}],
    "IMG_0011.jpg": ["B", { roll: "+4+0" }],
    "IMG_0012.jpg": ["B", { blur: "0x8" }],
    "IMG_0030.jpg": ["D", {}],
    "IMG_0040.jpg": ["E", { blur: "0x8" }],
  });
  const winnersDir = path.join(folder, "winners");
  const losersDir = path.join(folder, "losers");

  try {
    await withPages(opts, check, {}, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.page.setViewportSize({ width: 1280, height: 800 });
      await pages.waitView("start");
      await f.locator("#mode-copy").check();
      await pages.startRun(folder, { prescreen: true });
      const job = await jobEnd(api, pages.page);
      check.equal([job.status, job.error], ["done", null], "the analysis finished");
      await pages.waitView("prescreen");
      const rejects = (await api("/api/auto_rejected")).body.items.map((i) => i.path);
      check.ok(["IMG_0003.jpg", "IMG_0012.jpg", "IMG_0040.jpg"].every((n) => rejects.includes(path.join(folder, n))),
        `the blurred frames are the pre-screen's rejects (${rejects.map((p) => path.basename(p)).join(", ")})`);

      // From the review to the summary and on to the culling, unconfirmed.
      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      await pages.acting("/api/group", () => f.locator("#view-summary button", { hasText: "继续挑选" }).click());
      await pages.waitView("cull");
      await f.locator(".pane img.photo").first().waitFor();
      const said = f.locator("#cull-unconfirmed");
      check.ok(await said.isVisible(), "the culling says the review is not confirmed");
      check.ok(((await said.isVisible()) ? await said.innerText() : "").includes("确认初筛之后，照片才会复制到 winners/losers"),
        "the culling says its decisions are copied once the pre-screen is confirmed");
      await shots(pages, "prescreen-cull-unconfirmed");
      await cullAll(pages);
      await pages.waitView("summary");

      // Every group decided, nothing copied: the summary says when it will
      // be, and the confirmation is its first action.
      check.equal(fs.existsSync(winnersDir) || fs.existsSync(losersDir), false, "nothing was copied before the confirmation");
      check.equal(await f.locator("#stat-unfinished").innerText(), "0", "every group is decided");
      const note = await f.locator("#summary-unapplied").innerText();
      check.ok(note.includes("确认初筛之后才会复制过去"), `the summary says the photos are copied once the pre-screen is confirmed (${note})`);
      check.ok(!note.includes("挑选进行到"), `the note promises nothing of a culling that is over (${note})`);
      const summaryFirst = await f.locator("#view-summary .row.spread .primary").allInnerTexts();
      check.ok(summaryFirst.length === 1 && summaryFirst[0].startsWith("确认初筛"), `the summary's action is the confirmation (${summaryFirst})`);
      await shots(pages, "prescreen-summary-unconfirmed", f.locator("#summary-unapplied"));

      // The culling's end says the same and leads to the confirmation.
      await f.locator('[data-nav="cull"]').click();
      await pages.waitView("cull");
      const end = f.locator("#cull-done");
      await end.waitFor();
      check.ok((await end.innerText()).includes("确认初筛之后才会复制"), "the culling's end says nothing is copied before the confirmation");
      const offered = await end.locator("button.primary").innerText();
      check.equal(offered, "确认初筛", "the culling's end offers the confirmation");
      await shots(pages, "prescreen-cull-end-unconfirmed");
      // Clicked twice at a person's pace, it opens the review and the second
      // click lands on nothing that restores a photo or confirms.
      const pendingBefore = (await api("/api/status")).body.prescreen_pending_count;
      if (offered === "确认初筛") await pages.doubleClick(end.locator("button.primary"));
      else await f.locator('[data-nav="prescreen"]').click();
      await pages.waitView("prescreen");
      await pages.idle();
      const afterDouble = (await api("/api/status")).body;
      check.equal([afterDouble.prescreen_pending_count, afterDouble.prescreen_reviewed, fs.existsSync(winnersDir)],
        [pendingBefore, false, false], "a double click on the culling end's 确认初筛 only opens the review");
      await pages.acting("/api/confirm_prescreen", () => f.locator("#confirm-prescreen").click());
      await pages.waitView("cull");
      await pages.appFrame().waitForFunction(() => document.querySelector("#cull-done") !== null, null, { timeout: WAIT_MS });
      const kept = (await api("/api/winners")).body.winners.map((w) => path.basename(w.path)).sort();
      check.equal(filesIn(winnersDir), kept, "the confirmation copied every kept photo");
      check.ok(filesIn(losersDir).includes("IMG_0003.jpg"), "and the rejects into losers/");

      // A regroup that leaves rejects alone in their groups says so first,
      // and counts them after.
      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      const held = (await api("/api/status")).body.prescreen_pending_count;
      await f.locator("#regroup-near").fill("14");
      await f.locator("#regroup-button").click();
      const question = await f.locator("#regroup-confirm-row").innerText();
      check.ok(question.includes(`初筛淘汰的 ${held} 张照片`) && question.includes("单独成一组的不经挑选直接入选，也会复制到 winners"),
        `the regroup question says a photo alone in its group is kept without a comparison (${question})`);
      await shots(pages, "prescreen-regroup-question", f.locator("#regroup-confirm-row"));
      await pages.acting("/api/regroup", () => f.locator("#regroup-confirm").click());
      const groups = new Map((await api("/api/winners")).body.winners.map((w) => [w.path, w.group_size]));
      const alone = rejects.filter((p) => groups.get(p) === 1).length;
      check.ok(alone >= 1, `the regroup leaves a former reject alone in a group (${alone})`);
      const told = await f.locator("#summary-notice").innerText();
      const want =
        alone === held ? `初筛淘汰的 ${held} 张照片已回到各组，都单独成一组，已不经挑选直接入选` : `其中 ${alone} 张单独成一组，已不经挑选直接入选`;
      check.ok(told.includes(want), `the summary counts the former rejects kept alone (${told})`);
      await shots(pages, "prescreen-regrouped", f.locator("#summary-notice"));
      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }
});
