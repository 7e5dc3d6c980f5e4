// A riviro analysis through the pages against the real backend and its real
// job: the stand-in expert component installed from its folder, an AI
// provider saved against a stand-in language-model service that rejects the
// smaller frames. The start view offers riviro, the progress view shows each
// photo's review verdict, and the culling view the rejected photo's reason
// beside the photo the review kept. With the pre-screen on, the review of
// the rejects names the AI review and its reason, a restored reject's
// caption gives that reason once, and the summary names the review of a
// reject it still holds.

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
  // The same burst, and a frame of another scene the review rejects too.
  const screened = path.join(work, "screened");
  makeShots(screened, {
    "IMG_0101.jpg": ["A", {}],
    "IMG_0102.jpg": ["A", { roll: "+5+3", size: "600x450" }],
    "IMG_0103.jpg": ["C", { size: "600x450" }],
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
      await pages.waitView("cull");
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

      // With the pre-screen on, the review's rejects wait in the review of
      // the rejects. The burst of the first analysis is left undecided.
      await pages.startRun(screened, { engine: "riviro", prescreen: true, dropOpenSession: true });
      const second = await jobEnd(api, pages.page);
      check.equal([second.status, second.error], ["done", null], "the riviro analysis with the pre-screen finished");
      await pages.waitView("prescreen");
      const card = (name) => f.locator(".reject-card", { hasText: name });
      await card("IMG_0102.jpg").waitFor();
      await pages.appFrame().waitForFunction(() => document.querySelectorAll(".reject-card .review-verdict").length >= 2, null).catch(() => {});
      for (const name of ["IMG_0102.jpg", "IMG_0103.jpg"]) {
        const said = await card(name).innerText();
        check.ok(said.includes("AI 评审淘汰") && said.includes("主体轻微失焦（问题：失焦）"), `the review names the AI review and its reason for ${name} (${said})`);
      }
      const heading = await f.locator(".view-prescreen h2").innerText();
      check.ok(heading.includes("AI 评审"), `the heading counts the AI review's rejects (${heading})`);
      await pages.shot("riviro-prescreen.png");
      await pages.page.setViewportSize({ width: 740, height: 720 });
      await pages.shot("riviro-prescreen-740.png");
      await pages.page.setViewportSize({ width: 1080, height: 720 });

      // A restored reject goes back into its burst: its caption gives the reason once.
      await pages.acting("/api/auto_rejected", () => card("IMG_0102.jpg").locator("button.restore").click());
      await pages.acting("/api/confirm_prescreen", () => f.locator("#confirm-prescreen").click());
      await pages.waitView("cull");
      const restored = f.locator(".pane", { hasText: "IMG_0102.jpg" });
      await restored.waitFor();
      await restored.locator(".review-fact").waitFor();
      const caption = await restored.locator("figcaption").innerText();
      check.equal(caption.split("主体轻微失焦").length - 1, 1, `the restored photo's caption gives the reason once (${caption})`);
      check.ok(caption.includes("AI 评审淘汰：主体轻微失焦"), `the reason is the AI review's (${caption})`);
      await pages.shot("riviro-cull-restored.png");
      await pages.page.setViewportSize({ width: 740, height: 720 });
      await pages.shot("riviro-cull-restored-740.png");
      await pages.page.setViewportSize({ width: 1080, height: 720 });

      // Keep the kept frame; the reject still held shows in the summary as the review's.
      const pair = await pages.cullState();
      const keep = pair.left.endsWith("IMG_0101.jpg") ? "#keep-left" : "#keep-right";
      await pages.acting("/api/choose", () => f.locator(keep).click());
      await f.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      const held = f.locator(`#loser-grid figure[data-path="${path.join(screened, "IMG_0103.jpg")}"]`);
      await held.waitFor();
      const note = await held.locator(".photo-note").innerText();
      check.equal(note, "AI 评审淘汰：主体轻微失焦", "the summary names the review of a reject it holds");
      await held.scrollIntoViewIfNeeded();
      await pages.shot("riviro-summary.png");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    await llm.close();
    cleanUp();
  }
});
