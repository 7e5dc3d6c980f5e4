// The summary: the pre-screen count after a restore, the losers beside the
// winners (each reopens its group), the regroup settings' bounds, the group
// previews of a session whose photos were moved into winners/losers, the
// views after another analysis began (nothing of the earlier session shown
// or asked for), and the summary without a session.

import fs from "node:fs";
import path from "node:path";

import { filesIn, jobEnd, layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("summary");
  const folder = path.join(work, "shoot");
  const small = { size: "320x240" };
  makeShots(folder, {
    "a1.jpg": ["A", small],
    "a2.jpg": ["A", { ...small, roll: "+9+3" }],
    "a3.jpg": ["A", { ...small, blur: "0x5" }],
    "b1.jpg": ["B", small],
    "b2.jpg": ["B", { ...small, roll: "+7+0" }],
    "b3.jpg": ["B", { ...small, modulate: "150" }],
    "c1.jpg": ["C", small],
    "d1.jpg": ["D", small],
    "d2.jpg": ["D", { ...small, roll: "+5+5" }],
  });
  const layout = layoutFile(work, {
    folder,
    groups: [["a1.jpg", "a2.jpg", "a3.jpg"], ["b1.jpg", "b2.jpg", "b3.jpg"], ["c1.jpg"], ["d1.jpg", "d2.jpg"]],
    rejected: { "a3.jpg": "画面模糊", "b3.jpg": "严重过曝" },
  });
  const p = (name) => path.join(folder, name);

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("prescreen");
      // The session as a photographer leaves it: one reject restored, the
      // review confirmed, every group decided.
      const groups = (await api("/api/auto_rejected")).body.items;
      const b3 = groups.find((i) => i.path === p("b3.jpg"));
      await api("/api/restore_rejected", { group_id: b3.group_id, path: b3.path });
      await api("/api/confirm_prescreen", {});
      await api("/api/choose", { loser: "left" }); // a1 goes, a2 stays
      await api("/api/choose", { loser: "right" }); // b2 goes
      await api("/api/choose", { loser: "right" }); // b3 goes, b1 stays
      const last = (await api("/api/choose", { loser: "both" })).body; // d1 and d2 go
      check.equal(last, { done: true }, "every group is decided");
      const status = (await api("/api/status")).body;

      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");

      // The pre-screen count leaves out the photo put back by hand.
      const prescreen = await f.locator("#stat-prescreen").innerText();
      check.equal(prescreen, "1", "the summary counts only the rejects still held");
      check.ok((await f.locator("#stat-prescreen").locator("xpath=..").innerText()).includes("已恢复 1 张"),
        "the summary says how many rejects were restored");

      // The losers, each with its group.
      const losers = f.locator("#loser-grid figure");
      await losers.first().waitFor();
      const listed = await losers.evaluateAll((els) => els.map((e) => e.dataset.path));
      check.equal(listed.slice().sort(), [p("a1.jpg"), p("a3.jpg"), p("b2.jpg"), p("b3.jpg"), p("d1.jpg"), p("d2.jpg")].sort(), "the summary lists every loser");
      check.equal(listed.length, status.loser_count, "as many losers as the session counts");
      check.ok((await f.locator(`#loser-grid figure[data-path="${p("a3.jpg")}"]`).innerText()).includes("初筛：画面模糊"),
        "a pre-screen reject says why it was given up");
      await f.locator("#loser-grid").scrollIntoViewIfNeeded();
      await pages.shot("summary-losers.png");

      // The group cards: the legend says the frame marks the best-scored
      // photo, not the one kept; each card says whether its group is decided
      // and how, and the photos kept carry their own mark.
      const legend = await f.locator("#preview-legend").innerText();
      check.ok(legend.includes("橙色边框") && legend.includes("评分最高") && legend.includes("不一定是保留的那张"),
        `the legend says what the frame means (${legend})`);
      const card = async (group) => {
        const c = f.locator(`.preview-card[data-group-id="${group}"]`);
        return {
          said: await c.locator(".decision").innerText(),
          best: await c.locator(".preview-sample.best img").evaluateAll((els) => els.map((e) => e.alt)),
          kept: await c.locator(".preview-sample.kept img").evaluateAll((els) => els.map((e) => e.alt)),
        };
      };
      const groupIds = (await api("/api/preview_groups")).body.groups.map((g) => [g.id, g.samples.map((x) => path.basename(x))]);
      const idOf = (name) => groupIds.find(([, names]) => names.includes(name))[0];
      const aCard = await card(idOf("a1.jpg"));
      check.equal([aCard.said, aCard.kept], ["已决定 · 保留 1 张", ["a2.jpg"]], "a decided burst says so and marks the photo kept");
      check.equal(aCard.best.length, 1, "one photo of a card is framed as the best-scored");
      const dCard = await card(idOf("d1.jpg"));
      check.equal([dCard.said, dCard.kept, dCard.best.length], ["已决定 · 都淘汰", [], 1],
        "a burst decided 都淘汰 says so, keeps none, and its best-scored photo is still framed");
      await f.locator("#preview-grid").scrollIntoViewIfNeeded();
      await pages.shot("summary-previews-decided.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      await f.locator("#preview-grid").scrollIntoViewIfNeeded();
      await pages.shot("summary-previews-decided-740.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));

      // A regroup setting outside its bounds is refused with the reason.
      const regroups = pages.countRequests("/api/regroup");
      await f.locator("#regroup-near").fill("-1");
      await f.locator("#regroup-button").click();
      await f.locator("#errors .error-text").first().waitFor();
      check.ok((await pages.errors()).includes("近似阈值必须在 1 到 18 之间："), "a regroup setting out of bounds is refused with the reason");
      check.ok(await f.locator("#regroup-confirm-row").isHidden(), "a refused setting asks no confirmation");
      check.equal(regroups(), 0, "nothing is sent for a refused setting");
      await pages.clearErrors();

      // Reopen from a loser: its group is the one culled next.
      const b2 = f.locator(`#loser-grid figure[data-path="${p("b2.jpg")}"]`);
      const groupId = await b2.getAttribute("data-group-id");
      await pages.acting("/api/reopen_group", () => b2.locator("button.reopen").click());
      await pages.waitView("cull");
      check.equal((await pages.cullState()).groupId, groupId, "a loser's reopen makes its group current");
      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }

  // Move mode: the previews name the photos by where they were; the files
  // now lie in winners/ and losers/, and each card shows them from there. A
  // RAW file no decoder here can read is shown by the camera's JPEG beside
  // it, which moved with it.
  const [moveWork, moveCleanUp] = workFolder("summary-move");
  const moveFolder = path.join(moveWork, "shoot");
  makeShots(moveFolder, {
    "m1.jpg": ["A", small],
    "m2.jpg": ["A", { ...small, roll: "+9+3" }],
    "n1.jpg": ["B", small],
    "n2.jpg": ["B", { ...small, roll: "+7+0" }],
    "IMG_0007.JPG": ["C", small],
    "r2.jpg": ["C", { ...small, roll: "+5+5" }],
  });
  fs.writeFileSync(path.join(moveFolder, "IMG_0007.CR2"), "not a raw file a decoder here can read");
  fs.writeFileSync(path.join(moveFolder, "IMG_0007.xmp"), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const moveLayout = layoutFile(moveWork, {
    folder: moveFolder,
    mode: "move",
    groups: [["m1.jpg", "m2.jpg"], ["n1.jpg", "n2.jpg"], ["IMG_0007.CR2", "r2.jpg"]],
    companions: { "IMG_0007.CR2": ["IMG_0007.JPG", "IMG_0007.xmp"] },
  });
  const where = (dir, name) => path.join(moveFolder, dir, name);
  try {
    await withPages(opts, check, { backendArgs: ["--session", moveLayout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      await api("/api/choose", { loser: "left" }); // m1 goes, m2 stays
      await api("/api/choose", { loser: "right" }); // n2 goes
      // The RAW stays, r2 goes.
      const rawGroup = (await api("/api/group")).body.group;
      const rawSide = rawGroup.left.endsWith(".CR2") ? "left" : "right";
      const last = (await api("/api/choose", { loser: rawSide === "left" ? "right" : "left" })).body;
      check.equal(last, { done: true }, "every group is decided");
      check.equal(
        fs.readdirSync(moveFolder).filter((n) => !n.startsWith(".") && !n.startsWith("_")).sort(),
        ["losers", "winners"],
        "every photo and companion was moved out of the folder",
      );
      check.equal(fs.readdirSync(path.join(moveFolder, "winners")).filter((n) => n.startsWith("IMG_0007")).sort(),
        ["IMG_0007.CR2", "IMG_0007.JPG", "IMG_0007.xmp"], "the RAW file went into winners with its JPEG and sidecar");

      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      const cards = f.locator("#preview-grid .preview-card");
      await cards.nth(2).waitFor();
      await f.locator("#preview-grid").scrollIntoViewIfNeeded();
      await pages.photosPainted("#preview-grid img");
      const shown = await f.locator("#preview-grid img").evaluateAll((els) =>
        els.map((img) => ({ shown: img.dataset.shown ?? "", broken: img.classList.contains("broken") })),
      );
      check.equal(shown.length, 6, "the three previews show both photos of each group");
      check.equal(
        shown.map((s) => s.shown).sort(),
        [
          where("losers", "m1.jpg"),
          where("losers", "n2.jpg"),
          where("losers", "r2.jpg"),
          where("winners", "IMG_0007.JPG"),
          where("winners", "m2.jpg"),
          where("winners", "n1.jpg"),
        ].sort(),
        "each preview photo is asked for where it now lies, the RAW file by its moved JPEG",
      );
      check.ok(shown.every((s) => !s.broken), "no preview shows the stand-in of a photo that cannot be read");
      await pages.shot("summary-move-previews.png");

      // The RAW file's card among the winners: its moved JPEG, not the grey tile.
      const rawCard = `#winner-grid figure[data-path="${where("winners", "IMG_0007.CR2")}"] img`;
      await f.locator(rawCard).scrollIntoViewIfNeeded();
      await pages.photosPainted("#winner-grid img");
      check.equal(
        await f.locator(rawCard).evaluate((img) => [img.dataset.shown ?? "", img.classList.contains("broken")]),
        [where("winners", "IMG_0007.JPG"), false],
        "the moved RAW winner is shown by its moved JPEG",
      );
      await pages.shot("summary-move-winners.png");
      check.equal(pages.pageErrors, [], "move mode: no script errors");
      check.equal(await pages.errors(), "", "move mode: no error was shown");
    });
  } finally {
    moveCleanUp();
  }

  // Another analysis after a summary: the summary of the earlier session is
  // not shown again, and none of its photos is asked for (the engine would
  // refuse each as outside the new session's folder, in a red error). Its
  // winners fill a long grid whose lower photos were never in view; the new
  // session's long review is scrolled down before the summary is opened,
  // so those places are in view when it shows.
  const [nextWork, nextCleanUp] = workFolder("summary-next");
  const first = path.join(nextWork, "first");
  const second = path.join(nextWork, "second");
  const tiny = { size: "160x120" };
  const firstNames = Array.from({ length: 48 }, (_, i) => `IMG_${String(i + 1).padStart(4, "0")}.JPG`);
  const secondNames = Array.from({ length: 48 }, (_, i) => `DSC_${String(i + 1).padStart(4, "0")}.JPG`);
  const scenes = ["A", "B", "C", "D", "E"];
  makeShots(first, Object.fromEntries(firstNames.map((n, i) => [n, [scenes[i % 5], { ...tiny, roll: `+${i}+0` }]])));
  makeShots(second, Object.fromEntries(secondNames.map((n, i) => [n, [scenes[i % 5], { ...tiny, roll: `+0+${i}` }]])));
  // A burst still to decide: the culling view shows it, and the start asks first.
  const firstPair = ["IMG_9001.JPG", "IMG_9002.JPG"];
  makeShots(first, { [firstPair[0]]: ["A", tiny], [firstPair[1]]: ["A", { ...tiny, roll: "+3+3" }] });
  const firstLayout = layoutFile(nextWork, {
    folder: first,
    groups: [...firstNames.map((n) => [n]), firstPair],
    rejected: { [firstNames[0]]: "画面模糊" },
  });
  try {
    await withPages(opts, check, { backendArgs: ["--session", firstLayout, "--scripted-job"] }, async ({ pages, backend }) => {
      const f = pages.frame;
      await pages.waitView("prescreen");
      await f.locator(`.reject-card[data-path="${path.join(first, firstNames[0])}"]`).waitFor();
      await f.locator('[data-nav="cull"]').click();
      await pages.waitView("cull");
      check.equal(path.basename((await pages.cullState()).left ?? ""), firstPair[0], "the culling view shows the burst still to decide");
      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      await f.locator("#winner-grid figure").nth(46).waitFor({ state: "attached" });
      check.equal(await f.locator(".preview-card .decision").allInnerTexts(), ["未决定"], "the card of the burst still to decide says so");
      // The frames view previews its first winner.
      await f.locator("#frames-button").click();
      await pages.waitView("frames");
      await f.locator("#frame-preview-facts", { hasText: firstNames[1] }).waitFor();
      await f.locator("#view-frames button", { hasText: "返回总览" }).click();
      await pages.waitView("summary");
      // Some of its photos are on their way when the new analysis starts:
      // they arrive once the session has changed.
      const late = await pages.hold("/api/image");
      await f.locator("#winner-grid figure").nth(46).scrollIntoViewIfNeeded();
      await late.arrived;
      // Every photo the scroll brought into view has been asked for.
      for (let seen = -1; seen !== late.count(); ) {
        seen = late.count();
        await pages.page.waitForTimeout(500);
      }
      const images = [];
      let begun = false;
      pages.page.on("request", (r) => {
        const url = new URL(r.url());
        if (begun && url.pathname === "/api/image") images.push(url.searchParams.get("path") ?? "");
      });

      begun = true;
      await f.locator('[data-nav="start"]').click();
      await pages.waitView("start");
      await f.locator("#folder-input").fill(second);
      await f.locator("#prescreen").setChecked(true);
      await f.locator("#start-button").click();
      await f.locator("#start-anyway").click();
      await pages.waitView("progress");
      // The review the job leads to shows nothing of the earlier session's
      // rejects while it reads the new ones.
      const rejectsHeld = await pages.hold("/api/auto_rejected");
      backend.send({
        job: "done",
        session: {
          groups: secondNames.map((n) => [n]),
          rejected: Object.fromEntries(secondNames.slice(0, 40).map((n) => [n, "画面模糊"])),
        },
      });
      await f.locator('#app[data-view="prescreen"]').waitFor();
      await rejectsHeld.arrived;
      await pages.page.waitForTimeout(500);
      const reviewing = await f.locator("#view-prescreen").evaluate((v) => [v.innerText, v.querySelectorAll("img").length]);
      check.ok(!/IMG_\d{4}\.JPG/.test(reviewing[0]) && reviewing[1] === 0,
        `while it loads, the review shows nothing of the earlier session (${JSON.stringify(reviewing)})`);
      await rejectsHeld.release();
      await pages.waitView("prescreen");
      await f.locator(".reject-card").nth(39).waitFor({ state: "attached" });
      await late.release();
      await pages.appFrame().evaluate(() => {
        const views = document.getElementById("views");
        views.scrollTop = views.scrollHeight;
      });
      await pages.page.waitForTimeout(300);

      // While the summary reads the new session, it shows nothing of the old one.
      const held = await pages.hold("/api/status");
      await f.locator('[data-nav="summary"]').click();
      await held.arrived;
      await pages.page.waitForTimeout(500);
      const meanwhile = await f.locator("#view-summary").evaluate((v) => v.innerText);
      check.ok(!/IMG_\d{4}\.JPG/.test(meanwhile) && !meanwhile.includes(first),
        `while it loads, the summary shows nothing of the earlier session (${JSON.stringify(meanwhile.slice(0, 200))})`);
      await held.release();
      await pages.waitView("summary");
      await f.locator("#winner-grid figure").first().waitFor();
      await pages.page.waitForTimeout(500);
      await pages.idle();
      const listed = await f.locator("#winner-grid figure").evaluateAll((els) => els.map((e) => e.dataset.path));
      check.ok(listed.length === 8 && listed.every((p) => p.startsWith(`${second}/`)), `the summary lists the new session's winners (${listed.length})`);
      // Nor does the start page's card of the open session.
      const startHeld = await pages.hold("/api/status");
      await f.locator('[data-nav="start"]').click();
      await startHeld.arrived;
      await pages.page.waitForTimeout(300);
      const starting = await f.locator("#view-start .session-card").evaluate((c) => (c.hidden ? "" : c.innerText));
      check.ok(!starting.includes(first), `while it loads, the start page shows no card of the earlier session (${JSON.stringify(starting)})`);
      await startHeld.release();
      await pages.waitView("start");

      // Nor does the culling view, while it reads the new session's group.
      const groupHeld = await pages.hold("/api/group");
      await f.locator('[data-nav="cull"]').click();
      await groupHeld.arrived;
      await pages.page.waitForTimeout(500);
      const culling = await f.locator("#view-cull").evaluate((v) => [v.innerText, v.dataset.left ?? "", v.querySelectorAll("img").length]);
      check.ok(!/IMG_\d{4}\.JPG/.test(culling[0]) && !culling[1].startsWith(first) && culling[2] === 0,
        `while it loads, the culling view shows nothing of the earlier session (${JSON.stringify(culling)})`);
      await groupHeld.release();
      await pages.waitView("cull");
      // Nor does the frames view, while it frames the new session's first winner.
      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      const previewHeld = await pages.hold("/api/watermark/preview");
      await f.locator("#frames-button").click();
      await previewHeld.arrived;
      await pages.page.waitForTimeout(300);
      const framing = await f.locator("#view-frames").evaluate((v) => [v.innerText, v.querySelector("#frame-preview-img").hasAttribute("src")]);
      check.ok(!/IMG_\d{4}\.JPG/.test(framing[0]) && !framing[1],
        `while it loads, the frames view shows nothing of the earlier session (${JSON.stringify(framing[0].slice(0, 200))}, picture ${framing[1]})`);
      await previewHeld.release();
      await pages.waitView("frames");
      const asked = images.filter((p) => p.startsWith(`${first}/`));
      check.equal(asked, [], "no photo of the earlier session is asked for after the new analysis began");
      check.equal(await pages.errors(), "", "no error names a photo of the earlier session");
      await pages.shot("summary-after-new-analysis.png");
      check.equal(pages.pageErrors, [], "new analysis: no script errors");
    });
  } finally {
    nextCleanUp();
  }

  // A dry run: the summary says what it does not do (copy or move photos),
  // wherever it counts decided photos.
  const [dryWork, dryCleanUp] = workFolder("summary-dry");
  const dryFolder = path.join(dryWork, "shoot");
  makeShots(dryFolder, { "t1.jpg": ["A", small], "t2.jpg": ["A", { ...small, roll: "+6+2" }], "t3.jpg": ["B", small] });
  const dryLayout = layoutFile(dryWork, { folder: dryFolder, dry_run: true, groups: [["t1.jpg", "t2.jpg"], ["t3.jpg"]] });
  try {
    await withPages(opts, check, { backendArgs: ["--session", dryLayout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      check.equal((await api("/api/choose", { loser: "left" })).body, { done: true }, "dry run: every group is decided");
      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      await f.locator("#loser-grid figure").first().waitFor();
      const label = await f.locator("#summary-stats .stat.wide").innerText();
      check.ok(label.includes("试运行（不复制也不移动照片）") && !label.includes("不改动文件"), `the mode says what a dry run does not do (${label})`);
      const note = await f.locator("#summary-unapplied").innerText();
      check.ok(note.includes("试运行") && note.includes("不会复制或移动"), `the counts say no photo goes into winners/losers (${note})`);
      for (const [title, folderName] of [["入选照片", "winners"], ["落选照片", "losers"]]) {
        const said = await f.locator("h3", { hasText: title }).innerText();
        check.ok(said.includes(`试运行：不会复制或移动到 ${folderName}`), `the ${folderName} list says so too (${said})`);
      }
      check.equal(await f.locator("#stat-winners-unapplied").count(), 0, "a dry run counts no photo as waiting to be copied");
      check.equal(fs.readdirSync(dryFolder).filter((n) => n === "winners" || n === "losers"), [], "dry run: nothing was sorted");
      await pages.shot("summary-dry-run.png");
      check.equal(pages.pageErrors, [], "dry run: no script errors");
      check.equal(await pages.errors(), "", "dry run: no error was shown");
    });
  } finally {
    dryCleanUp();
  }

  // A regroup of an analysed shoot in copy mode, after the pre-screen was
  // confirmed and every group decided: the question says the pre-screen's
  // rejects come back among the groups, with their number; afterwards the
  // summary counts winners that are not in winners/ yet, says so where it
  // counts them, and the numbers follow the disk as the culling passes the
  // groups. Right after the regroup there is no choice to undo.
  const [regroupWork, regroupCleanUp] = workFolder("summary-regroup");
  const shoot = path.join(regroupWork, "shoot");
  makeShots(shoot, {
    "IMG_0001.jpg": ["A", {}],
    "IMG_0002.jpg": ["A", { roll: "+5+3" }],
    "IMG_0003.jpg": ["A", { blur: "0x8" }],
    "IMG_0010.jpg": ["B", {}],
    "IMG_0011.jpg": ["B", { roll: "+4+0" }],
    "IMG_0020.jpg": ["C", {}],
  });
  const inFolder = (dir) => filesIn(path.join(shoot, dir));
  try {
    await withPages(opts, check, {}, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("start");
      await f.locator("#mode-copy").check();
      await pages.startRun(shoot, { prescreen: true });
      const job = await jobEnd(api, pages.page);
      check.equal([job.status, job.error], ["done", null], "regroup: the analysis finished");
      await pages.waitView("prescreen");
      await api("/api/confirm_prescreen", {});
      for (let i = 0; i < 20; i += 1) {
        const { done } = (await api("/api/group")).body;
        if (done) break;
        await api("/api/choose", { loser: "right" });
      }
      const before = (await api("/api/status")).body;
      const held = before.prescreen_pending_count;
      check.ok(held >= 1 && before.unfinished_groups === 0, `every group is decided, ${held} photo(s) held by the pre-screen`);
      check.ok(inFolder("winners").length > 0, "the decided winners were copied into winners/");

      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      await f.locator("#regroup-button").click();
      const question = await f.locator("#regroup-confirm-row").innerText();
      check.ok(question.includes(`初筛淘汰的 ${held} 张照片`) && question.includes("回到各组"),
        `the question says the pre-screen's rejects come back among the groups (${question})`);
      check.ok(await f.locator("#regroup-confirm").isVisible() && (await f.locator("#regroup-confirm").boundingBox()).y + 20 < 720,
        "the question and its button are scrolled into view");
      await pages.shot("summary-regroup-question.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      await f.locator("#regroup-confirm").scrollIntoViewIfNeeded();
      await pages.shot("summary-regroup-question-740.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));
      // Clicked by hand where the question brought it, at the page's foot:
      // what the regroup leaves to read, at the top, comes into view.
      await f.locator("#regroup-confirm").scrollIntoViewIfNeeded();
      const confirmAt = await f.locator("#regroup-confirm").boundingBox();
      await pages.acting("/api/regroup", () =>
        pages.page.mouse.click(confirmAt.x + confirmAt.width / 2, confirmAt.y + confirmAt.height / 2, { delay: 90 }));
      check.equal(await pages.errors(), "", "the regroup is not refused");
      check.ok((await f.locator("#summary-notice").innerText()).includes(`初筛淘汰的 ${held} 张照片已回到各组`), "the notice says where the rejects went");
      const inView = await pages.appFrame().evaluate(() => {
        const shown = document.getElementById("views").getBoundingClientRect();
        const box = document.getElementById("summary-notice").getBoundingClientRect();
        return [box.height > 0, box.top >= shown.top && box.bottom <= shown.bottom, document.getElementById("views").scrollHeight > shown.height];
      });
      check.equal(inView, [true, true, true], "the regroup's notice is in view, though the summary is longer than the window");

      // Winners counted, none of them in winners/.
      const after = (await api("/api/status")).body;
      check.ok(after.winner_count > 0 && after.unapplied_winners === after.winner_count,
        `after the regroup the decided winners all wait (${after.unapplied_winners} of ${after.winner_count})`);
      check.equal([...inFolder("winners"), ...inFolder("losers")], [], "winners/ and losers/ are empty");
      const waiting = async () => ({
        stat: (await f.locator("#stat-winners-unapplied").count()) ? await f.locator("#stat-winners-unapplied").innerText() : "",
        note: await f.locator("#summary-unapplied").innerText(),
        title: await f.locator("h3", { hasText: "入选照片" }).innerText(),
      });
      let shown = await waiting();
      check.equal(shown.stat, `其中 ${after.unapplied_winners} 张未复制`, "the winners count says how many are not copied yet");
      check.ok(shown.note.includes(`入选的 ${after.unapplied_winners} 张`) && shown.note.includes("还没有复制到 winners/losers") &&
        shown.note.includes("挑选进行到它们所在的组时"), `the summary says they will be copied as their groups are passed (${shown.note})`);
      check.ok(shown.title.includes(`其中 ${after.unapplied_winners} 张还没有复制到 winners`), `the winners list says so too (${shown.title})`);
      await f.locator("#summary-stats").scrollIntoViewIfNeeded();
      await pages.shot("summary-after-regroup.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      await f.locator("#summary-stats").scrollIntoViewIfNeeded();
      await pages.shot("summary-after-regroup-740.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));

      // Right after the regroup the culling page has no choice to undo.
      await f.locator('[data-nav="cull"]').click();
      await pages.waitView("cull");
      check.ok(await f.locator("#undo-button").isDisabled(), "right after a regroup the undo control is off");
      // The culling decides the groups one by one and passes the ones the
      // regroup decided: at every step the winners counted as copied are
      // the files in winners/, and at the end none waits.
      await f.locator(".cull-head .head-facts").click();
      await pages.acting("/api/choose", () => pages.page.keyboard.press("ArrowLeft"));
      await f.locator("#undo-button:not([disabled])").waitFor().catch(() => {});
      check.ok(await f.locator("#undo-button").isEnabled(), "after a choice the undo control is on");
      const agrees = [];
      for (let i = 0; i < 20 && (await pages.view()) === "cull"; i += 1) {
        const s = (await api("/api/status")).body;
        agrees.push(inFolder("winners").length === s.winner_count - s.unapplied_winners);
        await f.locator(".cull-head .head-facts").click();
        await pages.acting("/api/choose", () => pages.page.keyboard.press("ArrowLeft"));
      }
      await pages.waitView("summary");
      check.ok(agrees.length > 0 && agrees.every(Boolean), `the winners not counted as waiting are the files in winners/ at every step (${agrees})`);
      const end = (await api("/api/status")).body;
      check.equal([end.unapplied_winners, inFolder("winners").length], [0, end.winner_count], "once every group is passed every winner is in winners/");
      shown = await waiting();
      check.equal([shown.stat, shown.note], ["", ""], "then the summary counts none as waiting");
      check.equal(pages.pageErrors, [], "regroup: no script errors");
      check.equal(await pages.errors(), "", "regroup: no error was shown");
    });
  } finally {
    regroupCleanUp();
  }

  // No session: the summary says so across its card, in the whole page and
  // in the desktop window's 740 px frame, and speaks of no photos.
  await withPages(opts, check, {}, async ({ pages }) => {
    const f = pages.frame;
    await pages.waitView("start");
    await f.locator('[data-nav="summary"]').click();
    await pages.waitView("summary");
    for (const width of ["", "740px"]) {
      const at = width || "1080px";
      await pages.page.evaluate((w) => (document.getElementById("frame").style.width = w), width);
      const said = await f.locator("#view-summary").innerText();
      check.ok(said.includes("当前没有会话"), `${at}: the summary says there is no session`);
      check.ok(!said.includes("所有照片都已分析") && !said.includes("未分析的照片"), `${at}: the summary speaks of no photos (${JSON.stringify(said)})`);
      const lines = await f.locator("#summary-stats", { hasText: "当前没有会话" }).evaluate((stats) => {
        const range = document.createRange();
        range.selectNodeContents(stats);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      check.equal(lines, 1, `${at}: the no-session sentence reads on one line`);
      check.ok(await f.locator("#view-summary button", { hasText: "去开始页" }).isVisible(), `${at}: the start page is offered`);
      await pages.shot(`summary-no-session${width ? "-740" : ""}.png`);
    }
    check.equal(pages.pageErrors, [], "no session: no script errors");
    check.equal(await pages.errors(), "", "no session: no error was shown");
  });
});
