// The pre-screen review: moving through the grid by keyboard, restoring by
// space and all shown at once, confirming by Enter with word of the work
// under way, and a RAW reject shown by its same-stem JPEG.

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
        { timeout: 15000 },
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

      // Restore all shown: every photo still listed comes back.
      await pages.acting("/api/auto_rejected", () => f.locator("#restore-all").click());
      await pages.idle();
      check.equal((await api("/api/auto_rejected")).body.items, [], "restore all shown restores every listed photo");
      check.equal((await api("/api/status")).body.prescreen_pending_count, 0, "no reject is left pending");
      check.ok((await f.locator("#reject-grid").innerText()).includes("没有淘汰"), "the grid says nothing is left");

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
