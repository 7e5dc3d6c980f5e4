// A riviro analysis through the pages against the real backend and its real
// job: the stand-in expert component installed from its folder, an AI
// provider saved against a stand-in language-model service that rejects the
// smaller frame of a burst. The start view offers riviro, the progress view
// shows each photo's review verdict, and the culling view the rejected
// photo's reason beside the photo the review kept.

import path from "node:path";

import { jobEnd, makeShots, runTest, withPages, workFolder } from "./harness.mjs";
import { standInComponentsDir, startLlmStub } from "./stand_ins.mjs";

const KEY = "sk-riviro-pages-0123456789";
const REJECT = { verdict: "reject", reason: "主体轻微失焦", flaws: "失焦", fixable: "否" };
const PASS = { verdict: "pass", reason: "构图完整，对焦清晰", flaws: "", fixable: "无" };

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("riviro");
  const folder = path.join(work, "shoot");
  // One burst of two frames; the second is smaller, and the review rejects it.
  makeShots(folder, {
    "IMG_0001.jpg": ["A", {}],
    "IMG_0002.jpg": ["A", { roll: "+5+3", size: "600x450" }],
  });
  const llm = await startLlmStub({
    key: KEY,
    models: ["stub-vision"],
    verdictFor: (size) => (size?.width === 600 ? REJECT : PASS),
  });
  try {
    await withPages(opts, check, {}, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("start");
      const installed = await api("/api/model_components/install", {
        id: "expert",
        source_dir: path.join(standInComponentsDir(), "expert"),
      });
      check.equal([installed.status, installed.body.ok], [200, true], "the stand-in expert component installs");
      const saved = await api("/api/llm/provider", {
        protocol: "openai_chat_completions",
        base_url: llm.base,
        model: "stub-vision",
        api_key: KEY,
        max_concurrency: 1,
      });
      check.equal([saved.status, saved.body.configured], [200, true], "the provider is saved");

      // The start view reads the capabilities again when it is entered.
      await f.locator('[data-nav="components"]').click();
      await pages.waitView("components");
      await pages.startRun(folder, { engine: "riviro", prescreen: false });

      const job = await jobEnd(api, pages.page);
      check.equal([job.status, job.error], ["done", null], "the riviro analysis finished");
      const reviewed = llm.requests.filter((r) => r.path === "/v1/chat/completions");
      check.equal(
        reviewed.map((r) => [r.authorization === `Bearer ${KEY}`, r.size?.width]).sort(),
        [
          [true, 600],
          [true, 640],
        ],
        "each photo was sent for review once, with the saved key",
      );

      // Once the job is done the pages move on to the culling view, where
      // the rejected frame carries the review's reason.
      await pages.waitView("cull", 30000);
      await f.locator(".pane-left img.photo:not(.loading)").waitFor();
      const panes = await f.locator(".pane").allInnerTexts();
      const rejected = panes.find((t) => t.includes("IMG_0002.jpg")) ?? "";
      const kept = panes.find((t) => t.includes("IMG_0001.jpg")) ?? "";
      check.ok(rejected.includes("AI 评审淘汰：主体轻微失焦（问题：失焦）"), `the rejected photo shows the review's reason (${rejected})`);
      check.ok(kept.includes("AI 评审通过：构图完整，对焦清晰"), `the kept photo shows its passing review (${kept})`);
      await pages.shot("riviro-cull.png");

      // The job's events carry the review verdicts.
      await f.locator('[data-nav="progress"]').click();
      await pages.waitView("progress");
      const event = (name) => f.locator("#job-events .event", { hasText: name });
      await event("IMG_0002.jpg").waitFor();
      const rejectEvent = await event("IMG_0002.jpg").innerText();
      check.ok(rejectEvent.includes("AI 评审淘汰") && rejectEvent.includes("主体轻微失焦"), `the progress view shows the reject and its reason (${rejectEvent})`);
      check.ok((await event("IMG_0001.jpg").innerText()).includes("AI 评审通过"), "the progress view shows the pass");
      check.equal(
        await event("IMG_0001.jpg").locator(".event-reason").evaluateAll((els) => els.map((e) => [e.textContent, e.classList.contains("kept")])),
        [["构图完整，对焦清晰", true]],
        "the reason of a passing review is not shown as a warning",
      );
      await pages.shot("riviro-progress.png");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    await llm.close();
    cleanUp();
  }
});
