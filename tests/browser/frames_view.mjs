// Frames for the winners: from the summary, choose a template, step through
// the previews (the preview grows with the window and opens at full size),
// export every winner with two templates (the files checked on disk; a
// double click starts one export), open the folder; cancel an export kept
// busy by photos another program holds, each listed as not exported with the
// reason; an export the engine refuses is told in this view only, and not on
// the later pages nor on those of the next session; a winner whose preview
// fails leaves the stepping to the others working.

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { WAIT_MS, jpegSize, layoutFile, makeShots, runTest, withPages, workFolder } from "./harness.mjs";

const WIDTH = 640;
const HEIGHT = 480;

// A program holding a lease on each of `files` (tests/browser/hold_lease.py),
// with the lines it prints, one at a time: "held", then "asked" once an open
// of the first file asks for its lease; release() gives them up and answers
// how many files an open asked for.
function holdLeases(files) {
  const holder = spawn("python3", [fileURLToPath(new URL("./hold_lease.py", import.meta.url)), ...files], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: holder.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  const exited = new Promise((resolve) => holder.on("exit", resolve));
  let released = null;
  return {
    next,
    release: () => {
      released ??= (async () => {
        holder.stdin.end("release\n");
        const asked = await next();
        await exited;
        return Number(String(asked).replace("asked ", ""));
      })();
      return released;
    },
  };
}

// A shoot of single-photo groups, each photo its group's winner from the
// start; `extra` joins the session layout (companions, say).
function winnersShoot(tag, shots, winners, extra = {}) {
  const [work, cleanUp] = workFolder(tag);
  const folder = path.join(work, "shoot");
  makeShots(folder, shots);
  const layout = layoutFile(work, { folder, groups: winners.map((name) => [name]), ...extra });
  return { work, folder, layout, cleanUp };
}

// What a click at (x, y) of the frame would press now: the control's id or text, or "".
function controlAt(pages, [x, y]) {
  return pages.appFrame().evaluate(([px, py]) => {
    const control = document.elementFromPoint(px, py)?.closest("button, a, input, select, label, [role=button]");
    return control ? control.id || control.textContent : "";
  }, [x, y]);
}

// From the culling view, by the summary, to the frames view.
async function openFrames(pages) {
  const f = pages.frame;
  await pages.waitView("cull");
  await f.locator('[data-nav="summary"]').click();
  await pages.waitView("summary");
  await f.locator("#frames-button").click();
  await pages.waitView("frames");
}

runTest(async (opts, check) => {
  await framesAndExports(opts, check);
  await doubleClickedExport(opts, check);
  await cancelledExport(opts, check);
  await failedPreview(opts, check);
});

async function framesAndExports(opts, check) {
  const winners = ["a0.jpg", "b1.jpg", "c1.jpg", "d1.jpg"];
  const { work, folder, layout, cleanUp } = winnersShoot(
    "frames",
    { "a0.jpg": ["A", {}], "b1.jpg": ["B", {}], "c1.jpg": ["C", {}], "d1.jpg": ["D", { roll: "+40+0" }] },
    winners,
  );

  // The folder opener the engine calls: records its arguments instead of
  // opening a window.
  const bin = path.join(work, "bin");
  const opened = path.join(work, "opened.txt");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });

  try {
    await withPages(
      opts,
      check,
      { backendArgs: ["--session", layout, "--scripted-job"], backendEnv: { PATH: `${bin}:${process.env.PATH}` } },
      async ({ pages, api, backend }) => {
        const f = pages.frame;
        await openFrames(pages);

        // Every template of the engine, "A" chosen, the first winner shown.
        const listed = await f.locator("#frame-templates input").evaluateAll((els) => els.map((e) => e.value));
        const offered = (await api("/api/watermark/templates")).body.templates.map((t) => t.id);
        check.equal(listed, offered, "the view offers every template of the engine");
        check.equal(await f.locator("#frame-templates input:checked").getAttribute("value"), "A", "template A is chosen first");
        const preview = f.locator("#frame-preview-img");
        await f.locator('#frame-preview-img[data-index="0"]').waitFor();
        check.equal(await f.locator("#frame-preview-position").innerText(), "第 1 / 4 张", "the preview says which winner it shows");
        check.ok((await f.locator("#frame-preview-facts").innerText()).includes("a0.jpg"), "the preview names its photo");
        check.ok(await f.locator("#frame-prev").isDisabled(), "no step back from the first winner");
        const naturalSize = () => preview.evaluate((img) => [img.naturalWidth, img.naturalHeight]);
        const [w0, h0] = await naturalSize();
        check.ok(w0 >= WIDTH && h0 > HEIGHT, `the preview is the framed photo (${w0}×${h0})`);
        await pages.shot("frames-preview.png");
        await pages.fitsWidth("frames view");

        // The preview box grows with the window.
        const box = f.locator(".frame-preview-box");
        const boxHeight = () => box.evaluate((b) => b.clientHeight);
        const small = await boxHeight();
        check.ok(small > 340, `at 1080×720 the preview takes more than its old fixed 340 px (${small})`);
        await pages.page.setViewportSize({ width: 1600, height: 1000 });
        await box.scrollIntoViewIfNeeded();
        const large = await boxHeight();
        check.ok(large >= small + 200, `a larger window gives a larger preview (${small} -> ${large})`);
        await pages.shot("frames-preview-1600.png");
        await pages.page.setViewportSize({ width: 1080, height: 720 });

        // A click opens the preview in the full-size viewer: fitted, then 100 %.
        await preview.click();
        const viewerPane = f.locator("#frame-viewer .viewer-pane:not(.loading)");
        await viewerPane.waitFor();
        const shownImg = viewerPane.locator("img");
        check.equal(
          await shownImg.evaluate((img) => [img.naturalWidth, img.naturalHeight]),
          [w0, h0],
          "the viewer shows the preview itself",
        );
        check.ok((await f.locator("#frame-viewer .viewer-notes").innerText()).includes("a0.jpg"), "the viewer names the photo");
        await pages.shot("frames-preview-viewer.png");
        await pages.page.keyboard.press(" ");
        await f.locator('#frame-viewer[data-zoom="actual"]').waitFor();
        check.equal(await shownImg.evaluate((img) => parseFloat(img.style.width)), w0, "space shows the preview at 100 %");
        await pages.page.keyboard.press("Escape");
        await f.locator("#frame-viewer").waitFor({ state: "hidden" });

        // Stepping through the winners, up to the last one and back.
        for (let i = 1; i < winners.length; i += 1) {
          await pages.acting("/api/watermark/preview", () => f.locator("#frame-next").click());
          await f.locator(`#frame-preview-img[data-index="${i}"]`).waitFor();
          check.ok((await f.locator("#frame-preview-facts").innerText()).includes(winners[i]), `step ${i} shows ${winners[i]}`);
        }
        check.ok(await f.locator("#frame-next").isDisabled(), "no step past the last winner");
        await pages.acting("/api/watermark/preview", () => f.locator("#frame-prev").click());
        await f.locator('#frame-preview-img[data-index="2"]').waitFor();

        // Another template changes the preview of the same winner.
        const beforeD = await preview.getAttribute("src");
        await pages.acting("/api/watermark/preview", () => f.locator('#frame-templates input[value="D_full"]').check());
        await f.locator('#frame-preview-img[data-template="D_full"][data-index="2"]').waitFor();
        check.ok((await preview.getAttribute("src")) !== beforeD, "another template gives another preview");
        await pages.shot("frames-preview-d.png");

        // Two exports, each into its own folder, each with every winner;
        // the first one is asked for by a double click.
        const starts = pages.countRequests("/api/watermark/start");
        const exportWith = async (template, { double = false } = {}) => {
          await f.locator(`#frame-templates input[value="${template}"]`).check();
          await pages.idle();
          const button = f.locator("#frame-export");
          await pages.acting("/api/watermark/start", () => (double ? pages.doubleClick(button) : button.click()));
          await f.locator('#frame-export-state[data-status="done"]').waitFor();
          const outDir = await f.locator("#frame-out-dir").innerText();
          check.equal(await f.locator("#frame-export-count").innerText(), "4 / 4", `${template}: the view counts every winner`);
          check.equal(await f.locator("#frame-export-ok").innerText(), "成功 4 张", `${template}: the view says all were written`);
          const files = fs.readdirSync(outDir).sort();
          check.equal(files, winners, `${template}: one frame per winner, under the winner's name, nothing else`);
          const sizes = files.map((name) => jpegSize(fs.readFileSync(path.join(outDir, name))));
          check.ok(
            sizes.every((s) => s && s.width >= WIDTH && s.height > HEIGHT),
            `${template}: every file is a JPEG of the full photo with its frame (${JSON.stringify(sizes)})`,
          );
          return { outDir, sizes };
        };
        const first = await exportWith("A", { double: true });
        check.equal(starts(), 1, "a double click on the export button asks for one export");
        check.equal(await pages.errors(), "", "a double click raises no refusal of a second export");
        await pages.shot("frames-export-done.png");
        const second = await exportWith("D_full");
        check.ok(first.outDir !== second.outDir, "the second export has its own folder");
        check.equal(fs.readdirSync(first.outDir).sort(), winners, "the second export leaves the first folder alone");
        check.ok(
          second.sizes.every((s) => s.width > WIDTH),
          "the bordered template frames the photo on every side",
        );
        check.ok(first.sizes.every((s) => s.width === WIDTH), "the bar template keeps the photo's width");

        // The folder is opened by the engine with the export's own path.
        await pages.acting("/api/watermark/open_out_dir", () => f.locator("#frame-open-dir").click());
        check.equal(fs.readFileSync(opened, "utf8").trim(), path.resolve(second.outDir), "the output folder is opened");

        check.equal(await pages.errors(), "", "no error was shown");
        check.equal(pages.pageErrors, [], "no script errors");
      },
    );
  } finally {
    cleanUp();
  }
}

