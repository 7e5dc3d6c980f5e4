// The culling view: the caption gives the photo's own size and says which
// time is the file's (a file time before 1970 too, from a real analysis,
// also in the progress list), every caption value stays readable at the
// smallest window, the undo control names what it undoes, the full-size
// viewer zooms to 100 % and pans (both photos of a pair together) and keeps
// its controls in view at the smallest window, a step that takes a while
// says so, the group counter numbers the groups the photographer decides,
// and the undo control is off while there is no choice to undo.

import fs from "node:fs";
import path from "node:path";

import { jobEnd, layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

// The x and y of the translate() an image is placed by.
function offsetOf(style) {
  const m = /translate\(([-\d.]+)px,\s*([-\d.]+)px\)/.exec(style ?? "");
  return m ? [Number(m[1]), Number(m[2])] : null;
}

// A file time as the engine writes it: local time, whole seconds.
function localText(seconds) {
  const t = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}T${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

// Everything the expert engines and the AI review put in a caption.
const EXPERT_META = {
  shutter: "1/250", aperture: "f/2.8", iso: "400", focal_length: "85mm",
  face_count: 2, eyes_open_score: 0.91, face_sharpness: 142.5, aesthetic_score: 5.42,
  musiq_score: 41.2, clipiqa_score: 0.312, flags: ["face_blurry", "low_aesthetic"],
};

const FILE_TIME = 1714557600;

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("cull");
  const folder = path.join(work, "shoot");
  makeShots(folder, {
    "p1.jpg": ["A", { size: "1600x1200" }],
    "p2.jpg": ["A", { size: "1600x1200", roll: "+12+6" }],
    "p3.jpg": ["B", { size: "320x240" }],
  });
  const layout = layoutFile(work, {
    folder,
    groups: [["p1.jpg", "p2.jpg", "p3.jpg"]],
    // The display data carries the size the measures worked on; the
    // analysis record the photo's own.
    // p1's time is its file's (the analysis read no EXIF); p2's is not.
    meta: {
      "p1.jpg": { quality_score: 80, width: 2048, height: 1365, datetime: localText(FILE_TIME), mtime: FILE_TIME + 0.25, ...EXPERT_META },
      "p2.jpg": {
        quality_score: 70, width: 2048, height: 1536, datetime: "2019-07-04T09:30:00", mtime: FILE_TIME, ...EXPERT_META,
        llm_verdict: "reject", llm_reason: "主体闭眼，表情不自然，背景杂乱", llm_flaws: "闭眼；背景杂乱",
      },
    },
    records: { "p1.jpg": { width: 6000, height: 4000 } },
  });

  try {
    await withPages(opts, check, { backendArgs: ["--session", layout] }, async ({ pages, backend }) => {
      const f = pages.frame;
      const page = pages.page;
      await pages.waitView("cull");
      await f.locator(".pane-left img.photo:not(.loading)").waitFor();

      // The caption: the stored size from the record, never the working size.
      const left = f.locator(".pane-left .meta");
      await left.filter({ hasText: "6000×4000" }).waitFor();
      check.ok(!(await left.innerText()).includes("2048×1365"), "the left caption shows the stored size, not the analysed one");
      check.ok(!(await f.locator(".pane-right .meta").innerText()).includes("2048×1536"),
        "a photo without a record shows no working size as its size");
      await pages.shot("cull.png");

      // The time of p1 is its file's and says so; p2's came from elsewhere.
      const fileTime = `文件时间 ${localText(FILE_TIME).replace("T", " ")}`;
      check.ok((await left.innerText()).includes(fileTime), `a file time is labelled as one (${await left.innerText()})`);
      const rightMeta = await f.locator(".pane-right .meta").innerText();
      check.ok(rightMeta.includes("2019-07-04 09:30:00") && !rightMeta.includes("文件时间"),
        `a time that is not the file's carries no file-time label (${rightMeta})`);

      // Every caption value can be read at the smallest window: in the whole
      // page at 1080 px, and in the desktop window, whose rail takes 320 px
      // of the 1080 (the frame about 740 px wide). Nothing ends in a cut.
      const captionsReadable = async (where) => {
        const cut = await pages.appFrame().evaluate(() =>
          [...document.querySelectorAll(".pane figcaption > span:not(.name)")]
            .filter((span) => {
              const pane = span.closest(".pane").getBoundingClientRect();
              const box = span.getBoundingClientRect();
              return span.scrollWidth > span.clientWidth + 1 || box.bottom > pane.bottom + 1 || box.right > pane.right + 1;
            })
            .map((span) => span.textContent),
        );
        check.equal(cut, [], `${where}: no caption line is cut`);
        const [leftText, rightText] = await f.locator(".pane figcaption").allInnerTexts();
        for (const value of ["MUSIQ 41.2", "CLIP-IQA+ 0.312", "ISO 400", "85mm", "审美分偏低"]) {
          check.ok(leftText.includes(value) && rightText.includes(value), `${where}: "${value}" is shown`);
        }
        check.ok(rightText.includes("背景杂乱"), `${where}: the whole review is shown`);
        const photoHeight = await f.locator(".pane-left .photo-box").evaluate((b) => b.clientHeight);
        check.ok(photoHeight >= 150, `${where}: the photo keeps room above its caption (${photoHeight} px)`);
      };
      await captionsReadable("1080 px page");
      await page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      await captionsReadable("desktop window");
      await pages.shot("cull-desktop-width.png");
      await page.evaluate(() => (document.getElementById("frame").style.width = ""));

      // Undo takes back the last choice; a skip is none, and the control says so.
      const undoButton = f.locator("#undo-button");
      check.equal(await undoButton.innerText(), "撤销上次选择Z", "the undo control names what it undoes (its key beside it)");
      const undoTitle = await undoButton.getAttribute("title");
      check.ok(undoTitle.includes("选择") && undoTitle.includes("跳过本组不算选择") && !undoTitle.includes("上一步"),
        `the undo control's hint says a skip is not undone (${undoTitle})`);

      // The pair at full size: both photos fit, then 100 %, then moved together.
      await f.locator(".cull-head .head-facts").click();
      await page.keyboard.press("c");
      const panes = f.locator("#viewer .viewer-pane");
      await f.locator("#viewer .viewer-pane:not(.loading)").nth(1).waitFor();
      check.equal(await panes.count(), 2, "the pair viewer shows both photos");
      const placed = () =>
        panes.evaluateAll((els) =>
          els.map((e) => {
            const img = e.querySelector("img");
            return { width: parseFloat(img.style.width), transform: img.style.transform };
          }),
        );
      let now = await placed();
      check.ok(now.every((p) => p.width < 1600), `fitted photos are shown smaller than their pixels (${now.map((p) => p.width)})`);
      await page.keyboard.press(" ");
      await f.locator('#viewer[data-zoom="actual"]').waitFor();
      now = await placed();
      check.equal(now.map((p) => p.width), [1600, 1600], "space shows both photos at 100 %");
      const start = now.map((p) => offsetOf(p.transform));
      check.equal(start[0], start[1], "both photos show the same place");

      const box = await panes.first().boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 - 150, box.y + box.height / 2 - 80, { steps: 5 });
      await page.mouse.up();
      const dragged = (await placed()).map((p) => offsetOf(p.transform));
      check.equal(
        dragged.map(([x, y], i) => [Math.round(x - start[i][0]), Math.round(y - start[i][1])]),
        [[-150, -80], [-150, -80]],
        "dragging one photo moves both by the same amount",
      );
      await page.keyboard.press("ArrowLeft");
      const panned = (await placed()).map((p) => offsetOf(p.transform));
      check.ok(panned[0][0] > dragged[0][0] && panned[0][0] === panned[1][0], "an arrow key moves both photos together");
      await pages.shot("viewer-pair-100.png");

      // The wheel: out to fit, in to 100 % at the point under the pointer.
      const at = { x: box.x + box.width / 2 + 60, y: box.y + box.height / 2 - 40 };
      await page.mouse.move(at.x, at.y);
      await page.mouse.wheel(0, 200);
      await f.locator('#viewer[data-zoom="fit"]').waitFor();
      const fit = await placed();
      const [fx, fy] = offsetOf(fit[0].transform);
      const scale = fit[0].width / 1600;
      const under = [(at.x - box.x - fx) / scale, (at.y - box.y - fy) / scale];
      await page.mouse.wheel(0, -200);
      await f.locator('#viewer[data-zoom="actual"]').waitFor();
      const [ax, ay] = offsetOf((await placed())[0].transform);
      const still = [at.x - box.x - ax, at.y - box.y - ay];
      check.ok(
        Math.abs(still[0] - under[0]) <= 2 && Math.abs(still[1] - under[1]) <= 2,
        `zooming in keeps the photo point under the pointer (${under.map(Math.round)} -> ${still.map(Math.round)})`,
      );
      await page.keyboard.press("Escape");
      await f.locator("#viewer").waitFor({ state: "hidden" });

      // One photo: the same toggle.
      await page.keyboard.press("f");
      await f.locator("#viewer .viewer-pane:not(.loading)").waitFor();
      check.equal(await panes.count(), 1, "F shows the left photo alone");
      await page.keyboard.press(" ");
      check.equal((await placed()).map((p) => p.width), [1600], "space shows it at 100 %");
      await page.keyboard.press(" ");
      await f.locator('#viewer[data-zoom="fit"]').waitFor();
      await page.keyboard.press("Escape");
      // The arrow key below must reach the culling view, not the closing viewer.
      await f.locator("#viewer").waitFor({ state: "hidden" });

      // A step the engine takes a while over says that it is at work. The
      // server's state is held, so the step waits for it in the engine.
      await backend.holdState();
      await page.keyboard.press("ArrowLeft");
      await f.locator("#activity:not([hidden])").waitFor();
      check.ok((await f.locator("#activity").innerText()).includes("正在处理"), "a slow step says it is under way");
      backend.releaseState();
      await pages.idle();
      check.ok(await f.locator("#activity").isHidden(), "the word goes when the step is done");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    cleanUp();
  }

  // A file time before 1970, through the real analysis: the engine keeps the
  // file's own time as the photo's time (its record's `mtime` is the time of
  // the analysis then), and the pages label it like any other file time.
  const [oldWork, oldCleanUp] = workFolder("cull-1969");
  const oldFolder = path.join(oldWork, "shoot");
  // Two frames of one burst taken before 1970, culled as a pair.
  makeShots(oldFolder, { "moon_1.jpg": ["A", {}], "moon_2.jpg": ["A", { roll: "+5+3" }] });
  const labelled = {};
  for (const [name, second] of [["moon_1.jpg", 40], ["moon_2.jpg", 43]]) {
    const time = new Date(1969, 6, 20, 20, 17, second);
    fs.utimesSync(path.join(oldFolder, name), time, time);
    labelled[name] = `文件时间 1969-07-20 20:17:${second}`;
  }
  try {
    await withPages(opts, check, {}, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.waitView("start");
      await pages.startRun(oldFolder, { prescreen: false });
      const job = await jobEnd(api, pages.page);
      check.equal([job.status, job.error], ["done", null], "the analysis of the old file finished");
      await pages.waitView("cull");

      // Each photo's caption as the culling panes show it, group by group.
      const captions = {};
      for (let step = 0; step < 4 && (await pages.cullState()).done !== "1"; step += 1) {
        await f.locator(".pane .meta").first().waitFor();
        for (const pane of await f.locator(".pane").all()) {
          captions[await pane.locator(".name").innerText()] = await pane.locator(".meta").innerText();
        }
        if (step === 0) await pages.shot("cull-file-time-1969.png");
        const keep = (await f.locator("#keep-both").count()) > 0 ? "#keep-both" : "#keep-single";
        await pages.acting("/api/choose", () => f.locator(keep).click());
      }
      for (const [name, want] of Object.entries(labelled)) {
        check.ok((captions[name] ?? "").includes(want), `${name}: the caption labels the file time (${captions[name]})`);
      }

      // The progress list labels it the same way.
      await f.locator('[data-nav="progress"]').click();
      await pages.waitView("progress");
      const event = (name) => f.locator("#job-events .event", { hasText: name });
      await event("moon_1.jpg").locator(".event-facts", { hasText: "质量分" }).waitFor();
      for (const [name, want] of Object.entries(labelled)) {
        const facts = await event(name).locator(".event-facts").innerText();
        check.ok(facts.includes(want), `${name}: the progress list labels the file time (${facts})`);
      }
      await pages.shot("progress-file-time-1969.png");
      check.equal(pages.pageErrors, [], "old file: no script errors");
      check.equal(await pages.errors(), "", "old file: no error was shown");
    });
  } finally {
    oldCleanUp();
  }

  // The pair viewer of two photos with long names, in the desktop window's
  // 740 px frame and in the whole 1080 px page: every control of the viewer
  // is in view, the long names give way.
  const [longWork, longCleanUp] = workFolder("cull-long-names");
  const longFolder = path.join(longWork, "shoot");
  const longNames = [
    "2024-05-01_婚礼_仪式_新娘入场_第二机位_长焦_IMG_0001.JPG",
    "2024-05-01_婚礼_仪式_新娘入场_第二机位_长焦_IMG_0002.JPG",
  ];
  makeShots(longFolder, { [longNames[0]]: ["A", { size: "800x600" }], [longNames[1]]: ["A", { size: "800x600", roll: "+6+3" }] });
  try {
    const longLayout = layoutFile(longWork, { folder: longFolder, groups: [longNames] });
    await withPages(opts, check, { backendArgs: ["--session", longLayout] }, async ({ pages }) => {
      const f = pages.frame;
      const page = pages.page;
      await pages.waitView("cull");
      for (const width of [740, 1080]) {
        await page.evaluate((w) => (document.getElementById("frame").style.width = w), width === 740 ? "740px" : "");
        await f.locator(".cull-head .head-facts").click();
        await page.keyboard.press("c");
        await f.locator("#viewer .viewer-pane:not(.loading)").nth(1).waitFor();
        const [view, controls] = await pages.appFrame().evaluate(() => [
          { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
          [...document.querySelectorAll("#viewer button")].map((b) => {
            const r = b.getBoundingClientRect();
            return { id: b.id, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
          }),
        ]);
        check.equal(view.width, width, `the frame is ${width} px wide`);
        check.ok(controls.length === 2, `${width} px: the viewer has its zoom and close controls`);
        for (const c of controls) {
          check.ok(c.left >= 0 && c.right <= view.width && c.top >= 0 && c.bottom <= view.height,
            `${width} px: ${c.id} is in view (x ${Math.round(c.left)}–${Math.round(c.right)}, y ${Math.round(c.top)}–${Math.round(c.bottom)})`);
        }
        await pages.shot(`viewer-pair-long-names-${width}.png`);
        await page.keyboard.press("Escape");
        await f.locator("#viewer").waitFor({ state: "hidden" });
      }
      check.equal(pages.pageErrors, [], "long names: no script errors");
      check.equal(await pages.errors(), "", "long names: no error was shown");
    });
  } finally {
    longCleanUp();
  }

  // The counter: groups of one photo settled before the first burst (as
  // the analysis settles them with the pre-screen off) are no one's turn.
  // The first group met is 1; each group decided adds 1; a skip or a step
  // inside a group adds nothing; an undo of the deciding step takes it back.
  const [countWork, countCleanUp] = workFolder("cull-counter");
  const countFolder = path.join(countWork, "shoot");
  const tiny = { size: "160x120" };
  makeShots(countFolder, {
    "s1.jpg": ["A", tiny],
    "s2.jpg": ["B", tiny],
    "s3.jpg": ["C", tiny],
    "b1.jpg": ["D", tiny],
    "b2.jpg": ["D", { ...tiny, roll: "+5+2" }],
    "c1.jpg": ["E", tiny],
    "c2.jpg": ["E", { ...tiny, roll: "+4+1" }],
    "c3.jpg": ["E", { ...tiny, roll: "+8+3" }],
    "s4.jpg": ["A", { ...tiny, modulate: "140" }],
    "d1.jpg": ["B", { ...tiny, modulate: "70" }],
    "d2.jpg": ["B", { ...tiny, modulate: "70", roll: "+3+3" }],
  });
  const countLayout = layoutFile(countWork, {
    folder: countFolder,
    groups: [["s1.jpg"], ["s2.jpg"], ["s3.jpg"], ["c1.jpg", "c2.jpg", "c3.jpg"], ["b1.jpg", "b2.jpg"], ["s4.jpg"], ["d1.jpg", "d2.jpg"]],
  });
  try {
    await withPages(opts, check, { backendArgs: ["--session", countLayout] }, async ({ pages }) => {
      const f = pages.frame;
      // The counter once the pages have read the session after the step,
      // with the group it stands over.
      const counterAfter = async (what, act, want) => {
        await pages.frame.locator(".cull-head .head-facts").click();
        if (act) await act();
        await f.locator("#group-counter", { hasText: want }).waitFor().catch(() => {});
        const shown = (await f.locator("#group-counter").count()) ? await f.locator("#group-counter").innerText() : "";
        const left = path.basename((await pages.cullState()).left ?? "");
        check.equal(shown, want, `${what} (${left})`);
      };
      const step = (route, key) => () => pages.acting(route, () => pages.page.keyboard.press(key));

      await pages.waitView("cull");
      await counterAfter("the first group met is the first", null, "第 1 / 3 组");
      await pages.shot("cull-counter-first.png");
      // Nothing was decided by hand (the analysis settled the single photos):
      // there is no choice to undo, the control is off and Z sends nothing.
      const undoButton = f.locator("#undo-button");
      const undos = pages.countRequests("/api/undo");
      check.ok(await undoButton.isDisabled(), "with no choice made by hand the undo control is off");
      check.ok((await undoButton.getAttribute("title")).includes("现在没有可以撤销的选择"), "the control's hint says why it is off");
      await f.locator(".cull-head .head-facts").click();
      await pages.page.keyboard.press("z");
      await pages.page.waitForTimeout(500);
      await pages.idle();
      check.equal([undos(), await pages.view()], [0, "cull"], "Z with nothing to undo sends nothing and stays");
      await counterAfter("a step inside a group adds nothing", step("/api/choose", "ArrowLeft"), "第 1 / 3 组");
      await f.locator("#undo-button:not([disabled])").waitFor().catch(() => {});
      check.ok(await undoButton.isEnabled(), "after a choice the undo control is on");
      // While the session is read again after the deciding step, the next
      // group shows no number of the one before.
      const statusHeld = await pages.hold("/api/status");
      await pages.frame.locator(".cull-head .head-facts").click();
      await pages.acting("/api/choose", () => pages.page.keyboard.press("ArrowLeft"));
      await statusHeld.arrived.catch(() => {});
      await f.locator('.pane-left[data-path$="b1.jpg"]').waitFor();
      const meanwhile = await f.locator("#group-counter").innerText();
      check.ok(meanwhile !== "第 1 / 3 组", `while the session is read, the next group is not numbered as the last (${meanwhile})`);
      await statusHeld.release();
      await counterAfter("deciding a group moves on to the second", null, "第 2 / 3 组");
      await counterAfter("a skip decides nothing", step("/api/skip_group", "s"), "第 2 / 3 组");
      await counterAfter("deciding the skipped-to group moves on to the third", step("/api/choose", "ArrowLeft"), "第 3 / 3 组");
      await counterAfter("an undo of the deciding step takes it back", step("/api/undo", "z"), "第 2 / 3 组");
      check.ok(await undoButton.isEnabled(), "with earlier choices left the undo control stays on");
      await counterAfter("deciding it again", step("/api/choose", "ArrowRight"), "第 3 / 3 组");
      check.equal(await f.locator("#groups-left").innerText(), "未完成 1 组", "one group is left to decide");
      await pages.shot("cull-counter-last.png");
      check.equal(pages.pageErrors, [], "counter: no script errors");
      check.equal(await pages.errors(), "", "counter: no error was shown");
    });
  } finally {
    countCleanUp();
  }
});
