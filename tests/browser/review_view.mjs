// The pre-screen review: moving through the grid by keyboard, a reject
// looked at in the full-size viewer (by double click and by F on the tile
// in focus, fitted and at 100 %) and restored from there, photos of one name
// in different sub-folders told apart, restoring by space and all shown at
// once, the review left with nothing to review, confirming by Enter with
// word of the work under way, and a RAW reject shown by its same-stem JPEG.

import fs from "node:fs";
import path from "node:path";

import { layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("review");
  const folder = path.join(work, "shoot");
  const small = { size: "320x240" };
  const scenes = { a: "A", b: "B", c: "C", d: "D", e: "E", f: "A", g: "B", r: "C" };
  const groups = [
    ["a1.jpg", "a2.jpg", "a3.jpg"],
    ["b1.jpg", "b2.jpg", "b3.jpg"],
    ["c1.jpg"],
    ["d1.jpg", "d2.jpg"],
    ["e1.jpg", "e2.jpg", "r1.nef"],
    ["f1.jpg", "f2.jpg"],
    ["g1.jpg", "g2.jpg"],
  ];
  const plan = {};
  for (const name of groups.flat().concat("r1.jpg")) {
    if (!name.endsWith(".nef")) plan[name] = [scenes[name[0]], { ...small, roll: `+${name.charCodeAt(1) * 3}+0` }];
  }
  makeShots(folder, plan);
  // Two photos of one name, one of them in a sub-folder, both flagged.
  makeShots(folder, { "IMG_0002.JPG": ["D", { size: "1600x1200" }] });
  makeShots(path.join(folder, "b"), { "IMG_0002.JPG": ["E", { size: "1600x1200" }] });
  groups.push(["IMG_0002.JPG"], ["b/IMG_0002.JPG"]);
  // A RAW file no decoder here can read; the camera's JPEG of it lies beside it.
  fs.writeFileSync(path.join(folder, "r1.nef"), "not a raw file a decoder here can read");
  const rejected = {
    "a3.jpg": "画面模糊",
    "b2.jpg": "严重过曝",
    "b3.jpg": "画面模糊",
    "c1.jpg": "严重欠曝",
    "d2.jpg": "画面模糊",
    "r1.nef": "画面模糊",
    "f1.jpg": "对比度过低",
    "g1.jpg": "画面模糊",
    "IMG_0002.JPG": "主体失焦",
    "b/IMG_0002.JPG": "主体失焦",
  };
  const layout = layoutFile(work, { folder, groups, rejected, companions: { "r1.nef": ["r1.jpg"] } });

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("prescreen");
      await f.locator(".reject-card").first().waitFor();
      const cardPaths = () => f.locator(".reject-card").evaluateAll((els) => els.map((e) => e.dataset.path));
      const active = () => pages.appFrame().evaluate(() => Number(document.activeElement?.dataset.index ?? -1));
      const columns = await f
        .locator(".reject-card")
        .evaluateAll((els) => els.filter((e) => e.offsetTop === els[0].offsetTop).length);
      check.ok(columns > 1 && columns < 8, `the grid has more than one row (${columns} columns)`);

      // The RAW reject shows its JPEG rather than the engine's "cannot read" picture.
      const raw = path.join(folder, "r1.nef");
      await pages.appFrame().waitForFunction(
        (p) => document.querySelector(`.reject-card[data-path="${p}"] img`)?.dataset.shown?.endsWith("r1.jpg"),
        raw,
      );
      check.ok(true, "a RAW reject is shown by its same-stem JPEG");

      // The arrows move the focus through the grid, row by row.
      await f.locator(".view-prescreen h2").click();
      const moves = [
        ["ArrowRight", 1],
        ["ArrowDown", 1 + columns],
        ["ArrowLeft", columns],
        ["ArrowUp", 0],
        ["ArrowLeft", 0],
      ];
      for (const [key, want] of moves) {
        await pages.page.keyboard.press(key);
        check.equal(await active(), want, `${key} moves the focus to photo ${want}`);
      }
      await pages.page.keyboard.press("ArrowRight");
      await pages.shot("review-grid.png");

      // Space restores the photo in focus; the focus stays in its place.
      const before = await cardPaths();
      const restored = pages.page.waitForRequest((r) => new URL(r.url()).pathname === "/api/restore_rejected");
      await pages.acting("/api/auto_rejected", () => pages.page.keyboard.press(" "));
      check.equal(JSON.parse((await restored).postData()).path, before[1], "space restores the photo in focus");
      check.equal(await cardPaths(), before.filter((_, i) => i !== 1), "the restored photo leaves the grid");
      check.equal(await active(), 1, "the focus stays at the same place in the grid");

      // Two photos of one name are told apart by their sub-folder.
      const top = path.join(folder, "IMG_0002.JPG");
      const sub = path.join(folder, "b", "IMG_0002.JPG");
      const nameOf = (p) => f.locator(`.reject-card[data-path="${p}"] .name`).textContent();
      check.equal([await nameOf(top), await nameOf(sub)], ["IMG_0002.JPG", "b/IMG_0002.JPG"],
        "a photo in a sub-folder is named with it, one in the folder by its name");
      const hint = await f.locator(".keys-hint").innerText();
      check.ok(hint.includes("F") && hint.includes("双击") && hint.includes("大图"), `the hint says how a photo is opened large (${hint})`);
      check.ok((await f.locator(`.reject-card[data-path="${sub}"]`).getAttribute("title")).includes("按 F"),
        "the tile's own hint names its key");

      // A double click opens the photo in the full-size viewer: fitted, then
      // at 100 % by space, with its place and verdict named; Escape closes
      // it and the keys work on the grid again.
      const subCard = f.locator(`.reject-card[data-path="${sub}"]`);
      await subCard.scrollIntoViewIfNeeded();
      await subCard.locator("img").dblclick();
      const pane = f.locator("#review-viewer .viewer-pane:not(.loading)");
      await pane.waitFor();
      const shownWidth = () => pane.locator("img").evaluate((img) => [img.naturalWidth, parseFloat(img.style.width)]);
      const [natural, fitted] = await shownWidth();
      check.ok(natural === 1600 && fitted < 1600, `the viewer fits the original photo (${natural} px shown ${fitted} px wide)`);
      const notes = await f.locator("#review-viewer .viewer-notes").innerText();
      check.ok(notes.includes("b/IMG_0002.JPG") && notes.includes("主体失焦") && notes.includes("原图"),
        `the viewer names the photo with its sub-folder and verdict (${notes})`);
      await pages.page.keyboard.press(" ");
      await f.locator('#review-viewer[data-zoom="actual"]').waitFor();
      check.equal((await shownWidth())[1], 1600, "space shows the photo at 100 %");
      check.equal(await cardPaths().then((p) => p.includes(sub)), true, "space in the viewer restores nothing");
      await pages.shot("review-viewer-100.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      const restoreBox = await f.locator("#review-viewer-restore").boundingBox();
      check.ok(restoreBox && restoreBox.x + restoreBox.width <= 740, "at 740 px the viewer's restore stays in view");
      await pages.shot("review-viewer-740.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));
      await pages.page.keyboard.press("Escape");
      await f.locator("#review-viewer").waitFor({ state: "hidden" });
      const subIndex = (await cardPaths()).indexOf(sub);
      check.equal(await active(), subIndex, "after the viewer the focus is on the photo looked at");

      // F opens the photo in focus; the viewer's restore restores it.
      await pages.page.keyboard.press("ArrowLeft");
      const leftOf = (await cardPaths())[subIndex - 1];
      await pages.page.keyboard.press("f");
      await pane.waitFor();
      check.ok(await f.locator("#review-viewer .viewer-notes").innerText().then((t) => t.includes(path.basename(leftOf))),
        "F opens the photo in focus");
      const restoredHere = pages.page.waitForRequest((r) => new URL(r.url()).pathname === "/api/restore_rejected");
      await pages.acting("/api/auto_rejected", () => f.locator("#review-viewer-restore").click());
      check.equal(JSON.parse((await restoredHere).postData()).path, leftOf, "the viewer's restore restores the photo it shows");
      check.ok(await f.locator("#review-viewer").isHidden(), "the viewer closes once the photo is restored");
      check.ok(!(await cardPaths()).includes(leftOf), "the photo restored from the viewer leaves the grid");

      // Restore all shown: every photo still listed comes back.
      await pages.acting("/api/auto_rejected", () => f.locator("#restore-all").click());
      await pages.idle();
      check.equal((await api("/api/auto_rejected")).body.items, [], "restore all shown restores every listed photo");
      check.equal((await api("/api/status")).body.prescreen_pending_count, 0, "no reject is left pending");
      // Nothing left to review: the view says so, not that the photos below
      // were judged defective, and the way on stays.
      check.ok((await f.locator("#reject-grid").innerText()).includes("没有需要复核的照片"), "the grid says nothing is left to review");
      const said = await f.locator("#view-prescreen").innerText();
      check.ok(!said.includes("下面的照片") && !said.includes("判为有缺陷") && !said.includes("0 张"),
        `nothing speaks of photos below or counts none (${JSON.stringify(said)})`);
      check.ok(await f.locator("#confirm-prescreen").isVisible(), "the way on is still offered");
      await pages.shot("review-nothing-left.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      await pages.shot("review-nothing-left-740.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));

      // Enter confirms; while the engine applies the decided groups the
      // page says what it is waiting for.
      const confirms = await pages.hold("/api/confirm_prescreen");
      await f.locator(".view-prescreen h2").click();
      await pages.page.keyboard.press("Enter");
      await confirms.arrived;
      await f.locator("#activity:not([hidden])").waitFor();
      check.ok((await f.locator("#activity").innerText()).includes("正在确认初筛"), "a slow confirmation says what it waits for");
      await pages.shot("review-confirming.png");
      await confirms.release();
      await pages.waitView("cull");
      check.ok(await f.locator("#activity").isHidden(), "the word of the work goes once it is done");
      check.equal(confirms.count(), 1, "Enter confirms once");
      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }
});
