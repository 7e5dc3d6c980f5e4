// File names through a job's pages: burst frames whose names differ only in
// their numbers near the end stay told apart wherever a name is cut (the
// progress list, the pre-screen grid, the culling panes, the summary), in
// the whole page at 1080 and 1600 px and in the desktop window's 740 px
// frame. A name that does not fit shows an ellipsis where it is cut, every
// character shown is whole (a camera's name one letter longer than the kept
// end too), the whole name shows on hover and the name still reads as one
// line of text. The job follows the test's script (pages_test_server
// --scripted-job).

import { execFileSync } from "node:child_process";
import path from "node:path";

import { makeShots, runTest, withPages, workFolder } from "./harness.mjs";

const STEM = "2024-05-01_wedding_ceremony_north_hall_";
const NAMES = ["0012", "0013", "0014"].map((n) => `${STEM}${n}.jpg`);
// A camera's names: one letter more than the end a cut keeps.
const SHORT = ["IMG_50025.JPG", "IMG_50026.JPG"];
// The end of a name that tells the frames of a burst apart.
const END = "0012.jpg".length;

// The page widths a name is looked at in: the whole page in the test's
// window and in a wide one, and the desktop window's frame.
const WIDTHS = [
  { at: "1080 px", viewport: 1080, frame: "" },
  { at: "740 px", viewport: 1080, frame: "740px" },
  { at: "1600 px", viewport: 1600, frame: "" },
];

// Every name of `names` shown under `scope`: whether its end can be read,
// every character of it is shown whole or not at all, it is cut in one
// place at most, and its whole text is at hand on hover. Answers the
// problems found, the names seen and, for each name cut, the box between
// the characters shown on either side of the cut (where the ellipsis must
// be). With `reveal`, the name of that index is scrolled into view first and
// only it is looked at.
function namesOnShow({ scope, names, end, reveal = null }) {
  const problems = [];
  const seen = new Set();
  const cuts = [];
  const ruler = document.createElement("canvas").getContext("2d");
  // The boxes that clip what is painted inside `element`, innermost first.
  // A box that ends its text in an ellipsis when it overflows gives up the
  // characters that reach into the ellipsis's room, except the first one
  // of its text, which is clipped.
  const clipsOf = (element) => {
    const boxes = [];
    for (let up = element; up && up !== document.documentElement; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX === "visible") continue;
      const r = up.getBoundingClientRect();
      const box = { element: up, left: r.left, right: r.right, ellipsis: 0 };
      if (style.textOverflow === "ellipsis" && up.scrollWidth > up.clientWidth) {
        ruler.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        box.ellipsis = ruler.measureText("…").width;
      }
      boxes.push(box);
    }
    return boxes;
  };
  const firstIn = (element, t, i) => {
    const range = document.createRange();
    range.setStart(element, 0);
    range.setEnd(t, i);
    return range.toString() === "";
  };
  // Where a character is painted: "shown" whole, "hidden", or "part" of it.
  const stateOf = (r, boxes, t, i) => {
    if (r.width === 0) return "hidden";
    for (const box of boxes) {
      if (box.ellipsis && r.right > box.right - box.ellipsis + 0.5 && !firstIn(box.element, t, i)) return "hidden";
      if (r.right <= box.left + 0.5 || r.left >= box.right - 0.5) return "hidden";
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) return "part";
    }
    return "shown";
  };
  const labels = [];
  for (const root of document.querySelectorAll(scope)) {
    for (const node of root.querySelectorAll("*")) {
      const text = node.textContent;
      // The element that holds the name and nothing else.
      if (!names.includes(text) || [...node.children].some((c) => c.textContent === text)) continue;
      if (node.getClientRects().length === 0) continue;
      labels.push(node);
    }
  }
  labels.forEach((node, index) => {
    if (reveal !== null && index !== reveal) return;
    if (reveal !== null) node.scrollIntoView({ block: "center", inline: "nearest" });
    const text = node.textContent;
    seen.add(text);
    const hover = node.closest("[title]")?.getAttribute("title") ?? "";
    if (!hover.endsWith(text)) problems.push(`${text}: no whole name on hover (${hover})`);
    // Read out or copied, the name is still one line of text.
    if (node.innerText !== text) problems.push(`${text}: reads as ${JSON.stringify(node.innerText)}`);
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    const chars = [];
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const boxes = clipsOf(t.parentElement);
      for (let i = 0; i < t.data.length; i += 1) {
        const range = document.createRange();
        range.setStart(t, i);
        range.setEnd(t, i + 1);
        const r = range.getBoundingClientRect();
        chars.push({ c: t.data[i], state: stateOf(r, boxes, t, i), left: r.left, right: r.right });
      }
    }
    const part = chars.filter((ch) => ch.state === "part");
    if (part.length) problems.push(`${text}: ${part.map((ch) => ch.c).join("")} cut through, not shown whole`);
    const hidden = chars.flatMap((ch, i) => (ch.state === "shown" ? [] : [i]));
    if (hidden.length && hidden[hidden.length - 1] - hidden[0] + 1 !== hidden.length) {
      problems.push(`${text}: cut in more than one place (${chars.map((ch) => (ch.state === "shown" ? ch.c : "_")).join("")})`);
    }
    const endHidden = chars.slice(-end).filter((ch) => ch.state !== "shown");
    if (endHidden.length) problems.push(`${text}: its end is cut (${endHidden.map((ch) => ch.c).join("")} hidden)`);
    if (hidden.length) {
      const box = node.getBoundingClientRect();
      const before = chars[hidden[0] - 1];
      const after = chars[hidden[hidden.length - 1] + 1];
      const left = before ? before.right : box.left;
      const right = after ? after.left : box.right;
      cuts.push({ text, index, gap: { x: left, y: box.top, width: right - left, height: box.height } });
    }
  });
  return { problems, seen: [...seen].sort(), cuts };
}

