// Clicks and keys at a person's pace while the pages change by themselves.
//
// The end of a job opens the pre-screen review under a pointer aimed at
// 取消分析, whose place its 确认初筛，开始挑选 takes: a click made 150 ms
// after the review appeared, a press held across the switch, and Enter
// pressed as it appears confirm nothing and copy nothing; a click made on
// the review once it is there confirms. (Chromium sends the click of a
// press held from one element to another to the elements' common
// ancestor, so there the held press confirms nothing in any case; the
// desktop window's web view sent it to the review's button.) Then culling:
// a double click on 保留左边 (100, 130 and 150 ms apart) decides one pair,
// a click on the new pair 280 ms after the first decides it, a held ←
// decides one pair however long it repeats, and a press of ← right after
// the new pair is shown decides it; in the review, a double click on a
// photo's 恢复 restores that photo only.
//
// The pages' own time of each change and press is read in the page: a
// click the machine could not make within its moment is tried again, and
// where the answer of a step came after the second click of a double click
// (so that the click met no new pair), the run says so.

import fs from "node:fs";
import path from "node:path";

import { layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

// How late after a view appeared a click still counts as one made before a
// person could see the view: well inside the moment the pages give it.
const SOON_MS = 400;

runTest(async (opts, check) => {
  await jobEndUnderThePointer(opts, check);
  await pairsAtAPersonsPace(opts, check);
});

// Records, in the framed page, each switch of views, each pair shown and
// each press, with the page's own clock.
async function watchFrame(pages) {
  await pages.appFrame().evaluate(() => {
    const seen = { views: [], pairs: [], grids: [], presses: [], keys: [] };
    window.__seen = seen;
    const app = document.getElementById("app");
    new MutationObserver(() => seen.views.push({ view: app.dataset.view, at: performance.now() })).observe(app, {
      attributes: true,
      attributeFilter: ["data-view"],
    });
    const cull = document.getElementById("view-cull");
    new MutationObserver(() => seen.pairs.push({ pair: `${cull.dataset.left}|${cull.dataset.right}`, at: performance.now() })).observe(
      cull,
      { attributes: true, attributeFilter: ["data-left", "data-right"] },
    );
    const grid = document.getElementById("reject-grid");
    new MutationObserver(() => seen.grids.push(performance.now())).observe(grid, { childList: true });
    window.addEventListener("pointerdown", (e) => seen.presses.push(e.timeStamp), true);
    // A key that goes down as a view appears may be kept from the page: its
    // release, which follows it, is recorded.
    window.addEventListener("keyup", (e) => seen.keys.push(e.timeStamp), true);
  });
}

const seen = (pages) => pages.appFrame().evaluate(() => window.__seen);

// Waits until the pages have switched to `view` after `from` switches; answers the page's time of it.
async function arrival(pages, view, from) {
  const handle = await pages.appFrame().waitForFunction(
    ([want, after]) => window.__seen.views.slice(after).find((v) => v.view === want)?.at,
    [view, from],
    { polling: "raf" },
  );
  return handle.jsonValue();
}

// Waits in the test until the page's clock reads `at`.
async function untilPageTime(pages, at) {
  const now = await pages.appFrame().evaluate(() => performance.now());
  if (at > now) await pages.page.waitForTimeout(at - now);
}

// Every request the pages send from now on, by route.
function requestLog(page) {
  const routes = [];
  page.on("request", (r) => {
    const route = new URL(r.url()).pathname;
    if (route.startsWith("/api/")) routes.push(route);
  });
  return { since: (n) => routes.slice(n), get length() { return routes.length; } };
}

// Lets the page run what a click or key set off, then waits until it has settled.
async function settle(pages) {
  await pages.appFrame().evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await pages.idle();
}

async function jobEndUnderThePointer(opts, check) {
  const [work, cleanUp] = workFolder("view-changes-job");
  const shoot = path.join(work, "shoot");
  makeShots(shoot, {
    "IMG_0001.jpg": ["A", {}],
    "IMG_0002.jpg": ["A", { roll: "+5+3" }],
    "IMG_0003.jpg": ["A", { blur: "0x8" }],
    "IMG_0010.jpg": ["B", {}],
  });
  const [winners, losers] = ["winners", "losers"].map((name) => path.join(shoot, name));
  // The reject stands alone, so that the confirmation sorts it at once.
  const session = {
    groups: [["IMG_0001.jpg", "IMG_0002.jpg"], ["IMG_0003.jpg"], ["IMG_0010.jpg"]],
    rejected: { "IMG_0003.jpg": "画面模糊" },
  };

  try {
    await withPages(opts, check, { backendArgs: ["--scripted-job"] }, async ({ pages, backend, api }) => {
      const f = pages.frame;
      const page = pages.page;
      await pages.waitView("start");
      await watchFrame(pages);
      const log = requestLog(page);
      let runs = 0;

      // A job in its grouping phase, shown with 取消分析: answers the middle of the button.
      const toGrouping = async () => {
        await pages.startRun(shoot, { prescreen: true, dropOpenSession: runs > 0 });
        runs += 1;
        backend.send({ job: "phase", status: "grouping", label: "正在组连拍…", done: 4, total: 4 });
        const cancel = f.locator("#cancel-job:not([disabled])");
        await cancel.waitFor();
        await pages.idle();
        const box = await cancel.boundingBox();
        return [box.x + box.width / 2, box.y + box.height / 2];
      };
      const untouched = async (what) => {
        const status = (await api("/api/status")).body;
        check.equal([status.prescreen_reviewed, fs.existsSync(winners), fs.existsSync(losers)], [false, false, false],
          `${what}: the pre-screen is not confirmed and nothing is copied`);
      };

      // Each way a hand meant for 取消分析 meets the review, at both widths.
      // `act(point, arrivedAt)` answers the page's time of the press or key.
      const ways = {
        "a click 150 ms after the review appeared": async ([x, y], from) => {
          backend.send({ job: "done", session });
          const at = await arrival(pages, "prescreen", from);
          await untilPageTime(pages, at + 150);
          await page.mouse.click(x, y, { delay: 60 });
          return [at, (await seen(pages)).presses.at(-1)];
        },
        "a press held 800 ms as the job ended": async ([x, y], from) => {
          await page.mouse.move(x, y);
          await page.mouse.down();
          const pressed = (await seen(pages)).presses.at(-1);
          backend.send({ job: "done", session });
          const at = await arrival(pages, "prescreen", from);
          await untilPageTime(pages, Math.max(pressed + 800, at + 150));
          await page.mouse.up();
          return [at, pressed];
        },
        "Enter pressed as the review appeared": async (point, from) => {
          backend.send({ job: "done", session });
          const at = await arrival(pages, "prescreen", from);
          await untilPageTime(pages, at + 100);
          await page.keyboard.press("Enter");
          return [at, (await seen(pages)).keys.at(-1)];
        },
      };
      for (const width of [1280, 740]) {
        await page.setViewportSize({ width, height: 800 });
        for (const [way, act] of Object.entries(ways)) {
          let told = false;
          for (let attempt = 0; attempt < 5 && !told; attempt += 1) {
            // A try whose click came too late may have confirmed, as it should.
            for (const dir of [winners, losers]) fs.rmSync(dir, { recursive: true, force: true });
            const point = await toGrouping();
            const from = (await seen(pages)).views.length;
            const before = log.length;
            const [arrived, pressed] = await act(point, from);
            await settle(pages);
            // A press made before the review appeared is one held across
            // the switch; one made later must come soon after it.
            if (way.startsWith("a press held") || pressed - arrived <= SOON_MS) {
              told = true;
              const under = await pages.appFrame().evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.id ?? "", point);
              console.log(`${width} px, ${way}: ${Math.round(pressed - arrived)} ms after the review appeared, over #${under}`);
              check.equal(log.since(before).filter((r) => r === "/api/confirm_prescreen"), [], `${width} px, ${way}: no confirmation is sent`);
              check.equal(await pages.view(), "prescreen", `${width} px, ${way}: the review stays`);
              await untouched(`${width} px, ${way}`);
            }
          }
          check.ok(told, `${width} px, ${way}: made soon enough after the review appeared in one of 5 tries`);
        }
      }

      // A click made on the review once it is there confirms it.
      if ((await pages.view()) !== "prescreen") await f.locator('[data-nav="prescreen"]').click();
      await pages.waitView("prescreen");
      await pages.acting("/api/confirm_prescreen", async () => {
        const box = await f.locator("#confirm-prescreen").boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { delay: 80 });
      });
      await pages.waitView("cull");
      check.equal([fs.existsSync(path.join(losers, "IMG_0003.jpg")), fs.existsSync(path.join(winners, "IMG_0010.jpg"))], [true, true],
        "a click made on the review confirms it and copies the reject and the single");

      check.equal(pages.pageErrors, [], "the job's end: no script errors");
      check.equal(await pages.errors(), "", "the job's end: no error was shown");
    });
  } finally {
    cleanUp();
  }
}

