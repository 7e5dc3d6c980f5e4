// Files that could not be sorted into winners/ and losers/: the page names
// each one (its name, the full path on hover, the system's reason) at once
// after the analysis sorted the single photos itself, after a culling step
// and after the pre-screen's confirmation; the summary counts and names them
// and offers to decide their group again; once the fault is gone that sorts
// them. A plain file named `winners` in the photo folder is the fault.
//
// Then, with the losers folder gone, the ways back out of a decision (reopen,
// restore, regroup) cannot bring its files back: each says so and names
// them rather than reading as done.
//
// Last, files locked with chattr +i: a photo that cannot be moved, and a
// copy an undo cannot delete, are named with their reason in Chinese and
// the system's text after it.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { ANALYSIS_WAIT_MS, filesIn, layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

// The files the notice names now: [{name, path, kind, reason, said}]: the
// reason as the page words it, and the engine's own text on hover.
async function noticed(pages) {
  const box = pages.frame.locator("#transfer-notice");
  if (await box.isHidden()) return [];
  return box.locator(".unsorted-file").evaluateAll((items) =>
    items.map((li) => ({
      name: li.querySelector(".unsorted-name").textContent,
      path: li.querySelector(".unsorted-name").title,
      kind: li.querySelector(".chip").textContent,
      reason: li.querySelector(".unsorted-reason").textContent,
      said: li.querySelector(".unsorted-reason").title,
    })),
  );
}

// The files the summary lists as not sorted, by path.
async function summaryUnsorted(pages) {
  return pages.frame
    .locator("#summary-unsorted .unsorted-name")
    .evaluateAll((names) => names.map((n) => [n.textContent, n.title]));
}

// The notes a photo's card in the winners or losers grid carries, with what
// each says on hover (empty: none).
async function cardNotes(pages, grid, file) {
  const card = pages.frame.locator(`#${grid} figure[data-path="${file}"]`);
  await card.waitFor();
  const notes = await card.locator(".photo-note").evaluateAll((els) => els.map((e) => `${e.textContent} (${e.title})`));
  return notes.join(" | ");
}

const byPath = (list) => list.map((f) => f.path).sort();

runTest(async (opts, check) => {
  await afterAnalysis(opts, check);
  await nothingToCull(opts, check);
  await afterReview(opts, check);
  await lockedFiles(opts, check);
});

