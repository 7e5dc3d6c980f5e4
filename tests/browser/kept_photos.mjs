// The photos a session kept and gave up, as the summary and the start page
// show them once every group is decided by hand: each tile names its photo
// within the session folder (b/IMG_0001.JPG beside IMG_0001.JPG) and the
// name its file got in winners/ or losers/ where that differs; a group card
// shows the photo its group kept, also when it is not among the group's
// first four; and the start page's session card offers the summary, not
// culling, when no group is left. In copy mode and in move mode.

import fs from "node:fs";
import path from "node:path";

import { filesIn, layoutFile, makeShots, runTest, sha, withPages, workFolder } from "./harness.mjs";

const small = { size: "320x240" };

// Decides the pair or single on show as a person does, by a click, and
// waits until the page shows the answer.
async function click(pages, id, route = "/api/choose") {
  await pages.acting(route, () => pages.frame.locator(`#${id}`).click());
}

// Culls the current group keeping its last-numbered photo (the fifth of the
// burst), pair by pair, until another group is on show.
async function keepTheLast(pages) {
  const first = (await pages.cullState()).groupId;
  for (let guard = 0; guard < 10; guard += 1) {
    const now = await pages.cullState();
    if (now.groupId !== first || now.done === "1") return;
    if (!now.right) await click(pages, "keep-single");
    else await click(pages, path.basename(now.left) > path.basename(now.right) ? "keep-left" : "keep-right");
  }
  throw new Error("the burst did not end within 10 steps");
}

// What the summary's tiles of one grid say: [name, note of the sorted
// file's name or null, whether either is cut to fit].
async function tiles(grid) {
  return grid.locator("figure").evaluateAll((figures) =>
    figures.map((f) => {
      const name = f.querySelector(".cut-name");
      const note = f.querySelector(".sorted-name");
      return [
        name?.textContent ?? null,
        note?.textContent ?? null,
        (name?.classList.contains("is-cut") ?? true) || (note !== null && note.scrollWidth > note.clientWidth),
      ];
    }),
  );
}

// What the tiles must say, from the disk: each photo by its place in the
// folder, and the name of the file in `sub` holding its bytes where that
// name is another.
function expectedTiles(folder, sub, names, shas, mode) {
  const sorted = new Map(filesIn(path.join(folder, sub)).map((n) => [shas.get(sha(path.join(folder, sub, n))), n]));
  return names
    .map((name) => {
      const file = sorted.get(name);
      return [name, file && file !== path.basename(name) ? `${mode === "move" ? "现名" : "副本名"} ${file}` : null, false];
    })
    .sort();
}