async function pairsAtAPersonsPace(opts, check) {
  const [work, cleanUp] = workFolder("view-changes-pairs");
  const folder = path.join(work, "shoot");
  const burst = Array.from({ length: 24 }, (_, i) => `IMG_${String(i + 1).padStart(4, "0")}.jpg`);
  const rejects = ["IMG_0101.jpg", "IMG_0102.jpg", "IMG_0103.jpg"];
  makeShots(folder, {
    ...Object.fromEntries(burst.map((name, i) => [name, ["A", { roll: `+${i * 3}+${i}` }]])),
    ...Object.fromEntries(rejects.map((name, i) => [name, ["C", { blur: "0x6", roll: `+${i * 4}+0` }]])),
  });
  const layout = layoutFile(work, {
    folder,
    groups: [burst, rejects],
    rejected: Object.fromEntries(rejects.map((name) => [name, "画面模糊"])),
  });

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      const page = pages.page;
      await page.setViewportSize({ width: 1280, height: 800 });
      await pages.waitView("prescreen");
      await watchFrame(pages);
      const log = requestLog(page);
      const sent = (route, before) => log.since(before).filter((r) => r === route).length;

      // The review: a double click on the first photo's 恢复 restores it alone.
      const restore = f.locator(".reject-card").first().locator("button.restore");
      await restore.waitFor();
      let before = log.length;
      const [grids, pressed] = [(await seen(pages)).grids.length, (await seen(pages)).presses.length];
      await pages.doubleClick(restore);
      await settle(pages);
      const afterRestore = await seen(pages);
      const regridded = afterRestore.grids[grids];
      console.log(`double click on 恢复: the grid ${regridded < afterRestore.presses[pressed + 1] ? "was shown anew before the second click" : "came after the second click"}`);
      const left = (await api("/api/auto_rejected")).body.items.map((i) => path.basename(i.path));
      check.equal([sent("/api/restore_rejected", before), left], [1, rejects.slice(1)], "a double click on 恢复 restores that photo only");

      await f.locator('[data-nav="cull"]').click();
      await pages.waitView("cull");
      await f.locator(".pane img.photo").first().waitFor();
      const keepLeft = f.locator("#keep-left");
      const box = await keepLeft.boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      const remaining = async () => (await api("/api/group")).body.group?.remaining_in_group ?? 0;
      // The page's time at which the pair after `n` pairs shown appears.
      const pairShown = async (n) =>
        (await pages.appFrame().waitForFunction((k) => window.__seen.pairs[k]?.at, n, { polling: "raf" })).jsonValue();

      // A double click at a person's pace decides the pair it was made on.
      for (const gap of [100, 130, 150]) {
        await pages.idle();
        const [pairs, presses] = [(await seen(pages)).pairs.length, (await seen(pages)).presses.length];
        const [left0, before0] = [await remaining(), log.length];
        await pages.doubleClick(keepLeft, gap);
        await settle(pages);
        const now = await seen(pages);
        const shown = now.pairs[pairs]?.at;
        const second = now.presses[presses + 1];
        console.log(`double click ${gap} ms apart: the next pair ${shown !== undefined && shown < second ? "was shown before the second click" : "came after the second click"}`);
        check.equal([sent("/api/choose", before0), await remaining()], [1, left0 - 1], `a double click ${gap} ms apart decides one pair`);
      }

      // A click on the new pair, made once it is there and after a double click's time, decides it.
      await pages.idle();
      let pairs = (await seen(pages)).pairs.length;
      let left0 = await remaining();
      before = log.length;
      await page.mouse.click(x, y);
      const firstAt = Date.now();
      await pairShown(pairs);
      await page.waitForTimeout(Math.max(0, 280 - (Date.now() - firstAt)));
      await page.mouse.click(x, y);
      await settle(pages);
      check.equal([sent("/api/choose", before), await remaining()], [2, left0 - 2], "a click on the new pair 280 ms after the first one decides it");

      // A held ← decides one pair however long it repeats.
      await pages.idle();
      left0 = await remaining();
      before = log.length;
      await page.keyboard.down("ArrowLeft");
      await page.waitForTimeout(500);
      for (let i = 0; i < 8; i += 1) {
        await page.keyboard.down("ArrowLeft"); // the key's repeat
        await page.waitForTimeout(33);
      }
      await page.keyboard.up("ArrowLeft");
      await settle(pages);
      check.equal([sent("/api/choose", before), await remaining()], [1, left0 - 1], "a held ← decides one pair");

      // A new press of ← decides the pair as soon as it is shown.
      pairs = (await seen(pages)).pairs.length;
      left0 = await remaining();
      before = log.length;
      await page.keyboard.press("ArrowLeft");
      await pairShown(pairs);
      await page.keyboard.press("ArrowLeft");
      await settle(pages);
      check.equal([sent("/api/choose", before), await remaining()], [2, left0 - 2], "a press of ← right after the new pair is shown decides it");

      check.equal(pages.pageErrors, [], "pairs: no script errors");
      check.equal(await pages.errors(), "", "pairs: no error was shown");
    });
  } finally {
    cleanUp();
  }
}