// A real analysis with the pre-screen off: the single photos are sorted by
// the analysis itself, the bursts by the photographer. One single has an
// XMP sidecar, which stays beside its photo.
async function afterAnalysis(opts, check) {
  const [work, cleanUp] = workFolder("transfer-analysis");
  const folder = path.join(work, "shoot");
  makeShots(folder, {
    "IMG_0001.jpg": ["A", {}],
    "IMG_0002.jpg": ["A", { roll: "+5+3" }],
    "IMG_0010.jpg": ["B", {}],
    "IMG_0011.jpg": ["B", { roll: "+4+0" }],
    "IMG_0030.jpg": ["D", {}],
    "IMG_0040.jpg": ["E", {}],
  });
  fs.writeFileSync(path.join(folder, "IMG_0040.xmp"), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const blocker = path.join(folder, "winners");
  fs.writeFileSync(blocker, "a plain file where the winners folder would be made");
  const p = (name) => path.join(folder, name);
  // The reason in words, with the system's text after it; the engine's own
  // text is what the session keeps.
  const cannotMake = `无法创建文件夹 ${blocker}：`;
  const engineSaid = `cannot create folder '${blocker}': `;
  const withCause = (reason) => reason.startsWith(cannotMake) && /（[^（]*\(os error \d+\)）$/.test(reason);
  const sidecar = p("IMG_0040.xmp");

  try {
    await withPages(opts, check, {}, async ({ pages, api }) => {
      const f = pages.frame;
      const page = pages.page;
      await pages.waitView("start");
      await pages.startRun(folder, { prescreen: false });
      await pages.waitView("cull", ANALYSIS_WAIT_MS);

      // The singles the analysis could not sort are named as soon as the
      // culling view opens.
      const singles = [p("IMG_0030.jpg"), p("IMG_0040.jpg")];
      const first = await noticed(pages);
      check.equal(byPath(first), [...singles, sidecar].sort(),
        "after the analysis the notice names each single photo it could not sort, and the sidecar");
      const photos = first.filter((n) => n.path !== sidecar);
      check.ok(
        photos.length === 2 &&
          photos.every((n) => n.name === path.basename(n.path) && n.kind === "入选" && withCause(n.reason) && n.said.startsWith(engineSaid)),
        `each photo is named by its file name, its path on hover, as a winner, with the reason in words and the system's text after it (${JSON.stringify(photos)})`,
      );
      check.equal(
        first.filter((n) => n.path === sidecar).map((n) => [n.name, n.kind, n.reason, n.said]),
        [["IMG_0040.xmp", "入选照片的同名文件", "照片本身没能整理，同名文件留在它旁边", "photo not transferred"]],
        "the sidecar is named as the winner's companion, with the engine's reason",
      );
      check.ok(
        (await f.locator("#transfer-notice strong").allInnerTexts()).join("").includes("2 张照片和 1 个同名文件没能整理到 winners/losers，仍在原处"),
        "the notice counts the photos and the companion not sorted",
      );
      check.equal(
        byPath((await api("/api/status")).body.unsorted),
        [...singles, sidecar].sort(),
        "the engine holds the same files as not sorted",
      );
      await pages.shot("transfer-after-analysis.png");
      await page.setViewportSize({ width: 740, height: 700 });
      await pages.fitsWidth("failure notice at 740 px");
      const stepButton = await f.locator("#keep-left").boundingBox();
      check.ok(stepButton && stepButton.y + stepButton.height <= 700, "at 740 px the step buttons stay in view under the notice");
      await pages.shot("transfer-after-analysis-narrow.png");
      await page.setViewportSize({ width: 1080, height: 720 });

      // A step that decides a burst: its winner cannot be sorted either. The
      // notice names this step's failure alone.
      const kept = [];
      let pair = await pages.cullState();
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      kept.push(pair.left);
      const afterStep = await noticed(pages);
      check.equal(byPath(afterStep), [pair.left], "after a step the notice names the winner that step could not sort");
      check.ok(withCause(afterStep[0]?.reason ?? ""), "with the reason the folder could not be made");
      check.ok(fs.existsSync(path.join(folder, "losers", path.basename(pair.right))), "the step's loser was sorted");
      await pages.shot("transfer-after-step.png");
      await f.locator("#transfer-notice .error-close").click();
      check.ok(await f.locator("#transfer-notice").isHidden(), "the notice goes when it is closed");

      pair = await pages.cullState();
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      kept.push(pair.left);
      await pages.waitView("summary");
      check.equal(byPath(await noticed(pages)), [pair.left], "the last step's failure is still named in the summary");

      // The summary: how many, which, why, and the way to try again.
      const unsorted = [...singles, ...kept].sort();
      check.equal(
        await f.locator("#stat-unsorted").locator("xpath=..").innerText(),
        "4\n未整理\n及 1 个同名文件",
        "the summary counts the photos and the companion not sorted",
      );
      const listed = await summaryUnsorted(pages);
      check.equal(listed.map(([, title]) => title).sort(), [...unsorted, sidecar].sort(), "the summary names every file not sorted");
      check.ok(listed.length > 0 && listed.every(([name, title]) => name === path.basename(title)), "each by its name, its path on hover");
      check.ok(
        (await f.locator("#summary-unsorted").innerText()).includes("4 张照片和 1 个同名文件没有整理到 winners/losers，仍在原处"),
        "the summary says they are still in place",
      );
      for (const file of unsorted) {
        check.ok(
          (await cardNotes(pages, "winner-grid", file)).includes(`未整理，仍在原处 (未整理，仍在原处，不在 winners 里：${cannotMake}`),
          `the winner card of ${path.basename(file)} says it is not in winners`,
        );
      }
      const loserCards = await f.locator("#loser-grid figure").evaluateAll((els) => els.map((e) => e.dataset.path));
      check.equal(loserCards.length, 2, "both losers are listed");
      for (const file of loserCards) check.equal(await cardNotes(pages, "loser-grid", file), "", `the sorted loser ${path.basename(file)} carries no note`);
      await f.locator("#summary-unsorted").scrollIntoViewIfNeeded();
      await pages.shot("transfer-summary.png");
      await page.setViewportSize({ width: 740, height: 700 });
      await pages.fitsWidth("summary with photos not sorted at 740 px");
      await pages.shot("transfer-summary-narrow.png");
      await page.setViewportSize({ width: 1080, height: 720 });

      // The fault is mended; deciding a single again sorts it.
      fs.rmSync(blocker);
      const retry = f.locator(`#summary-unsorted .unsorted-group:has(.unsorted-file[data-path="${p("IMG_0030.jpg")}"]) button.reopen`);
      await pages.acting("/api/reopen_group", () => retry.click());
      await pages.waitView("cull");
      check.equal((await pages.cullState()).left, p("IMG_0030.jpg"), "the way to try again opens the photo's group");
      check.ok(await f.locator("#transfer-notice").isHidden(), "taking that step clears the notice");
      await pages.acting("/api/choose", () => f.locator("#keep-single").click());
      await pages.waitView("summary");
      check.ok(await f.locator("#transfer-notice").isHidden(), "a step that sorts everything shows no notice");
      check.ok(filesIn(path.join(folder, "winners")).includes("IMG_0030.jpg"), "decided again, the photo is sorted into winners");
      check.equal(
        (await summaryUnsorted(pages)).map(([, title]) => title).sort(),
        [...unsorted, sidecar].filter((file) => file !== p("IMG_0030.jpg")).sort(),
        "the summary no longer names it",
      );
      check.equal(await cardNotes(pages, "winner-grid", p("IMG_0030.jpg")), "", "its winner card carries no note");
      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }
}

// A real analysis in move mode of single photos alone: the analysis decides
// and sorts every group, so there is nothing to cull; the failures are named
// all the same, and the summary lists them.
async function nothingToCull(opts, check) {
  const [work, cleanUp] = workFolder("transfer-singles");
  const folder = path.join(work, "shoot");
  makeShots(folder, { "DSC_0100.jpg": ["B", {}], "DSC_0200.jpg": ["E", {}] });
  fs.writeFileSync(path.join(folder, "winners"), "a plain file where the winners folder would be made");
  const photos = [path.join(folder, "DSC_0100.jpg"), path.join(folder, "DSC_0200.jpg")];

  try {
    await withPages(opts, check, {}, async ({ pages }) => {
      const f = pages.frame;
      await pages.waitView("start");
      await f.locator("#mode-move").check();
      await pages.startRun(folder, { prescreen: false });
      await pages.waitView("cull", ANALYSIS_WAIT_MS);
      await f.locator("#cull-done").waitFor();
      check.equal(byPath(await noticed(pages)), photos, "with nothing to cull, the notice names the photos the analysis could not sort");
      await pages.shot("transfer-nothing-to-cull.png");
      await f.locator("#cull-done button").click();
      await pages.waitView("summary");
      check.equal(
        (await summaryUnsorted(pages)).map(([, title]) => title).sort(),
        photos,
        "the summary names them too",
      );
      check.ok(photos.every((file) => fs.existsSync(file)), "they are still in the folder");
      check.equal(pages.pageErrors, [], "nothing to cull: no script errors");
    });
  } finally {
    cleanUp();
  }
}

// A session in move mode with a pre-screen reject: the confirmation sorts the
// single photo; a step the burst. Then the losers folder goes, so the burst's
// decision can no longer be taken back.
async function afterReview(opts, check) {
  const [work, cleanUp] = workFolder("transfer-review");
  const folder = path.join(work, "shoot");
  makeShots(folder, {
    "a1.jpg": ["A", { size: "320x240" }],
    "a2.jpg": ["A", { size: "320x240", roll: "+9+3" }],
    "a3.jpg": ["A", { size: "320x240", blur: "0x5" }],
    "c1.jpg": ["C", { size: "320x240" }],
  });
  const blocker = path.join(folder, "winners");
  fs.writeFileSync(blocker, "a plain file where the winners folder would be made");
  const layout = layoutFile(work, {
    folder,
    mode: "move",
    groups: [["a1.jpg", "a2.jpg", "a3.jpg"], ["c1.jpg"]],
    rejected: { "a3.jpg": "画面模糊" },
  });
  const p = (name) => path.join(folder, name);
  const inLosers = (name) => path.join(folder, "losers", name);

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("prescreen");
      await pages.acting("/api/confirm_prescreen", () => f.locator("#confirm-prescreen").click());
      await pages.waitView("cull");
      const confirmed = await noticed(pages);
      check.equal(byPath(confirmed), [p("c1.jpg")], "after the confirmation the notice names the single photo it could not sort");
      check.ok(confirmed[0]?.reason.startsWith(`无法创建文件夹 ${blocker}：`) && confirmed[0]?.reason.includes("(os error"),
        `with the reason in words and the system's text (${confirmed[0]?.reason})`);
      await pages.shot("transfer-after-review.png");

      const pair = await pages.cullState();
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      await pages.waitView("summary");
      check.equal(byPath(await noticed(pages)), [pair.left], "the step's failure replaces the confirmation's");
      check.equal(filesIn(path.join(folder, "losers")).sort(), [path.basename(pair.right), "a3.jpg"].sort(),
        "the losers were moved into losers");

      check.equal(
        (await summaryUnsorted(pages)).map(([, title]) => title).sort(),
        [p("c1.jpg"), pair.left].sort(),
        "the summary names the photos not sorted",
      );
      check.ok((await cardNotes(pages, "winner-grid", p("c1.jpg"))).includes("不在 winners 里"), "the unsorted single says so on its card");
      // A pre-screen reject moved into losers keeps its reason on its card.
      check.ok((await cardNotes(pages, "loser-grid", inLosers("a3.jpg"))).includes("初筛：画面模糊"),
        "the moved pre-screen reject's card keeps its pre-screen note");
      await f.locator("#winner-grid").scrollIntoViewIfNeeded();
      await pages.appFrame().waitForFunction(() =>
        [...document.querySelectorAll("#winner-grid img, #loser-grid img")].every((img) => img.dataset.shown));
      await pages.shot("transfer-review-summary.png");

      // The losers folder goes away (a drive unplugged, say) and a plain
      // file takes its name: the group's files cannot come back.
      const stuck = inLosers(path.basename(pair.right));
      fs.renameSync(path.join(folder, "losers"), path.join(work, "losers-away"));
      fs.writeFileSync(path.join(folder, "losers"), "a plain file where the losers folder was");
      const burstRetry = f.locator(`#winner-grid figure[data-path="${pair.left}"] button.reopen`);
      await pages.acting("/api/reopen_group", () => burstRetry.click());
      check.equal(await pages.view(), "summary", "a reopen that cannot bring the files back stays on the summary");
      let said = await pages.errors();
      check.ok(said.includes("没有重新打开这一组") && said.includes(stuck), `a failed reopen says so and names the file (${said})`);
      await pages.clearErrors();

      await f.locator('[data-nav="prescreen"]').click();
      await pages.waitView("prescreen");
      const reject = f.locator(".reject-card").filter({ hasText: "a3.jpg" });
      await pages.acting("/api/restore_rejected", () => reject.locator("button.restore").click());
      said = await pages.errors();
      check.ok(said.includes("没有恢复 a3.jpg") && said.includes(stuck), `a failed restore says so and names the file (${said})`);
      check.equal(await f.locator(".reject-card .name").allInnerTexts(), ["a3.jpg"], "the reject is still listed");
      await pages.clearErrors();

      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      await f.locator("#regroup-button").click();
      const question = await f.locator("#regroup-confirm-row").innerText();
      check.ok(
        question.includes("重新分组会丢弃所有分组里已做的挑选") && question.includes("已整理到 winners/losers 的照片会先移回原文件夹"),
        `the regroup question says the sorted photos come back to the folder (${question})`,
      );
      await pages.acting("/api/regroup", () => f.locator("#regroup-confirm").click());
      said = await pages.errors();
      check.ok(
        said.includes("有文件无法从 winners/losers 移回原处，没有重新分组") && said.includes(stuck),
        `a refused regroup shows the engine's reason and names the file (${said})`,
      );
      check.ok((await summaryUnsorted(pages)).some(([, title]) => title === pair.left),
        "nothing was regrouped: the burst keeps its decision");
      await pages.shot("transfer-regroup-refused.png");
      check.equal(pages.pageErrors, [], "no script errors");
    });
  } finally {
    cleanUp();
  }
}