async function run(opts, check, mode) {
  const [work, cleanUp] = workFolder(`kept-${mode}`);
  const folder = path.join(work, "shoot");
  fs.mkdirSync(path.join(folder, "b"), { recursive: true });
  makeShots(folder, {
    "IMG_0001.JPG": ["A", small],
    "b/IMG_0001.JPG": ["B", small],
    "c1.jpg": ["C", small],
    "c2.jpg": ["C", { ...small, roll: "+3+1" }],
    "c3.jpg": ["C", { ...small, roll: "+6+2" }],
    "c4.jpg": ["C", { ...small, roll: "+9+3" }],
    "c5.jpg": ["C", { ...small, roll: "+12+4" }],
    "IMG_0003.JPG": ["D", small],
    "b/IMG_0003.JPG": ["E", small],
  });
  const names = ["IMG_0001.JPG", "b/IMG_0001.JPG", "c1.jpg", "c2.jpg", "c3.jpg", "c4.jpg", "c5.jpg", "IMG_0003.JPG", "b/IMG_0003.JPG"];
  const shas = new Map(names.map((n) => [sha(path.join(folder, n)), n]));
  const layout = layoutFile(work, {
    folder,
    mode,
    groups: [["IMG_0001.JPG"], ["b/IMG_0001.JPG"], ["c1.jpg", "c2.jpg", "c3.jpg", "c4.jpg", "c5.jpg"], ["IMG_0003.JPG", "b/IMG_0003.JPG"]],
  });

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      const page = pages.page;
      await page.setViewportSize({ width: 1280, height: 800 });
      await pages.waitView("cull");
      // The culling passes the two single photos, which sort themselves:
      // the second IMG_0001.JPG gets a numbered name in winners/.
      await keepTheLast(pages);
      await click(pages, "drop-both");
      await pages.waitView("summary");
      check.equal(filesIn(path.join(folder, "winners")).length, 3, `${mode}: three photos are in winners/`);
      check.equal(filesIn(path.join(folder, "losers")).length, 6, `${mode}: six photos are in losers/`);

      // Every tile names its photo within the folder, whole, and the file
      // its transfer made where its name differs.
      const winners = f.locator("#winner-grid");
      await winners.locator("figure").first().waitFor();
      await f.locator("#loser-grid figure").first().waitFor();
      check.equal((await tiles(winners)).sort(), expectedTiles(folder, "winners", ["IMG_0001.JPG", "b/IMG_0001.JPG", "c5.jpg"], shas, mode),
        `${mode}: the winners are named within the folder and by their numbered file`);
      check.equal((await tiles(f.locator("#loser-grid"))).sort(),
        expectedTiles(folder, "losers", ["c1.jpg", "c2.jpg", "c3.jpg", "c4.jpg", "IMG_0003.JPG", "b/IMG_0003.JPG"], shas, mode),
        `${mode}: the losers are named within the folder and by their numbered file`);
      check.ok(filesIn(path.join(folder, "winners")).includes("IMG_0001_1.JPG"), `${mode}: the fixture does make a numbered copy`);

      // The burst's card shows the photo it kept, the fifth, first and marked.
      const burstId = (await api("/api/preview_groups")).body.groups.find((g) => g.size === 5).id;
      const card = f.locator(`.preview-card[data-group-id="${burstId}"]`);
      const samples = await card.locator(".preview-sample").evaluateAll((els) =>
        els.map((e) => [e.querySelector("img").alt, e.classList.contains("kept"), e.querySelector(".kept-mark") !== null]),
      );
      check.equal(await card.locator(".decision").innerText(), "已决定 · 保留 1 张", `${mode}: the burst's card says it kept one`);
      check.equal(samples.length, 4, `${mode}: the card shows four photos`);
      check.equal(samples[0], ["c5.jpg", true, true], `${mode}: the kept fifth photo comes first, with its mark (${JSON.stringify(samples)})`);
      check.equal(samples.filter(([, kept]) => kept).length, 1, `${mode}: one photo of the card is marked kept`);

      for (const width of [1280, 740]) {
        await page.setViewportSize({ width, height: 800 });
        await f.locator("#winner-grid").scrollIntoViewIfNeeded();
        await pages.fitsWidth(`${mode}: summary at ${width} px`);
        for (const grid of ["#winner-grid", "#loser-grid"]) {
          const cut = (await tiles(f.locator(grid))).filter(([, , isCut]) => isCut);
          check.equal(cut, [], `${mode}: no name in ${grid} is cut at ${width} px`);
        }
        await pages.shot(`kept-${mode}-winners-${width}.png`);
        await f.locator("#preview-grid").scrollIntoViewIfNeeded();
        await pages.shot(`kept-${mode}-previews-${width}.png`);
      }
      await page.setViewportSize({ width: 1280, height: 800 });

      // The start page's session card: nothing is left to cull, so the
      // summary is its one way on.
      await f.locator('[data-nav="start"]').click();
      await pages.waitView("start");
      const sessionCard = f.locator(".session-card");
      await sessionCard.locator("button").first().waitFor();
      check.ok((await sessionCard.innerText()).includes("剩余 0 组"), `${mode}: the session card says no group is left`);
      check.equal(await sessionCard.locator("button").allInnerTexts(), ["查看总览"], `${mode}: the card offers the summary alone`);
      check.equal(await sessionCard.locator("button.primary").allInnerTexts(), ["查看总览"], `${mode}: the summary is its primary action`);
      await pages.shot(`kept-${mode}-start-card.png`);
      await sessionCard.locator("button", { hasText: "查看总览" }).click();
      await pages.waitView("summary");
      check.equal(pages.pageErrors, [], `${mode}: no script errors`);
      check.equal(await pages.errors(), "", `${mode}: no error was shown`);
    });
  } finally {
    cleanUp();
  }
}

runTest(async (opts, check) => {
  for (const mode of ["copy", "move"]) await run(opts, check, mode);
});
