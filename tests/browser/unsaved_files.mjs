// The folder's work files when they cannot be written. A folder in the way
// of the state file's temporary name makes every save fail: the page says so
// at once, on every view, with the file's name and the system's reason; the
// summary does not list the losers from the old file, and shows the group
// previews from where the photos lie now. Once the way is clear the next
// step saves the file, the notice goes and the losers are listed.
//
// Then the analysis cache: an earlier analysis left its records; this
// session's cannot be written, and the pages show nothing from the old ones.

import fs from "node:fs";
import path from "node:path";

import { layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

const STATE_FILE = ".quorvel_state.json";
const INFOS_FILE = ".quorvel_infos.json";

// What the notice says of each file it names: {file, name, meaning, reason,
// text}: why in words, then the engine's own text.
async function unsaved(pages) {
  const box = pages.frame.locator("#unsaved-notice");
  if (await box.isHidden()) return [];
  return box.locator(".unsaved-item").evaluateAll((items) =>
    items.map((item) => ({
      file: item.dataset.file,
      name: item.querySelector(".unsaved-name").textContent,
      path: item.querySelector(".unsaved-name").title,
      meaning: item.querySelector(".unsaved-meaning").textContent,
      reason: item.querySelector(".unsaved-reason").textContent,
      text: item.innerText,
    })),
  );
}

// Waits until the notice names `count` files (at most the harness's deadline) and answers them.
async function noticeOf(pages, count) {
  const items = pages.frame.locator("#unsaved-notice .unsaved-item");
  if (count > 0) await items.nth(count - 1).waitFor().catch(() => {});
  else await pages.frame.locator("#unsaved-notice").waitFor({ state: "hidden" }).catch(() => {});
  return unsaved(pages);
}

runTest(async (opts, check) => {
  await stateFile(opts, check);
  await analysisCache(opts, check);
});

async function stateFile(opts, check) {
  const [work, cleanUp] = workFolder("unsaved-state");
  const folder = path.join(work, "shoot");
  const small = { size: "320x240" };
  makeShots(folder, {
    "a1.jpg": ["A", small],
    "a2.jpg": ["A", { ...small, roll: "+9+3" }],
    "a3.jpg": ["A", { ...small, modulate: "140" }],
    "b1.jpg": ["B", small],
    "b2.jpg": ["B", { ...small, roll: "+7+0" }],
    "c1.jpg": ["C", small],
  });
  const layout = layoutFile(work, {
    folder,
    mode: "move",
    groups: [["a1.jpg", "a2.jpg", "a3.jpg"], ["b1.jpg", "b2.jpg"], ["c1.jpg"]],
  });
  const stateFile = path.join(folder, STATE_FILE);
  const obstacle = `${stateFile}.tmp`;

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      check.equal(await unsaved(pages), [], "while the file is saved, no notice");

      // A folder takes the temporary file's name: the state file can no
      // longer be replaced.
      fs.mkdirSync(path.join(obstacle, "inside"), { recursive: true });
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      let notice = await noticeOf(pages, 1);
      check.equal(notice.map((n) => [n.file, n.name, n.path]), [["state", STATE_FILE, stateFile]],
        "right after the step the notice names the state file, its path on hover");
      const reason = (await api("/api/status")).body.state_file_error?.reason ?? "";
      check.ok(reason.includes("Is a directory"), `the engine gives the system's reason (${reason})`);
      check.equal(notice[0]?.reason, reason, "the notice shows the engine's reason as it stands");
      check.ok(notice[0]?.meaning.includes("这是一个文件夹，不是文件"), `and says first what it means (${notice[0]?.meaning})`);
      check.ok(
        ["没有丢失", "落选照片", "腾出磁盘空间或修好文件夹", "任何一步操作"].every((part) => notice[0]?.text.includes(part)),
        `the notice says what it means and what to do (${notice[0]?.text})`,
      );
      await pages.shot("unsaved-state-cull.png");
      await pages.page.setViewportSize({ width: 740, height: 700 });
      await pages.fitsWidth("state file notice at 740 px");
      const stepButton = await f.locator("#keep-left").boundingBox();
      check.ok(stepButton && stepButton.y + stepButton.height <= 700, "at 740 px the step buttons stay in view under the notice");
      await pages.shot("unsaved-state-cull-narrow.png");
      await pages.page.setViewportSize({ width: 1080, height: 720 });

      // The burst is decided; its photos are moved, the file still shows none of it.
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      check.ok(fs.existsSync(path.join(folder, "winners", "a1.jpg")), "the decided burst's winner was moved");
      const losers = ["a2.jpg", "a3.jpg"].map((n) => path.join(folder, "losers", n));
      check.ok(losers.every((l) => fs.existsSync(l)), "and its losers");

      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      notice = await unsaved(pages);
      check.equal(notice.map((n) => n.name), [STATE_FILE], "the summary shows the notice too");
      const loserSection = await f.locator("#loser-grid").innerText();
      check.ok(!loserSection.includes("还没有落选的照片"), `the summary does not say there are no losers (${loserSection})`);
      check.ok(
        loserSection.includes("暂时列不出来") && loserSection.includes("2 张") && loserSection.includes(STATE_FILE) &&
          loserSection.includes("这是一个文件夹，不是文件（Is a directory (os error 21)）"),
        `the loser list says it cannot be shown, how many there are, and why (${loserSection})`,
      );
      check.equal(await f.locator("#loser-grid figure").count(), 0, "no loser card from the old file");
      check.equal(await f.locator("#stat-losers").innerText(), "2", "the figures count the losers the session holds");

      // The previews come from the session: every photo where it lies now.
      await f.locator("#preview-grid").scrollIntoViewIfNeeded();
      await pages.photosPainted("#preview-grid img");
      const tiles = await f.locator("#preview-grid img").evaluateAll((els) =>
        els.map((img) => ({ shown: img.dataset.shown ?? "", broken: img.classList.contains("broken") })),
      );
      check.equal(
        tiles.map((t) => t.shown).sort(),
        [
          path.join(folder, "winners", "a1.jpg"),
          ...losers,
          path.join(folder, "b1.jpg"),
          path.join(folder, "b2.jpg"),
        ].sort(),
        "each preview photo is shown from where it lies now",
      );
      check.ok(tiles.length > 0 && tiles.every((t) => !t.broken), "no preview tile says it cannot be read");
      await f.locator("#loser-grid").scrollIntoViewIfNeeded();
      await pages.shot("unsaved-state-summary.png");

      // The way is clear: the next step saves the file, and everything shows.
      fs.rmSync(obstacle, { recursive: true });
      await f.locator('[data-nav="cull"]').click();
      await pages.waitView("cull");
      check.equal((await unsaved(pages)).map((n) => n.name), [STATE_FILE], "the notice lasts as long as the file is not saved");
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      check.equal(await noticeOf(pages, 0), [], "the step that saves the file clears the notice");
      check.equal((await api("/api/status")).body.state_file_error, null, "the engine no longer names it");
      await pages.waitView("summary");
      const listed = await f.locator("#loser-grid figure").evaluateAll((els) => els.map((e) => e.dataset.path));
      check.equal(listed.sort(), [...losers, path.join(folder, "losers", "b2.jpg")].sort(),
        "the summary lists every loser from the saved file");
      await pages.shot("unsaved-state-saved.png");
      check.equal(pages.pageErrors, [], "state file: no script errors");
      check.equal(await pages.errors(), "", "state file: no error was shown");
    });
  } finally {
    cleanUp();
  }
}