// Sets or clears the immutable flag of `file`: answers why it could not be
// set, or "" (the flag takes CAP_LINUX_IMMUTABLE and a file system that
// keeps it).
function immutable(file, on) {
  try {
    execFileSync("chattr", [on ? "+i" : "-i", file], { stdio: ["ignore", "ignore", "pipe"] });
    return "";
  } catch (failure) {
    return String(failure.stderr || failure.message).trim();
  }
}

async function lockedFiles(opts, check) {
  const [work, cleanUp] = workFolder("transfer-locked");
  const folder = path.join(work, "shoot");
  makeShots(folder, {
    "a1.jpg": ["A", { size: "320x240" }],
    "a2.jpg": ["A", { size: "320x240", roll: "+9+3" }],
    "b1.jpg": ["B", { size: "320x240" }],
    "b2.jpg": ["B", { size: "320x240", roll: "+7+2" }],
    "c1.jpg": ["C", { size: "320x240" }],
    "c2.jpg": ["C", { size: "320x240", roll: "+7+2" }],
  });
  const locked = [];
  const lock = (file) => {
    const refused = immutable(file, true);
    if (refused === "") locked.push(file);
    return refused;
  };
  // Whatever ends the test, no file is left locked in the temporary folder.
  const unlockAll = () => {
    while (locked.length) immutable(locked.pop(), false);
  };
  process.on("exit", unlockAll);
  const inChinese = (reason) => /^[\u4e00-\u9fff]/.test(reason) && !reason.includes("the file is marked");
  try {
    const refused = lock(path.join(folder, "a1.jpg"));
    if (refused !== "") {
      console.log(`locked files: not tried, the immutable flag cannot be set here (${refused})`);
      return;
    }
    // Move mode: the kept photo a1 cannot leave the folder.
    const moving = layoutFile(work, { folder, mode: "move", groups: [["a1.jpg", "a2.jpg"]] });
    await withPages(opts, check, { backendArgs: ["--session", moving] }, async ({ pages }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      await f.locator(".pane img.photo").first().waitFor();
      check.equal((await pages.cullState()).left, path.join(folder, "a1.jpg"), "locked: the pair of the locked photo is shown first");
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      const [stayed] = await noticed(pages);
      check.ok(
        stayed?.path === path.join(folder, "a1.jpg") && inChinese(stayed.reason) && stayed.reason.endsWith("（Operation not permitted (os error 1)）") &&
          stayed.said.includes("Operation not permitted"),
        `a photo locked with chattr +i is named with its reason in Chinese, the system's text after it (${JSON.stringify(stayed)})`,
      );
      await pages.shot("transfer-locked-photo.png");
      check.equal(pages.pageErrors, [], "locked photo: no script errors");
    });
    // Copy mode, the other pairs: the copy an undo would delete is locked in losers/.
    const copying = layoutFile(work, { folder, mode: "copy", groups: [["b1.jpg", "b2.jpg"], ["c1.jpg", "c2.jpg"]] });
    await withPages(opts, check, { backendArgs: ["--session", copying] }, async ({ pages }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      await f.locator(".pane img.photo").first().waitFor();
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      const copy = path.join(folder, "losers", "b2.jpg");
      check.ok(fs.existsSync(copy), "locked: the decided pair was copied");
      lock(copy);
      await pages.acting("/api/undo", () => f.locator("#undo-button").click());
      const said = await pages.errors();
      const reason = said.slice(said.indexOf(copy) + copy.length);
      check.ok(
        said.includes("这一步没有撤销") && reason.startsWith("（文件被设为不可更改（chattr +i），不能移动或删除") && reason.includes("(os error 1)") && inChinese(reason.slice(1)),
        `an undo held back by a locked copy names it with its reason in Chinese (${said})`,
      );
      await pages.shot("transfer-locked-undo.png");
      check.equal(pages.pageErrors, [], "locked copy: no script errors");
    });
  } finally {
    unlockAll();
    cleanUp();
  }
}