// Whether anything is painted in `box` of the page (an ellipsis, say): the
// spread of its grey levels, read by ImageMagick from a screenshot.
async function inkIn(page, box) {
  const clip = { x: Math.floor(box.x), y: Math.floor(box.y) + 1, width: Math.max(1, Math.round(box.width)), height: Math.max(1, Math.round(box.height) - 2) };
  const png = await page.screenshot({ clip });
  const spread = execFileSync("/usr/bin/convert", ["-limit", "thread", "1", "png:-", "-colorspace", "gray", "-format", "%[fx:standard_deviation]", "info:"], { input: png });
  return Number(spread.toString());
}

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("names");
  const folder = path.join(work, "shoot");
  const small = { size: "320x240" };
  makeShots(folder, {
    [NAMES[0]]: ["A", small],
    [NAMES[1]]: ["A", { ...small, roll: "+9+3" }],
    [NAMES[2]]: ["A", { ...small, blur: "0x5" }],
    [SHORT[0]]: ["B", small],
    [SHORT[1]]: ["B", { ...small, roll: "+7+0" }],
  });

  try {
    await withPages(opts, check, { backendArgs: ["--scripted-job"] }, async ({ pages, backend }) => {
      const f = pages.frame;
      const page = pages.page;
      // Looks at the names under `scope` at each width; answers the names
      // cut at each ({"1080 px": [...]}).
      const namesReadable = async (where, scope, names, shot) => {
        const cutAt = {};
        for (const { at, viewport, frame } of WIDTHS) {
          await page.setViewportSize({ width: viewport, height: 720 });
          await page.evaluate((w) => (document.getElementById("frame").style.width = w), frame);
          const look = (reveal) => pages.appFrame().evaluate(namesOnShow, { scope, names, end: END, reveal });
          // As a person sees it: once the photos are in and the pages have
          // painted at this width twice alike.
          await pages.photosPainted().catch(() => {});
          let shown = await look(null);
          let settled = false;
          for (let tries = 0; tries < 10 && !settled; tries += 1) {
            await pages.appFrame().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            const again = await look(null);
            settled = JSON.stringify(again) === JSON.stringify(shown);
            shown = again;
          }
          check.ok(settled, `${where} at ${at}: the names settle`);
          const { problems, seen, cuts } = shown;
          check.equal(seen, [...names].sort(), `${where} at ${at}: every name is shown`);
          check.equal(problems, [], `${where} at ${at}: each name is shown whole or cut once, its end and every character shown whole, the whole name on hover`);
          // Where a name is cut, an ellipsis is painted in the cut.
          for (const { text, index } of cuts) {
            const gap = (await look(index)).cuts[0]?.gap ?? { width: 0 };
            const ink = gap.width >= 4 ? await inkIn(page, gap) : 0;
            check.ok(ink > 0.05, `${where} at ${at}: ${text} shows an ellipsis where it is cut (${gap.width.toFixed(1)} px, ink ${ink.toFixed(3)})`);
          }
          cutAt[at] = cuts.map((c) => c.text).sort();
          await pages.shot(`${shot}-${at.replace(" px", "")}.png`);
        }
        await page.evaluate(() => (document.getElementById("frame").style.width = ""));
        await page.setViewportSize({ width: 1080, height: 720 });
        return cutAt;
      };

      await pages.waitView("start");
      await pages.startRun(folder, { prescreen: true });
      backend.send({ job: "phase", status: "hashing", label: "读取图片与计算 Fast 特征…", done: 5, total: 5 });
      backend.send({
        job: "photos",
        photos: [{ name: NAMES[0] }, { name: NAMES[1] }, { name: NAMES[2], reject: true, reason: "画面模糊" }, { name: SHORT[0] }, { name: SHORT[1] }],
      });
      await f.locator("#job-events .event").nth(4).waitFor();
      const progressCuts = await namesReadable("progress list", "#job-events", [...NAMES, ...SHORT], "names-progress");
      check.ok(progressCuts["740 px"].includes(NAMES[0]), "the progress list cuts a long name (the case looked at)");

      // The job hands its session over; the pages go on to the review.
      backend.send({ job: "done", session: { groups: [NAMES, SHORT], rejected: { [NAMES[2]]: "画面模糊" } } });
      await pages.waitView("prescreen");
      await f.locator(".reject-card").first().waitFor();
      await namesReadable("pre-screen grid", "#reject-grid", [NAMES[2]], "names-prescreen");

      await pages.acting("/api/confirm_prescreen", () => f.locator("#confirm-prescreen").click());
      await pages.waitView("cull");
      await f.locator(".pane-right").waitFor();
      await namesReadable("culling panes", "#view-cull .stage", NAMES.slice(0, 2), "names-cull");
      // Keep the left frame of each burst: the summary follows.
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      await f.locator(`.pane-left[data-path$="${SHORT[0]}"]`).waitFor();
      await namesReadable("culling panes", "#view-cull .stage", SHORT, "names-cull-short");
      await pages.acting("/api/choose", () => f.locator("#keep-left").click());
      await pages.waitView("summary");
      await f.locator("#loser-grid figure").nth(2).waitFor();
      await f.locator("#winner-grid").scrollIntoViewIfNeeded();
      const summaryCuts = await namesReadable("summary", "#winner-grid, #loser-grid", [...NAMES, ...SHORT], "names-summary");
      // The cards have room for a camera's name with a sub-folder, so only
      // the long names are cut there.
      check.ok(summaryCuts["1080 px"].includes(NAMES[0]), "the summary cards at 1080 px cut a long name (the case looked at)");
      check.ok(!summaryCuts["1080 px"].includes(SHORT[0]), "a camera's name shows whole on a summary card at 1080 px");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }
});
