// What the expert and riviro engines add to the culling view: faces, open
// eyes, aesthetic scores and warnings, and the AI review's verdict with its
// reason, each where the photo's display data has them.

import path from "node:path";

import { layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("engines");
  const folder = path.join(work, "shoot");
  const small = { size: "480x360" };
  makeShots(folder, {
    "e1.jpg": ["A", small],
    "e2.jpg": ["A", { ...small, roll: "+9+3" }],
    "f1.jpg": ["B", small],
    "f2.jpg": ["B", { ...small, roll: "+5+0" }],
  });
  const layout = layoutFile(work, {
    folder,
    groups: [["e1.jpg", "e2.jpg"], ["f1.jpg", "f2.jpg"]],
    meta: {
      // A riviro photo the review gave up, and one it kept.
      "e1.jpg": {
        quality_score: 61.5,
        face_count: 2,
        eyes_open_score: 0.1234,
        face_sharpness: 88.25,
        aesthetic_score: 4.5678,
        musiq_score: 55.04,
        clipiqa_score: 0.4321,
        flags: ["eyes_closed", "llm_reject"],
        auto_reject: true,
        reject_reason: "闭眼",
        // The service's own spelling: any letter case rejects.
        llm_verdict: "Reject",
        llm_reason: "主体闭眼，表情不自然",
        llm_flaws: "闭眼",
      },
      "e2.jpg": { quality_score: 70, face_count: 0, aesthetic_score: null, flags: ["llm_pass"], llm_verdict: "pass", llm_reason: "构图完整" },
      // Fast-engine photos: none of the expert keys.
      "f1.jpg": { quality_score: 50, flags: [] },
      "f2.jpg": { quality_score: 40 },
    },
  });

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("cull");
      await f.locator(".pane-left img.photo:not(.loading)").waitFor();
      const caption = (side) => f.locator(`.pane-${side} figcaption`).innerText();

      const left = await caption("left");
      for (const text of ["人脸 2", "睁眼 0.12", "人脸清晰度 88.3", "审美 4.57", "MUSIQ 55.0", "CLIP-IQA+ 0.432", "闭眼"]) {
        check.ok(left.includes(text), `the expert facts of the left photo show "${text}"`);
      }
      check.ok(left.includes("AI 评审淘汰：主体闭眼，表情不自然（问题：闭眼）"), "the review's verdict, reason and flaws are shown");
      check.ok(await f.locator(".pane-left .review-fact.bad").isVisible(), "a rejecting review is marked as bad");
      const right = await caption("right");
      check.ok(right.includes("无人脸") && right.includes("AI 评审通过：构图完整"), "a kept photo shows no faces and its passing review");
      check.ok(!right.includes("审美"), "a missing aesthetic score is not shown");
      check.ok(!right.includes("llm_pass"), "flags without a text are not shown raw");
      await pages.shot("cull-expert-fields.png");

      // A fast-engine pair: no expert line, no review line.
      check.equal((await api("/api/choose", { loser: "right" })).status, 200, "the first group is decided");
      await pages.page.reload();
      await pages.waitView("cull");
      await f.locator(".pane-left img.photo:not(.loading)").waitFor();
      check.equal((await pages.cullState()).left, path.join(folder, "f1.jpg"), "the fast-engine group is shown next");
      check.equal(await f.locator(".pane .expert-facts, .pane .review-fact").count(), 0, "fast-engine photos have no expert or review line");
      await pages.fitsWidth("culling view with expert facts");
      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }
});
