// Reopening a group whose kept photo the user took out of winners/ (move
// mode): one click reopens it, the summary says in Chinese that the photo
// stays where the user put it, no error is shown, and the group's card reads
// what the group now is (undecided, four photos). A second click 130 ms
// later, as a hand makes a double click, while the first is answered, sends
// nothing more.

import fs from "node:fs";
import path from "node:path";

import { filesIn, layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("reopen-left-out");
  const folder = path.join(work, "shoot");
  const away = path.join(work, "picked");
  fs.mkdirSync(away, { recursive: true });
  const small = { size: "320x240" };
  makeShots(folder, {
    "c1.jpg": ["C", small],
    "c2.jpg": ["C", { ...small, roll: "+3+1" }],
    "c3.jpg": ["C", { ...small, roll: "+6+2" }],
    "c4.jpg": ["C", { ...small, roll: "+9+3" }],
    "c5.jpg": ["C", { ...small, roll: "+12+4" }],
  });
  fs.writeFileSync(path.join(folder, "c1.xmp"), "ratings of c1");
  const layout = layoutFile(work, {
    folder,
    mode: "move",
    groups: [["c1.jpg", "c2.jpg", "c3.jpg", "c4.jpg", "c5.jpg"]],
    companions: { "c1.jpg": ["c1.xmp"] },
  });

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      // c1 is kept, the other four given up; the group is sorted.
      for (let i = 0; i < 4; i += 1) await api("/api/choose", { loser: "right" });
      check.equal(filesIn(path.join(folder, "winners")), ["c1.jpg", "c1.xmp"], "c1 and its sidecar are in winners/");
      fs.renameSync(path.join(folder, "winners", "c1.jpg"), path.join(away, "c1.jpg"));

      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      const groupId = (await api("/api/preview_groups")).body.groups[0].id;
      const card = f.locator(`.preview-card[data-group-id="${groupId}"]`);
      check.equal(await card.locator(".decision").innerText(), "已决定 · 保留 1 张", "the card says the group kept one photo");

      // The second click of the double click comes while the first is being
      // answered: the answer is held until both clicks are in.
      const reopens = pages.countRequests("/api/reopen_group");
      const held = await pages.hold("/api/reopen_group");
      await pages.doubleClick(card.locator("button.reopen"));
      await held.arrived;
      await held.release();
      await f.locator("#reopen-left-out").waitFor();
      await pages.idle();
      check.equal(reopens(), 1, "one reopen is sent for a double click");
      check.equal(await pages.view(), "summary", "the summary stays to say what was left out");
      const said = await f.locator("#reopen-left-out").innerText();
      check.ok(said.startsWith("已重新打开这一组"), `the notice says the group was reopened (${said})`);
      check.ok(said.includes("c1.jpg：已不在整理时放的位置：保留在你放的地方"), `the notice names the photo the user took away (${said})`);
      check.ok(said.includes("c1.xmp：同名照片已不在整理时放的位置"), `the notice names its sidecar, which stays (${said})`);
      check.ok(!/target|missing|photo left/.test(said), `the notice has no English reason (${said})`);
      check.equal(await pages.errors(), "", "no error was shown");
      await pages.shot("reopen-left-out.png");

      // The card reads what the group is now.
      const reopened = f.locator(`.preview-card[data-group-id="${groupId}"]`);
      check.equal(await reopened.locator(".decision").innerText(), "未决定", "the card says the group is undecided");
      check.equal(await reopened.locator(".preview-facts strong").innerText(), "4 张", "the card counts the four photos the group holds");
      check.equal(filesIn(folder).filter((n) => n.endsWith(".jpg")).sort(), ["c2.jpg", "c3.jpg", "c4.jpg", "c5.jpg"],
        "the four photos it gave up are back");
      check.equal(filesIn(path.join(folder, "winners")), ["c1.xmp"], "the sidecar stays where the photo was sorted");
      check.equal(filesIn(away), ["c1.jpg"], "the photo stays where the user put it");

      // 继续挑选 culls the group's four photos.
      await f.locator("#summary-continue").click();
      await pages.waitView("cull");
      const state = await pages.cullState();
      check.equal(state.groupId, groupId, "the reopened group is culled next");
      check.equal([state.left, state.right], [path.join(folder, "c2.jpg"), path.join(folder, "c3.jpg")],
        "it starts from its first two photos still in it");
      check.equal(pages.pageErrors, [], "no script errors");
    });
  } finally {
    cleanUp();
  }
});
