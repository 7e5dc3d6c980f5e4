// Long file names through a job's pages: burst frames whose names differ
// only in their numbers near the end stay told apart wherever a name is cut
// (the progress list, the pre-screen grid, the culling panes, the summary),
// in the whole 1080 px page and in the desktop window's 740 px frame, the
// whole name shows on hover and the name still reads as one line of text. The job follows the test's script
// (pages_test_server --scripted-job).

import path from "node:path";

import { makeShots, runTest, withPages, workFolder } from "./harness.mjs";

const STEM = "2024-05-01_wedding_ceremony_north_hall_";
const NAMES = ["0012", "0013", "0014"].map((n) => `${STEM}${n}.jpg`);
// The end of a name that tells the frames of a burst apart.
const END = "0012.jpg".length;

// Every name of `names` shown under `scope`: whether its end can be read and
// its whole text is at hand on hover. Answers the problems found and the
// names seen.
function namesOnShow({ scope, names, end }) {
  const problems = [];
  const seen = new Set();
  // The box an element's content is painted in, after every clipping ancestor.
  const clipOf = (node) => {
    let box = node.getBoundingClientRect();
    box = { left: box.left, right: box.right };
    for (let up = node; up && up !== document.documentElement; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (up !== node && style.overflowX === "visible") continue;
      const r = up.getBoundingClientRect();
      box = { left: Math.max(box.left, r.left), right: Math.min(box.right, r.right) };
    }
    return box;
  };
  for (const root of document.querySelectorAll(scope)) {
    for (const node of root.querySelectorAll("*")) {
      const text = node.textContent;
      // The element that holds the name and nothing else.
      if (!names.includes(text) || [...node.children].some((c) => c.textContent === text)) continue;
      if (node.getClientRects().length === 0) continue;
      seen.add(text);
      const hover = node.closest("[title]")?.getAttribute("title") ?? "";
      if (!hover.endsWith(text)) problems.push(`${text}: no whole name on hover (${hover})`);
      // Read out or copied, the name is still one line of text.
      if (node.innerText !== text) problems.push(`${text}: reads as ${JSON.stringify(node.innerText)}`);
      // The characters of the end, each where it is painted.
      const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
      const chars = [];
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        for (let i = 0; i < t.data.length; i += 1) chars.push([t, i]);
      }
      const clip = clipOf(node);
      const hidden = chars.slice(-end).filter(([t, i]) => {
        const range = document.createRange();
        range.setStart(t, i);
        range.setEnd(t, i + 1);
        const r = range.getBoundingClientRect();
        return r.width === 0 || r.left < clip.left - 0.5 || r.right > clip.right + 0.5;
      });
      if (hidden.length) problems.push(`${text}: its end is cut (${hidden.map(([t, i]) => t.data[i]).join("")} hidden)`);
    }
  }
  return { problems, seen: [...seen].sort() };
}

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("names");
  const folder = path.join(work, "shoot");
  const small = { size: "320x240" };
  makeShots(folder, {
    [NAMES[0]]: ["A", small],
    [NAMES[1]]: ["A", { ...small, roll: "+9+3" }],
    [NAMES[2]]: ["A", { ...small, blur: "0x5" }],
  });

  try {
    await withPages(opts, check, { backendArgs: ["--scripted-job"] }, async ({ pages, backend }) => {
      const f = pages.frame;
      const page = pages.page;
      // Looks at the names under `scope` in the page and in the desktop frame.
      const namesReadable = async (where, scope, names, shot) => {
        for (const width of ["", "740px"]) {
          await page.evaluate((w) => (document.getElementById("frame").style.width = w), width);
          const at = `${where} at ${width || "1080px"}`;
          const { problems, seen } = await pages.appFrame().evaluate(namesOnShow, { scope, names, end: END });
          check.equal(seen, [...names].sort(), `${at}: every long name is shown`);
          check.equal(problems, [], `${at}: each name keeps its end visible and shows whole on hover`);
          await pages.shot(`${shot}${width ? "-740" : ""}.png`);
        }
        await page.evaluate(() => (document.getElementById("frame").style.width = ""));
      };

      await pages.waitView("start");
      await pages.startRun(folder, { prescreen: true });
      backend.send({ job: "phase", status: "hashing", label: "读取图片与计算 Fast 特征…", done: 3, total: 3 });
      backend.send({
        job: "photos",
        photos: [{ name: NAMES[0] }, { name: NAMES[1] }, { name: NAMES[2], reject: true, reason: "画面模糊" }],
      });
      await f.locator("#job-events .event").nth(2).waitFor();
      await namesReadable("progress list", "#job-events", NAMES, "names-progress");

      // The job hands its session over; the pages go on to the review.
      backend.send({ job: "done", session: { groups: [NAMES], rejected: { [NAMES[2]]: "画面模糊" } } });
      await pages.waitView("prescreen", 30000);
      await f.locator(".reject-card").first().waitFor();
      await namesReadable("pre-screen grid", "#reject-grid", [NAMES[2]], "names-prescreen");

      await pages.acting("/api/confirm_prescreen", () => f.locator("#confirm-prescreen").click());
      await pages.waitView("cull");
      await f.locator(".pane-right").waitFor();
      await namesReadable("culling panes", "#view-cull .stage", NAMES.slice(0, 2), "names-cull");

      // Keep the left frame: the group is decided and the summary follows.
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      await pages.waitView("summary");
      await f.locator("#loser-grid figure").nth(1).waitFor();
      await f.locator("#winner-grid").scrollIntoViewIfNeeded();
      await namesReadable("summary", "#winner-grid, #loser-grid", NAMES, "names-summary");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }
});