// A double click at a person's pace on 导出全部入选照片 in the desktop
// window's size, with enough winners that the export still runs at the
// second click: one export of every winner, and no other control comes
// under the pointer while it runs or after it ended. Its progress is in
// view without a scroll.
async function doubleClickedExport(opts, check) {
  const winners = Array.from({ length: 16 }, (_, i) => `p${String(i + 1).padStart(2, "0")}.jpg`);
  const { folder, layout, cleanUp } = winnersShoot("frames-double", { "p01.jpg": ["B", {}] }, winners);
  for (const name of winners.slice(1)) fs.copyFileSync(path.join(folder, "p01.jpg"), path.join(folder, name));
  try {
    await withPages(opts, check, { backendArgs: ["--session", layout, "--scripted-job"] }, async ({ pages, api }) => {
      const f = pages.frame;
      await pages.page.setViewportSize({ width: 1280, height: 800 });
      await openFrames(pages);
      await f.locator('#frame-preview-img[data-index="0"]').waitFor();
      await pages.idle();
      const starts = pages.countRequests("/api/watermark/start");
      const cancels = pages.countRequests("/api/watermark/cancel");
      const started = pages.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/watermark/start");
      const point = await pages.doubleClick(f.locator("#frame-export"));
      await started;
      await pages.idle();
      const running = (await api("/api/watermark/status")).body.status;
      check.equal(await controlAt(pages, point), "frame-export", `after the double click the export button is still the control under the pointer (export ${running})`);
      const inView = async (selector) => {
        const box = await f.locator(selector).boundingBox();
        return box !== null && box.y >= 0 && box.y + box.height <= 800;
      };
      const scrolled = await pages.appFrame().evaluate(() => document.getElementById("views").scrollTop);
      check.ok(scrolled === 0 && (await inView("#frame-export-state")) && (await inView("#view-frames .bar")),
        `at 1280×800 the export's progress is in view without a scroll (scrolled ${scrolled} px)`);
      await pages.shot("frames-export-double-1280.png");
      await f.locator('#frame-export-state:is([data-status="done"], [data-status="cancelled"], [data-status="error"])').waitFor();
      const status = (await api("/api/watermark/status")).body;
      check.equal([status.status, status.done, status.ok], ["done", winners.length, winners.length], "the double click made one complete export");
      check.equal([starts(), cancels()], [1, 0], "one export was asked for and none cancelled");
      check.equal(fs.readdirSync(status.out_dir).sort(), winners, "every winner is in the export folder");
      check.equal(await f.locator("#frame-export-count").innerText(), `${winners.length} / ${winners.length}`, "the view counts every winner");
      check.equal(await controlAt(pages, point), "frame-export", "after the export the export button is still the control under the pointer");
      check.ok(await inView("#frame-open-dir"), "the way to the folder is in view");
      await pages.shot("frames-export-done-1280.png");
      check.equal(await pages.errors(), "", "double click: no error was shown");
      check.equal(pages.pageErrors, [], "double click: no script errors");
    });
  } finally {
    cleanUp();
  }
}