async function analysisCache(opts, check) {
  const [work, cleanUp] = workFolder("unsaved-infos");
  const folder = path.join(work, "shoot");
  const small = { size: "320x240" };
  makeShots(folder, { "d1.jpg": ["D", small], "d2.jpg": ["D", { ...small, roll: "+6+2" }] });
  const session = (records) => ({ folder, groups: [["d1.jpg", "d2.jpg"]], records });
  const infosFile = path.join(folder, INFOS_FILE);

  try {
    // An earlier analysis of the folder left its cache, with other records.
    const earlier = layoutFile(work, session({ "d1.jpg": { width: 9999, height: 7777 } }));
    await withPages(opts, check, { backendArgs: ["--session", earlier] }, async ({ pages }) => {
      await pages.waitView("cull");
    });
    check.ok(fs.readFileSync(infosFile, "utf8").includes("9999"), "the earlier analysis left its cache");

    // This analysis cannot write its own.
    fs.mkdirSync(path.join(`${infosFile}.tmp`, "inside"), { recursive: true });
    const now = layoutFile(work, session({ "d1.jpg": { width: 320, height: 240 } }));
    await withPages(opts, check, { backendArgs: ["--session", now] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      const notice = await noticeOf(pages, 1);
      check.equal(notice.map((n) => [n.file, n.name, n.path]), [["infos", INFOS_FILE, infosFile]],
        "the notice names the analysis cache, its path on hover");
      const reason = (await api("/api/status")).body.info_cache_error?.reason ?? "";
      check.ok(reason.startsWith("write infos tmp: ") && reason.includes("Is a directory"), `with the system's reason (${reason})`);
      check.equal(notice[0]?.reason, reason, "as the engine gives it");
      check.ok(notice[0]?.text.includes("像素尺寸和 AI 评审意见"), `the notice says what the pages leave out (${notice[0]?.text})`);
      const captions = (await f.locator(".pane .meta").allInnerTexts()).join(" | ");
      check.ok(!captions.includes("9999"), `no caption shows the earlier analysis's records (${captions})`);
      await pages.shot("unsaved-infos-cull.png");
      check.equal(pages.pageErrors, [], "analysis cache: no script errors");
      check.equal(await pages.errors(), "", "analysis cache: no error was shown");
    });
  } finally {
    cleanUp();
  }
}
