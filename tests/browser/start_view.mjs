// The start view: the engine hint, the folder preview (stable while it
// loads, an empty folder, a folder sorted before, framed exports that are
// no sorted photos), the grouping settings' bounds, the start button's
// single start, and the question before a start drops a session with
// photos still to sort. Jobs follow the test's script (pages_test_server
// --scripted-job), so a started job stays running.

import fs from "node:fs";
import path from "node:path";

import { layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("start");
  const shoot = path.join(work, "shoot");
  const other = path.join(work, "other");
  const empty = path.join(work, "empty");
  const sorted = path.join(work, "sorted");
  makeShots(shoot, { "a1.jpg": ["A", {}], "a2.jpg": ["A", { roll: "+4+2" }], "b1.jpg": ["B", {}] });
  makeShots(other, { "c1.jpg": ["C", {}], "c2.jpg": ["C", { roll: "+3+3" }] });
  fs.mkdirSync(empty);
  fs.writeFileSync(path.join(empty, "notes.txt"), "no photos here");
  makeShots(sorted, { "d1.jpg": ["D", {}] });
  makeShots(path.join(sorted, "winners"), { "e1.jpg": ["E", {}], "e2.jpg": ["E", { roll: "+2+2" }] });
  makeShots(path.join(sorted, "losers"), { "e3.jpg": ["E", { blur: "0x4" }] });
  // Framed exports of the winners: no sorted photos of their own.
  makeShots(path.join(sorted, "winners", "watermarked_20240501_120000"), { "e1.jpg": ["E", {}], "e2.jpg": ["E", { roll: "+2+2" }] });
  // A dry run's framed export: the folder was never sorted.
  const framedOnly = path.join(work, "framed-only");
  makeShots(framedOnly, { "f1.jpg": ["A", {}] });
  makeShots(path.join(framedOnly, "winners", "watermarked_20240501_120000"), { "f1.jpg": ["A", {}] });

  try {
    await withPages(opts, check, { backendArgs: ["--scripted-job"] }, async ({ pages, backend, api }) => {
      const f = pages.frame;
      await pages.waitView("start");
      const starts = pages.countRequests("/api/start");
      const startButton = f.locator("#start-button");
      const look = async (folder) => {
        await pages.acting("/api/peek_folder", () => f.locator("#folder-input").fill(folder).then(() => f.locator("#peek-button").click()));
        await f.locator("#peek-box:not(.looking)").waitFor();
      };

      // Without model components only the fast engine can be chosen; the
      // hint describes it (components_view.mjs chooses the others).
      await f.locator('#engine option[value="expert"][disabled]').waitFor({ state: "attached" });
      check.ok((await f.locator("#engine-hint").innerText()).startsWith("快速"), "the engine hint describes the fast engine");

      // A folder the preview found empty is not started on.
      await look(empty);
      check.ok((await f.locator("#peek-notice").innerText()).includes("没有可以分析的照片"), "the preview says the folder holds no photo");
      await startButton.click();
      await f.locator("#errors .error-text").first().waitFor();
      check.ok((await pages.errors()).includes("没有可以分析的照片"), "starting on an empty folder says there is nothing to analyse");
      check.equal([starts(), await pages.view()], [0, "start"], "an empty folder starts nothing and stays on the start view");
      await pages.clearErrors();

      // Grouping settings outside their bounds are refused with the reason.
      await look(shoot);
      await f.locator("details.grouping summary").click();
      const refusals = [
        ["#threshold-near", "-3", "近似阈值必须在 1 到 18 之间："],
        ["#threshold-near", "19", "近似阈值必须在 1 到 18 之间："],
        ["#threshold-near", "10.5", "近似阈值必须是整数"],
        ["#threshold-far", "2", "组规模参数必须在 3 到 12 之间："],
        ["#threshold-far", "40", "组规模参数必须在 3 到 12 之间："],
        ["#near-seconds", "5", "连拍时间窗必须在 25 到 86400 之间："],
        ["#near-seconds", "-60", "连拍时间窗必须在 25 到 86400 之间："],
      ];
      for (const [input, value, said] of refusals) {
        const before = await f.locator(input).inputValue();
        await f.locator(input).fill(value);
        await startButton.click();
        await f.locator("#errors .error-text").first().waitFor();
        const shown = await pages.errors();
        check.ok(shown.includes(said), `${input} = ${value} is refused with its reason (${shown})`);
        check.equal(await f.locator(input).getAttribute("aria-invalid"), "true", `${input} = ${value} is marked`);
        await pages.clearErrors();
        await f.locator(input).fill(before);
      }
      check.equal(starts(), 0, "no refused setting reaches the engine");

      // A folder sorted by an earlier session: the preview says so, and a
      // start asks once more before it goes.
      await look(sorted);
      const note = await f.locator("#sorted-note").innerText();
      check.ok(note.includes("winners 里 2 张") && note.includes("losers 里 1 张"),
        `the preview counts the sorted photos, not their framed exports (${note})`);
      await pages.shot("start-sorted-folder.png");
      await startButton.click();
      await f.locator("#start-confirm:not([hidden])").waitFor();
      check.equal(starts(), 0, "a start on a sorted folder waits for the second yes");
      await f.locator("#start-confirm button", { hasText: "取消" }).click();
      check.ok(await f.locator("#start-confirm").isHidden(), "the second question can be declined");

      // Framed exports alone do not make a folder sorted.
      await look(framedOnly);
      check.equal(await f.locator("#sorted-note").count(), 0, "a folder with framed exports only is not called sorted");
      check.ok((await f.locator("#peek-box").innerText()).includes("1 张照片"), "its one photo is counted");

      // The first click after the folder text changed is not lost: the
      // preview keeps its height while it looks, so nothing moves under the
      // pointer, and the start waits for the look's answer.
      await look(shoot);
      for (const [input, value] of [["#threshold-near", "18"], ["#threshold-far", "3"], ["#near-seconds", "25"]]) {
        await f.locator(input).fill(value);
      }
      await f.locator("#folder-input").fill(other);
      const before = await startButton.boundingBox();
      const peeks = await pages.hold("/api/peek_folder");
      const sent = pages.page.waitForRequest((r) => new URL(r.url()).pathname === "/api/start");
      await startButton.click(); // the field's change event starts the look
      await peeks.arrived;
      const during = await startButton.boundingBox();
      check.equal([during.x, during.y], [before.x, before.y], "the start button stays put while the preview looks");
      check.equal(starts(), 0, "the start waits for the preview's answer");
      await peeks.release();
      const body = JSON.parse((await sent).postData());
      check.equal(
        [body.folder, body.threshold_near, body.threshold_far, body.near_seconds],
        [other, 18, 3, 25],
        "the first click starts the job on the new folder with the settings at their bounds",
      );
      await pages.waitView("progress");
      backend.send({ job: "error", error: "stopped by the test" });
      await pages.frame.locator("#job-status.status-error").waitFor();

      // A double click starts one job and reports no refusal of its own second click.
      await f.locator('[data-nav="start"]').click();
      await pages.waitView("start");
      await f.locator("#peek-box:not(.looking)").waitFor();
      const sentBefore = starts();
      await startButton.dblclick();
      await pages.waitView("progress");
      await pages.idle();
      check.equal(starts() - sentBefore, 1, "a double click sends one start");
      check.equal(await pages.errors(), "", "a double click shows no refusal");
      check.equal((await api("/api/job")).body.status, "scanning", "the one job runs");
      backend.send({ job: "error", error: "stopped by the test" });
      await pages.frame.locator("#job-status.status-error").waitFor();

      check.equal(pages.pageErrors, [], "no script errors");
    });
  } finally {
    cleanUp();
  }

  // A new analysis while the open session still has photos to sort: the
  // start asks first and says how many; 取消 keeps the session as it was.
  // Decided photos wait too while the pre-screen review holds them back. A
  // session whose every group is decided and sorted starts at once; a dry
  // run sorts nothing, so only its groups still to decide are asked about.
  const [openWork, openCleanUp] = workFolder("start-open");
  const next = path.join(openWork, "next");
  const tiny = { size: "160x120" };
  makeShots(next, { "n1.jpg": ["D", tiny] });
  const cases = [
    {
      // The single photo after the pair is decided, but sorted only once the culling passes it.
      what: "copy mode, a pair still to decide",
      layout: { groups: [["a1.jpg", "a2.jpg"], ["c1.jpg"]] },
      asks: ["当前会话里 1 组（2 张照片）还没有挑完，另有 1 张照片已经决定，但还没有复制到 winners/losers", "这些照片不会复制到 winners 或 losers"],
      notAsked: [],
      settle: (api) => api("/api/choose", { loser: "right" }),
    },
    {
      what: "move mode, every group decided, the review not confirmed",
      layout: { mode: "move", groups: [["b1.jpg", "b2.jpg"], ["c1.jpg"]], rejected: { "b2.jpg": "画面模糊" } },
      asks: ["当前会话里 3 张照片已经决定，但还没有移入 winners/losers", "这些照片会留在原处"],
      notAsked: ["还没有挑完"],
      settle: (api) => api("/api/confirm_prescreen", {}),
    },
    {
      // A plain file stands where the winners folder would be made: the
      // photo stays, and its sidecar with it (a file, not a photo).
      what: "copy mode, a decided photo that could not be copied",
      layout: { groups: [["c1.jpg"]], companions: { "c1.jpg": ["c1.xmp"] } },
      prepare: (open) => {
        fs.writeFileSync(path.join(open, "winners"), "not a folder");
        fs.writeFileSync(path.join(open, "c1.xmp"), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
      },
      asks: ["当前会话里 1 张照片已经决定，但还没有复制到 winners/losers"],
      notAsked: ["还没有挑完"],
      settle: async (api, open) => {
        fs.rmSync(path.join(open, "winners"));
        const [stayed] = (await api("/api/status")).body.unsorted;
        await api("/api/reopen_group", { group_id: stayed.group_id });
        return api("/api/choose", { loser: "right" }); // keeps it, now into winners
      },
    },
    {
      what: "dry run, a pair still to decide beside a decided group",
      layout: { dry_run: true, groups: [["a1.jpg", "a2.jpg"], ["b1.jpg", "b2.jpg"]], rejected: { "b2.jpg": "画面模糊" } },
      asks: ["当前会话（试运行）里 1 组（2 张照片）还没有挑完", "这些组不会再有挑选结果"],
      notAsked: ["已经决定", "winners"],
      settle: async (api) => {
        await api("/api/confirm_prescreen", {});
        return api("/api/choose", { loser: "left" });
      },
    },
  ];
  try {
    for (const [i, c] of cases.entries()) {
      // Each session sorts its own copy of the shoot.
      const open = path.join(openWork, `open-${i}`);
      makeShots(open, {
        "a1.jpg": ["A", tiny],
        "a2.jpg": ["A", { ...tiny, roll: "+4+2" }],
        "b1.jpg": ["B", tiny],
        "b2.jpg": ["B", { ...tiny, blur: "0x4" }],
        "c1.jpg": ["C", tiny],
      });
      c.prepare?.(open);
      const layout = layoutFile(openWork, { folder: open, ...c.layout });
      await withPages(opts, check, { backendArgs: ["--session", layout, "--scripted-job"] }, async ({ pages, api }) => {
        const f = pages.frame;
        await pages.waitView(c.layout.rejected ? "prescreen" : "cull");
        const before = (await api("/api/status")).body;
        const starts = pages.countRequests("/api/start");
        await f.locator('[data-nav="start"]').click();
        await pages.waitView("start");
        await f.locator("#folder-input").fill(next);
        await f.locator("#start-button").click();
        await f.locator("#start-confirm:not([hidden])").waitFor().catch(() => {});
        const asked = (await f.locator("#start-confirm").isVisible()) ? await f.locator("#start-confirm").innerText() : "";
        for (const text of c.asks) check.ok(asked.includes(text), `${c.what}: the start asks first, saying "${text}" (${JSON.stringify(asked)})`);
        for (const text of c.notAsked) check.ok(!asked.includes(text), `${c.what}: the question does not say "${text}"`);
        await pages.shot(`start-open-session-${i}.png`);
        await f.locator("#start-confirm button", { hasText: "取消" }).click();
        check.equal([starts(), await pages.view()], [0, "start"], `${c.what}: 取消 starts nothing`);
        check.equal((await api("/api/status")).body, before, `${c.what}: 取消 keeps the session as it was`);

        // Every group decided and sorted: the start goes at once.
        await c.settle(api, open);
        const after = (await api("/api/status")).body;
        check.equal([after.unfinished_groups, after.unfinished_photos, after.unsorted], [0, 0, []], `${c.what}: every group is decided and sorted now`);
        await pages.acting("/api/start", () => f.locator("#start-button").click());
        await pages.waitView("progress");
        check.equal(starts(), 1, `${c.what}: a session decided and sorted starts without a question`);
        check.equal(pages.pageErrors, [], `${c.what}: no script errors`);
      });
    }
  } finally {
    openCleanUp();
  }
});
