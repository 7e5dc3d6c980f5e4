// The culling view: the caption gives the photo's own size, the full-size
// viewer zooms to 100 % and pans (both photos of a pair together), and a
// step that takes a while says so.

import path from "node:path";

import { layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

// The x and y of the translate() an image is placed by.
function offsetOf(style) {
  const m = /translate\(([-\d.]+)px,\s*([-\d.]+)px\)/.exec(style ?? "");
  return m ? [Number(m[1]), Number(m[2])] : null;
}

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("cull");
  const folder = path.join(work, "shoot");
  makeShots(folder, {
    "p1.jpg": ["A", { size: "1600x1200" }],
    "p2.jpg": ["A", { size: "1600x1200", roll: "+12+6" }],
    "p3.jpg": ["B", { size: "320x240" }],
  });
  const layout = layoutFile(work, {
    folder,
    groups: [["p1.jpg", "p2.jpg", "p3.jpg"]],
    // The display data carries the size the measures worked on; the
    // analysis record the photo's own.
    meta: {
      "p1.jpg": { quality_score: 80, width: 2048, height: 1365 },
      "p2.jpg": { quality_score: 70, width: 2048, height: 1536 },
    },
    records: { "p1.jpg": { width: 6000, height: 4000 } },
  });

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, backend }) => {
      const f = pages.frame;
      const page = pages.page;
      await pages.waitView("cull");
      await f.locator(".pane-left img.photo:not(.loading)").waitFor();

      // The caption: the stored size from the record, never the working size.
      const left = f.locator(".pane-left .meta");
      await left.filter({ hasText: "6000×4000" }).waitFor({ timeout: 15000 });
      check.ok(!(await left.innerText()).includes("2048×1365"), "the left caption shows the stored size, not the analysed one");
      check.ok(!(await f.locator(".pane-right .meta").innerText()).includes("2048×1536"),
        "a photo without a record shows no working size as its size");
      await pages.shot("cull.png");

      // The pair at full size: both photos fit, then 100 %, then moved together.
      await f.locator(".cull-head .head-facts").click();
      await page.keyboard.press("c");
      const panes = f.locator("#viewer .viewer-pane");
      await f.locator("#viewer .viewer-pane:not(.loading)").nth(1).waitFor();
      check.equal(await panes.count(), 2, "the pair viewer shows both photos");
      const placed = () =>
        panes.evaluateAll((els) =>
          els.map((e) => {
            const img = e.querySelector("img");
            return { width: parseFloat(img.style.width), transform: img.style.transform };
          }),
        );
      let now = await placed();
      check.ok(now.every((p) => p.width < 1600), `fitted photos are shown smaller than their pixels (${now.map((p) => p.width)})`);
      await page.keyboard.press(" ");
      await f.locator('#viewer[data-zoom="actual"]').waitFor();
      now = await placed();
      check.equal(now.map((p) => p.width), [1600, 1600], "space shows both photos at 100 %");
      const start = now.map((p) => offsetOf(p.transform));
      check.equal(start[0], start[1], "both photos show the same place");

      const box = await panes.first().boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 - 150, box.y + box.height / 2 - 80, { steps: 5 });
      await page.mouse.up();
      const dragged = (await placed()).map((p) => offsetOf(p.transform));
      check.equal(
        dragged.map(([x, y], i) => [Math.round(x - start[i][0]), Math.round(y - start[i][1])]),
        [[-150, -80], [-150, -80]],
        "dragging one photo moves both by the same amount",
      );
      await page.keyboard.press("ArrowLeft");
      const panned = (await placed()).map((p) => offsetOf(p.transform));
      check.ok(panned[0][0] > dragged[0][0] && panned[0][0] === panned[1][0], "an arrow key moves both photos together");
      await pages.shot("viewer-pair-100.png");

      // The wheel: out to fit, in to 100 % at the point under the pointer.
      const at = { x: box.x + box.width / 2 + 60, y: box.y + box.height / 2 - 40 };
      await page.mouse.move(at.x, at.y);
      await page.mouse.wheel(0, 200);
      await f.locator('#viewer[data-zoom="fit"]').waitFor();
      const fit = await placed();
      const [fx, fy] = offsetOf(fit[0].transform);
      const scale = fit[0].width / 1600;
      const under = [(at.x - box.x - fx) / scale, (at.y - box.y - fy) / scale];
      await page.mouse.wheel(0, -200);
      await f.locator('#viewer[data-zoom="actual"]').waitFor();
      const [ax, ay] = offsetOf((await placed())[0].transform);
      const still = [at.x - box.x - ax, at.y - box.y - ay];
      check.ok(
        Math.abs(still[0] - under[0]) <= 2 && Math.abs(still[1] - under[1]) <= 2,
        `zooming in keeps the photo point under the pointer (${under.map(Math.round)} -> ${still.map(Math.round)})`,
      );
      await page.keyboard.press("Escape");
      await f.locator("#viewer").waitFor({ state: "hidden" });

      // One photo: the same toggle.
      await page.keyboard.press("f");
      await f.locator("#viewer .viewer-pane:not(.loading)").waitFor();
      check.equal(await panes.count(), 1, "F shows the left photo alone");
      await page.keyboard.press(" ");
      check.equal((await placed()).map((p) => p.width), [1600], "space shows it at 100 %");
      await page.keyboard.press(" ");
      await f.locator('#viewer[data-zoom="fit"]').waitFor();
      await page.keyboard.press("Escape");
      // The arrow key below must reach the culling view, not the closing viewer.
      await f.locator("#viewer").waitFor({ state: "hidden" });

      // A step the engine takes a while over says that it is at work. The
      // server's state is held, so the step waits for it in the engine.
      await backend.holdState();
      await page.keyboard.press("ArrowLeft");
      await f.locator("#activity:not([hidden])").waitFor();
      check.ok((await f.locator("#activity").innerText()).includes("正在处理"), "a slow step says it is under way");
      backend.releaseState();
      await pages.idle();
      check.ok(await f.locator("#activity").isHidden(), "the word goes when the step is done");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }
});