// Cancel: after the first winner every one is a photo another program holds
// a lease on (a file server sharing the folder), so the export lists one
// after another as not exported, the reason beside each, until the cancel
// ends it after the photo in hand.
async function cancelledExport(opts, check) {
  const held = Array.from({ length: 24 }, (_, i) => `w${String(i + 1).padStart(2, "0")}.jpg`);
  const winners = ["a0.jpg", ...held];
  const { folder, layout, cleanUp } = winnersShoot("frames-cancel", { "a0.jpg": ["A", {}] }, winners);
  for (const name of held) fs.copyFileSync(path.join(folder, "a0.jpg"), path.join(folder, name));
  let leases = null;
  try {
    await withPages(opts, check, { backendArgs: ["--session", layout, "--scripted-job"] }, async ({ pages, api, backend }) => {
      const f = pages.frame;
      await openFrames(pages);
      await f.locator('#frame-preview-img[data-index="0"]').waitFor();
      await pages.idle();
      // Taken once the summary's pictures are in, so that only the export
      // opens the held photos.
      leases = holdLeases(held.map((name) => path.join(folder, name)));
      check.equal(await leases.next(), "held", "the leases are taken");
      await pages.acting("/api/watermark/start", () => f.locator("#frame-export").click());
      await f.locator("#frame-cancel").waitFor();
      check.ok(await f.locator("#frame-export").isDisabled(), "no second export while one runs");
      check.equal(await leases.next(), "asked", "the export is past the first winner, inside the held ones");
      // A progress answer the engine gave while the export ran, handed to
      // the view only after the cancel: the cancel note stays.
      // Until the view has been read, the polls after it wait too: on a busy
      // machine one of them could otherwise bring the engine's "cancelled"
      // before the view is looked at.
      const late = [];
      const later = [];
      const holdStatus = async (route) => {
        if (late.length > 0) return later.push(route);
        late.push({ route, response: await route.fetch() });
      };
      const isStatus = (url) => url.pathname === "/api/watermark/status";
      await pages.page.route(isStatus, holdStatus);
      const heldOne = Date.now();
      while (late.length === 0 && Date.now() - heldOne < WAIT_MS) await new Promise((r) => setTimeout(r, 20));
      check.equal(late.length, 1, "a progress poll was answered while the export ran");
      check.equal((await late[0].response.json()).status, "running", "the held answer says running");
      await pages.shot("frames-export-running.png");
      await pages.acting("/api/watermark/cancel", () => f.locator("#frame-cancel").click());
      await pages.acting("/api/watermark/status", () => late[0].route.fulfill({ response: late[0].response }));
      check.ok(
        (await f.locator("#frame-export-heading").innerText()).includes("正在取消"),
        "a running answer after the cancel leaves the view saying the cancel is under way",
      );
      await pages.page.unroute(isStatus, holdStatus);
      for (const route of later) await route.continue();
      await f.locator('#frame-export-state[data-status="cancelled"]').waitFor();
      const status = (await api("/api/watermark/status")).body;
      check.equal(status.status, "cancelled", "the export is cancelled");
      check.ok(status.done >= 2 && status.done < winners.length, `the export stopped early (${status.done} of ${winners.length})`);
      check.equal([status.ok, status.failed_count], [1, status.done - 1], "the first winner is framed, each held one is not");
      check.equal(fs.readdirSync(status.out_dir), ["a0.jpg"], "a cancelled export keeps what it wrote, nothing more");
      check.equal(await leases.release(), status.done - 1, "the photo in hand is finished and the next one never opened");
      const listed = await f.locator("#frame-failures li").allInnerTexts();
      check.equal(listed.length, status.done - 1, "every held photo tried is listed as not exported");
      const why = `${path.join(folder, "w01.jpg")} is in use by another program (it holds a lease on the file)`;
      check.ok(listed[0].includes("w01.jpg") && listed[0].includes(why), `the list says why (${listed[0]})`);
      check.ok(await f.locator("#frame-cancel").isHidden(), "no cancel once the export ended");
      check.ok(await f.locator("#frame-export").isEnabled(), "a new export can start");
      await pages.shot("frames-export-cancelled.png");
      check.equal(pages.pageErrors, [], "cancelled export: no script errors");
      check.equal(await pages.errors(), "", "cancelled export: no error was shown");

      // An export the engine refuses: another one, started elsewhere, is
      // running among the held photos. The refusal is this view's.
      leases = holdLeases(held.map((name) => path.join(folder, name)));
      check.equal(await leases.next(), "held", "the leases are taken again");
      check.equal((await api("/api/watermark/start", { template: "A" })).status, 200, "an export runs that this page did not start");
      check.equal(await leases.next(), "asked", "that export is inside the held photos");
      await pages.acting("/api/watermark/start", () => f.locator("#frame-export").click());
      await f.locator("#errors .error-text").first().waitFor();
      check.ok((await pages.errors()).includes("已有水印任务正在运行"), `the refusal is shown in the frames view (${await pages.errors()})`);
      await pages.shot("frames-export-refused.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = "740px"));
      await pages.shot("frames-export-refused-740.png");
      await pages.page.evaluate(() => (document.getElementById("frame").style.width = ""));
      await f.locator("#view-frames button", { hasText: "返回总览" }).click();
      await pages.waitView("summary");
      check.equal(await pages.errors(), "", "the refusal does not follow to the summary");
      await api("/api/watermark/cancel", {});
      await leases.release();
      for (const until = Date.now() + WAIT_MS; Date.now() < until && (await api("/api/watermark/status")).body.status === "running"; ) {
        await pages.page.waitForTimeout(250);
      }

      // The next session: none of its pages shows the refusal.
      const next = path.join(path.dirname(folder), "next");
      makeShots(next, { "n1.jpg": ["A", { size: "320x240" }], "n2.jpg": ["A", { size: "320x240", roll: "+6+2" }] });
      await pages.startRun(next, { prescreen: false });
      check.equal(await pages.errors(), "", "the next session's start and progress pages show no earlier refusal");
      backend.send({ job: "done", session: { groups: [["n1.jpg", "n2.jpg"]] } });
      await pages.waitView("cull");
      check.equal(await pages.errors(), "", "the next session's culling page shows no earlier refusal");
      check.equal(pages.pageErrors, [], "refused export: no script errors");
    });
  } finally {
    await leases?.release();
    cleanUp();
  }
}

// A winner that cannot be framed (a RAW file no decoder here can read, with
// the camera's JPEG beside it): its preview fails, and the stepping goes on
// past it and back over it.
async function failedPreview(opts, check) {
  const rawWinners = ["a0.jpg", "IMG_0007.CR2", "c1.jpg", "d1.jpg"];
  const raw = winnersShoot(
    "frames-raw",
    { "a0.jpg": ["A", {}], "IMG_0007.JPG": ["B", {}], "c1.jpg": ["C", {}], "d1.jpg": ["D", {}] },
    rawWinners,
    { companions: { "IMG_0007.CR2": ["IMG_0007.JPG", "IMG_0007.xmp"] } },
  );
  fs.writeFileSync(path.join(raw.folder, "IMG_0007.CR2"), "not a raw file a decoder here can read");
  fs.writeFileSync(path.join(raw.folder, "IMG_0007.xmp"), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  try {
    await withPages(opts, check, { backendArgs: ["--session", raw.layout] }, async ({ pages }) => {
      const f = pages.frame;
      await openFrames(pages);
      await f.locator('#frame-preview-img[data-index="0"]').waitFor();
      const facts = () => f.locator("#frame-preview-facts").innerText();
      const next = f.locator("#frame-next");
      const prev = f.locator("#frame-prev");
      // The preview is not a busy step: its answer is rendered once the box
      // stops loading, a few turns after the answer arrived.
      const stepWith = async (button) => {
        await pages.acting("/api/watermark/preview", () => button.click());
        await f.locator(".frame-preview-box:not(.loading)").waitFor();
      };

      // The RAW winner's preview fails: its error shows, with the photo it belongs to.
      await stepWith(next);
      const failed = await facts();
      check.ok(!(await f.locator("#frame-preview-img").getAttribute("src")), "no picture is shown for the failed preview");
      check.ok(failed.includes("IMG_0007.CR2") && failed.includes("第 2 / 4 张"), `the failure names its photo and place (${failed})`);
      const why = (await f.locator(".frame-preview-box").innerText()).trim();
      check.ok(why.includes("IMG_0007.CR2") && why.includes("LibRaw"), `the engine's reason shows where the preview would be (${why.slice(0, 80)})`);
      check.ok(await next.isEnabled(), "after a failed preview the next winner can be asked for");
      check.ok(await prev.isEnabled(), "after a failed preview the one before can be asked for");
      await pages.shot("frames-preview-failed.png");

      // On past it to the later winners, and back over it.
      for (const [button, want] of [[next, 2], [next, 3], [prev, 2], [prev, 1], [prev, 0]]) {
        await stepWith(button);
        const said = await facts();
        check.ok(said.includes(rawWinners[want]) && said.includes(`第 ${want + 1} / 4 张`), `a step shows ${rawWinners[want]} (${said})`);
        check.equal(await f.locator("#frame-preview-error").isVisible(), want === 1, `the failure shows only at the photo it belongs to (${want})`);
        if (want !== 1) await f.locator(`#frame-preview-img[data-index="${want}"][src]`).waitFor();
      }
      check.ok(await prev.isDisabled(), "back at the first winner there is no step back");
      check.equal(pages.pageErrors, [], "failed preview: no script errors");
    });
  } finally {
    raw.cleanUp();
  }
}
