// The culling pages in headless Chromium against the real backend.
//
//   node pages_flow.mjs --launcher <pages_test_server> --static <static dir> --out <dir> --mode full|session
//
// full:    a generated photo folder is chosen through the folder bridge,
//          analysed by the real job, the pre-screen is reviewed, every group
//          is culled by keyboard (with an undo and a reopen), and winners and
//          losers are checked on disk. Exits 77 when this backend cannot run
//          an analysis job.
// session: the backend starts with an open session over a generated folder
//          (move mode), and the same review and culling run from there.
//
// The pages run inside a stand-in of the desktop shell: a page on another
// 127.0.0.1 port that frames them and answers the message bridge like the
// shell does, recording what it was asked.

import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const { chromium } = await import("playwright-core").catch(() => {
  console.error("playwright-core is not installed: run scripts/setup (it runs npm install in tests/browser)");
  process.exit(1);
});

const SKIP = 77;
const CONVERT = "/usr/bin/convert";

function args() {
  const out = { mode: "full" };
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const key of ["launcher", "static", "out"]) {
    if (!out[key]) throw new Error(`missing --${key}`);
  }
  return out;
}

class Check {
  constructor() {
    this.failures = [];
  }
  ok(condition, what) {
    if (!condition) {
      this.failures.push(what);
      console.error(`FAIL: ${what}`);
    } else {
      console.log(`ok: ${what}`);
    }
  }
  equal(actual, expected, what) {
    this.ok(
      JSON.stringify(actual) === JSON.stringify(expected),
      `${what} (got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)})`,
    );
  }
}

// ---------------------------------------------------------------------------
// Photos: small JPEGs made by ImageMagick, each a scene of a few sharp shapes
// over a soft gradient with a little noise. A burst is one scene shifted or
// re-exposed a little; a blurred frame gives the pre-screen something to reject.

const SCENES = {
  A: ["#5b7fa8", "#8a7a5c", 1],
  B: ["#6b4f7a", "#a3b07c", 9],
  C: ["#2f5d50", "#c08a5a", 17],
  D: ["#444466", "#aa8866", 25],
  E: ["#705040", "#5090a0", 33],
};

function makeShot(file, scene, variant = {}) {
  const [from, to, s] = SCENES[scene];
  const ops = [];
  if (variant.roll) ops.push("-roll", variant.roll);
  if (variant.modulate) ops.push("-modulate", variant.modulate);
  if (variant.blur) ops.push("-blur", variant.blur);
  execFileSync(
    CONVERT,
    [
      "-size", "640x480", `gradient:${from}-${to}`,
      "-fill", "#c0392b", "-stroke", "black", "-strokewidth", "3",
      "-draw", `circle ${200 + s * 7},${220 + s * 3} ${260 + s * 7},${260 + s * 3}`,
      "-fill", "#27ae60", "-draw", `rectangle ${380 - s * 5},${120 + s * 4} ${520 - s * 5},${330 + s * 4}`,
      "-fill", "#f1c40f", "-draw", `polygon 80,420 ${180 + s * 9},${300 - s * 5} 280,420`,
      "-seed", String(s), "-attenuate", "0.4", "+noise", "Gaussian",
      ...ops, "-quality", "90", file,
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
}

function sha(file) {
  return createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

function filesIn(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder, { withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => e.name)
    .sort();
}

// ---------------------------------------------------------------------------
// The backend and the stand-in shell.

async function startBackend(opts, extraArgs, env) {
  const child = spawn(opts.launcher, ["--static", opts.static, ...extraArgs], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the test server ended with ${code} before it was ready`)));
  });
  const ready = JSON.parse(first);
  return {
    ...ready,
    stop: () =>
      new Promise((resolve) => {
        child.once("exit", resolve);
        child.stdin.end();
      }),
  };
}

function apiClient(backend) {
  return async (route, body) => {
    const init = { headers: { "X-Token": backend.token }, method: body === undefined ? "GET" : "POST" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(new URL(route, backend.url), init);
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
}

// Serves the stand-in shell page and an app-update manifest.
function startShell(manifest) {
  const page = `<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%}iframe{border:0;width:100%;height:100%;display:block}</style></head><body>
<iframe id="frame" title="Vorpix Web UI"></iframe>
<script>
  window.__bridge = { pickAnswer: null, opened: [], picks: 0, readies: 0, folder: "" };
  const frame = document.getElementById("frame");
  const origin = () => new URL(frame.src).origin;
  const post = (m) => frame.contentWindow.postMessage(m, origin());
  window.addEventListener("message", (event) => {
    if (event.source !== frame.contentWindow) return;
    const d = event.data || {};
    if (d.type === "vorpix:bridge-ready") { window.__bridge.readies++; post({ type: "vorpix:bridge-ack" }); }
    if (d.type === "vorpix:pick-folder" && typeof d.requestId === "string") {
      window.__bridge.picks++;
      const folder = window.__bridge.pickAnswer;
      if (folder) window.__bridge.folder = folder;
      post({ type: "vorpix:pick-folder-result", requestId: d.requestId, folder });
    }
    if (d.type === "vorpix:open-url" && typeof d.requestId === "string" && typeof d.url === "string") {
      window.__bridge.opened.push(d.url);
      post({ type: "vorpix:open-url-result", requestId: d.requestId, ok: true });
    }
  });
  frame.addEventListener("load", () => {
    if (window.__bridge.folder) post({ type: "vorpix:set-folder", folder: window.__bridge.folder });
  });
  frame.src = decodeURIComponent(location.hash.slice(1));
</script></body></html>`;
  const server = http.createServer((req, res) => {
    if (req.url === "/latest.json") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(manifest));
      return;
    }
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(page);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ base: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

async function openBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vorpix-pages-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1080, height: 720 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// ---------------------------------------------------------------------------
// Driving the pages.

class Pages {
  constructor(page, check) {
    this.page = page;
    this.check = check;
    this.pageErrors = [];
    page.on("pageerror", (e) => this.pageErrors.push(e.message));
  }
  get frame() {
    return this.page.frameLocator("#frame");
  }
  // The framed document itself, to run checks inside it.
  appFrame() {
    return this.page.frame({ url: /\/\?token=/ });
  }
  async view() {
    return this.frame.locator("#app").getAttribute("data-view");
  }
  async waitView(name, timeout = 15000) {
    await this.frame.locator(`#app[data-view="${name}"]`).waitFor({ timeout });
    await this.idle();
  }
  async idle() {
    await this.frame.locator('#app[data-busy="0"]').waitFor();
  }
  async errors() {
    return (await this.frame.locator("#errors .error-text").allInnerTexts()).join("\n");
  }
  async clearErrors() {
    for (const close of await this.frame.locator("#errors .error-close").all()) await close.click();
  }
  // Runs `act` and waits until the answer of `route` has been rendered.
  async acting(route, act) {
    const answered = this.page.waitForResponse((r) => new URL(r.url()).pathname === route, { timeout: 30000 });
    await act();
    await answered;
    await this.idle();
  }
  async cullState() {
    const v = this.frame.locator("#view-cull");
    return {
      groupId: await v.getAttribute("data-group-id"),
      left: await v.getAttribute("data-left"),
      right: await v.getAttribute("data-right"),
      done: await v.getAttribute("data-done"),
    };
  }
  async shot(outDir, name) {
    await this.page.waitForTimeout(300); // let the last photos paint
    const file = path.join(outDir, name);
    await this.page.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
  }
  // No part of the frame's document may be wider than the frame.
  async fitsWidth(what) {
    const [scroll, client] = await this.appFrame().evaluate(() => [
      document.documentElement.scrollWidth,
      document.documentElement.clientWidth,
    ]);
    this.check.ok(scroll <= client, `${what}: no horizontal overflow (${scroll} <= ${client})`);
  }
}

// What the person decided, step by step, and what must follow on disk.
class Ledger {
  constructor() {
    this.steps = []; // [{groupId, losers: [], winners: []}]
  }
  record(step) {
    this.steps.push(step);
  }
  undoLast() {
    this.steps.pop();
  }
  // A reopened group starts again from all its photos, pre-screen rejects included.
  forgetGroup(groupId, members) {
    const gone = new Set(members);
    this.steps = this.steps
      .filter((s) => s.groupId !== groupId)
      .map((s) => ({ ...s, losers: s.losers.filter((p) => !gone.has(p)), winners: s.winners.filter((p) => !gone.has(p)) }));
  }
  losers() {
    return this.steps.flatMap((s) => s.losers);
  }
  winners() {
    return this.steps.flatMap((s) => s.winners);
  }
}

const PAIR_KEYS = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "a", "d"];

function outcome(key, left, right) {
  switch (key) {
    case "ArrowLeft":
      return { losers: [right], winners: [] };
    case "ArrowRight":
      return { losers: [left], winners: [] };
    case "ArrowUp":
      return { losers: [], winners: [left, right] };
    case "ArrowDown":
      return { losers: [left, right], winners: [] };
    case "a":
      return { losers: [left], winners: [] };
    case "d":
      return { losers: [right], winners: [] };
    default:
      throw new Error(key);
  }
}

// Culls every group by keyboard until the pages move on to the summary.
// With `undoOnce`, the first step that finishes a group is undone and the
// group must come back exactly as it was, its transferred files gone.
async function cullAll(pages, ledger, folder, { undoOnce, onFirstPair }) {
  const check = pages.check;
  let keyIndex = 0;
  let steps = 0;
  let undone = !undoOnce;
  for (let guard = 0; guard < 300; guard += 1) {
    if ((await pages.view()) === "summary") return steps;
    const before = await pages.cullState();
    if (before.done === "1") {
      await pages.frame.locator("#cull-done button").click();
      await pages.waitView("summary");
      return steps;
    }
    // Photos are fetched with the token: a shown photo proves it was sent.
    const shown = pages.frame.locator(".pane img.photo").first();
    await shown.waitFor();
    await pages.appFrame().waitForFunction(
      () => {
        const img = document.querySelector(".pane img.photo");
        return img && img.complete && img.naturalWidth > 0;
      },
      null,
      { timeout: 15000 },
    );
    if (onFirstPair && before.right) {
      await onFirstPair();
      onFirstPair = null;
    }
    await pages.frame.locator(".cull-head .head-facts").click();
    let key;
    let step;
    if (before.right) {
      key = PAIR_KEYS[keyIndex % PAIR_KEYS.length];
      keyIndex += 1;
      step = { groupId: before.groupId, ...outcome(key, before.left, before.right) };
    } else {
      key = keyIndex % 2 === 0 ? "ArrowLeft" : "ArrowDown";
      keyIndex += 1;
      step =
        key === "ArrowLeft"
          ? { groupId: before.groupId, losers: [], winners: [before.left] }
          : { groupId: before.groupId, losers: [before.left], winners: [] };
    }
    const route = key === "a" || key === "d" || (!before.right && key === "ArrowDown") ? "/api/kick" : "/api/choose";
    await pages.acting(route, () => pages.page.keyboard.press(key));
    ledger.record(step);
    steps += 1;
    if ((await pages.view()) === "summary" && undone) return steps;
    const after = await pages.cullState();
    const finishedGroup = after.groupId !== before.groupId;
    if (!undone && finishedGroup) {
      undone = true;
      // The finished group's photos were transferred at once.
      const landed = [...filesIn(path.join(folder, "winners")), ...filesIn(path.join(folder, "losers"))];
      const mine = [...step.losers, ...step.winners].map((p) => path.basename(p));
      check.ok(mine.every((n) => landed.includes(n)), "a finished group is transferred at once");
      if ((await pages.view()) === "summary") await pages.frame.locator('[data-nav="cull"]').click();
      await pages.waitView("cull");
      await pages.frame.locator(".cull-head .head-facts").click();
      await pages.acting("/api/undo", () => pages.page.keyboard.press("z"));
      ledger.undoLast();
      const back = await pages.cullState();
      check.equal(
        [back.groupId, back.left, back.right],
        [before.groupId, before.left, before.right],
        "undo shows the group as it was before the step",
      );
      const stillThere = [...filesIn(path.join(folder, "winners")), ...filesIn(path.join(folder, "losers"))];
      check.ok(
        mine.every((n) => !stillThere.includes(n)),
        `undo takes the transferred files back (${stillThere.join(", ")})`,
      );
    }
  }
  throw new Error("culling did not end within 300 steps");
}

// Every photo of the folder ends up exactly once in winners or losers with
// its contents whole; the ledger's decisions are where they must be.
function checkDisk(check, folder, originals, ledger, mode, what) {
  const winners = filesIn(path.join(folder, "winners"));
  const losers = filesIn(path.join(folder, "losers"));
  const landed = new Map();
  for (const [dir, names] of [
    ["winners", winners],
    ["losers", losers],
  ]) {
    for (const name of names) landed.set(name, (landed.get(name) ?? []).concat(sha(path.join(folder, dir, name))));
  }
  for (const [name, digest] of originals) {
    const copies = landed.get(name) ?? [];
    check.ok(copies.length === 1 && copies[0] === digest, `${what}: ${name} is in winners or losers exactly once, whole`);
    const inPlace = fs.existsSync(path.join(folder, name));
    check.ok(mode === "copy" ? inPlace && sha(path.join(folder, name)) === digest : !inPlace,
      `${what}: ${name} ${mode === "copy" ? "stays in place" : "has left the folder"}`);
  }
  check.equal([...landed.keys()].filter((n) => !originals.has(n)), [], `${what}: nothing else in winners/losers`);
  for (const p of ledger.losers()) check.ok(losers.includes(path.basename(p)), `${what}: ${path.basename(p)} was given up and is in losers`);
  for (const p of ledger.winners()) check.ok(winners.includes(path.basename(p)), `${what}: ${path.basename(p)} was kept and is in winners`);
}

// From the summary: reopen the first group, check its files came back, and
// cull it again.
async function reopenFirstGroup(pages, ledger, folder) {
  const card = pages.frame.locator(".preview-card").first();
  const groupId = await card.getAttribute("data-group-id");
  await pages.acting("/api/reopen_group", () => card.locator("button.reopen").click());
  await pages.waitView("cull");
  const state = await pages.cullState();
  pages.check.equal(state.groupId, groupId, "reopen makes the group current");
  const members = await pages.frame.locator("#member-strip .member").evaluateAll((els) => els.map((e) => e.dataset.path));
  pages.check.equal([state.left, state.right], members.slice(0, 2), "a reopened group starts from its first two photos");
  const landed = [...filesIn(path.join(folder, "winners")), ...filesIn(path.join(folder, "losers"))];
  pages.check.ok(
    members.every((m) => !landed.includes(path.basename(m))),
    "reopen takes the group's files back out of winners and losers",
  );
  ledger.forgetGroup(groupId, members);
  return groupId;
}

// ---------------------------------------------------------------------------
// The two runs.

async function runSession(opts, check) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorpix-pages-session-"));
  const folder = path.join(work, "shoot");
  fs.mkdirSync(folder);
  const plan = {
    "a1.jpg": ["A", {}],
    "a2.jpg": ["A", { roll: "+6+3", modulate: "104" }],
    "a3.jpg": ["A", { blur: "0x6" }],
    "b1.jpg": ["B", {}],
    "b2.jpg": ["B", { roll: "+4+0" }],
    "c1.jpg": ["E", {}],
    "d1.jpg": ["C", {}],
    "d2.jpg": ["C", { roll: "+5+5" }],
    "d3.jpg": ["C", { modulate: "96" }],
    "d4.jpg": ["C", { modulate: "160" }],
  };
  for (const [name, [source, variant]] of Object.entries(plan)) makeShot(path.join(folder, name), source, variant);
  const originals = new Map(Object.keys(plan).map((n) => [n, sha(path.join(folder, n))]));
  const layout = {
    folder,
    mode: "move",
    groups: [["a1.jpg", "a2.jpg", "a3.jpg"], ["b1.jpg", "b2.jpg"], ["c1.jpg"], ["d1.jpg", "d2.jpg", "d3.jpg", "d4.jpg"]],
    rejected: { "a3.jpg": "画面模糊", "d4.jpg": "严重过曝" },
    meta: { "a1.jpg": { quality_score: 71.5, datetime: "2026-05-01T10:00:00" } },
  };
  const layoutFile = path.join(work, "session.json");
  fs.writeFileSync(layoutFile, JSON.stringify(layout));

  const shell = await startShell({ version: "0.0.1", url: "https://example.invalid/" });
  const backend = await startBackend(opts, ["--session", layoutFile], { VORPIX_APP_UPDATE_URL: `${shell.base}/latest.json` });
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    const pages = new Pages(page, check);
    await page.goto(`${shell.base}/#${encodeURIComponent(`${backend.url}?token=${backend.token}&desktop=1`)}`);

    // Review: both rejects listed with their reasons; restore one, confirm.
    await pages.waitView("prescreen");
    const cards = pages.frame.locator(".reject-card");
    await cards.first().waitFor();
    check.equal(
      await cards.evaluateAll((els) => els.map((e) => [e.querySelector(".name").textContent, e.querySelector(".reason").textContent])),
      [["a3.jpg", "画面模糊"], ["d4.jpg", "严重过曝"]],
      "the pre-screen rejects are listed with their reasons",
    );
    check.equal(filesIn(path.join(folder, "winners")).length + filesIn(path.join(folder, "losers")).length, 0,
      "nothing is transferred before the review is confirmed");
    await pages.shot(opts.out, "pages-session-prescreen.png");
    await pages.acting("/api/auto_rejected", () => cards.nth(1).locator("button.restore").click());
    check.equal(await pages.frame.locator(".reject-card .name").allInnerTexts(), ["a3.jpg"], "a restored photo leaves the list");
    await pages.acting("/api/confirm_prescreen", () => pages.frame.locator("#confirm-prescreen").click());
    await pages.waitView("cull");

    const ledger = new Ledger();
    // The pre-screen reject a3 stays a loser unless its group is reopened.
    ledger.record({ groupId: "prescreen", losers: [path.join(folder, "a3.jpg")], winners: [] });
    await cullAll(pages, ledger, folder, {
      undoOnce: true,
      onFirstPair: async () => {
        await pages.shot(opts.out, "pages-session-cull.png");
        await page.setViewportSize({ width: 760, height: 700 });
        await pages.fitsWidth("culling view in the smallest desktop frame");
        const box = await pages.frame.locator("#keep-right").boundingBox();
        check.ok(box && box.x + box.width <= 760 && box.y + box.height <= 700, "the step buttons stay in view at 760x700");
        await page.setViewportSize({ width: 1080, height: 720 });
      },
    });
    await pages.waitView("summary");
    check.ok((await pages.frame.locator("#stat-unfinished").innerText()) === "0", "the summary counts no unfinished group");
    checkDisk(check, folder, originals, ledger, "move", "after culling");

    const reopened = await reopenFirstGroup(pages, ledger, folder);
    check.ok(reopened !== null, "a group was reopened");
    await cullAll(pages, ledger, folder, { undoOnce: false });
    await pages.waitView("summary");
    await pages.shot(opts.out, "pages-session-summary.png");
    checkDisk(check, folder, originals, ledger, "move", "after the reopened group was culled again");
    check.equal(pages.pageErrors, [], "no script errors");
    check.equal(await pages.errors(), "", "no error was shown");

    // Opened on its own, without the shell: the engine's folder dialog is
    // asked instead, and its refusal is shown by its text.
    const alone = await browser.context.newPage();
    await alone.goto(`${backend.url}?token=${backend.token}`);
    await alone.locator('#app[data-view="cull"], #app[data-view="summary"]').waitFor();
    await alone.locator('[data-nav="start"]').click();
    await alone.locator("#pick-folder").click();
    await alone.locator("#errors .error-text").first().waitFor();
    check.ok((await alone.locator("#errors").innerText()).includes("当前运行环境不支持系统选择对话框"),
      "without the shell, the engine's folder dialog answer is shown");
    // Without the token every call is refused, and the page says why.
    const tokenless = await browser.context.newPage();
    await tokenless.goto(backend.url);
    await tokenless.locator("#errors .error-text").nth(1).waitFor();
    const said = await tokenless.locator("#errors").innerText();
    check.ok(said.includes("没有访问令牌") && said.includes("forbidden token"), `a page without the token says so (${said})`);
  } finally {
    await browser.close();
    await backend.stop();
    await shell.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function runFull(opts, check) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorpix-pages-full-"));
  const folder = path.join(work, "shoot");
  fs.mkdirSync(folder);
  // Three bursts, two single shots, one blurred frame in a burst, and a file
  // that only looks like a photo.
  const plan = {
    "IMG_0001.jpg": ["A", {}],
    "IMG_0002.jpg": ["A", { roll: "+5+3" }],
    "IMG_0003.jpg": ["A", { modulate: "104" }],
    "IMG_0004.jpg": ["A", { blur: "0x8" }],
    "IMG_0010.jpg": ["B", {}],
    "IMG_0011.jpg": ["B", { roll: "+4+0" }],
    "IMG_0020.jpg": ["C", {}],
    "IMG_0021.jpg": ["C", { roll: "+3+3" }],
    "IMG_0022.jpg": ["C", { modulate: "96" }],
    "IMG_0030.jpg": ["D", {}],
    "IMG_0040.jpg": ["E", {}],
  };
  for (const [name, [source, variant]] of Object.entries(plan)) makeShot(path.join(folder, name), source, variant);
  fs.writeFileSync(path.join(folder, "broken.jpg"), "not a photo");
  const originals = new Map(Object.keys(plan).map((n) => [n, sha(path.join(folder, n))]));

  const shell = await startShell({ version: "9.9.9", url: "https://example.invalid/vorpix/download" });
  const backend = await startBackend(opts, [], { VORPIX_APP_UPDATE_URL: `${shell.base}/latest.json` });
  if (!backend.job_body) {
    await backend.stop();
    await shell.close();
    fs.rmSync(work, { recursive: true, force: true });
    console.log("SKIP: this backend has no analysis job body yet; the full flow needs one");
    return SKIP;
  }
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    const pages = new Pages(page, check);
    await page.goto(`${shell.base}/#${encodeURIComponent(`${backend.url}?token=${backend.token}&desktop=1`)}`);
    await pages.waitView("start");

    // The update notice opens its link through the shell.
    const update = pages.frame.locator("#update-note");
    await update.locator("button").waitFor();
    check.ok((await update.innerText()).includes("9.9.9"), "the update notice names the new version");
    await update.locator("button").click();
    await page.waitForFunction(() => window.__bridge.opened.length === 1);
    check.equal(await page.evaluate(() => window.__bridge.opened), ["https://example.invalid/vorpix/download"],
      "the update link is opened through the shell");

    // Errors of the engine are shown by their own text.
    await pages.frame.locator("#folder-input").fill(path.join(work, "missing"));
    await pages.acting("/api/start", () => pages.frame.locator("#start-button").click());
    check.ok((await pages.errors()).includes("照片文件夹不存在"), "a refused start shows the engine's text");
    await pages.clearErrors();

    // The folder comes from the shell's dialog; the preview counts it.
    await page.evaluate((f) => (window.__bridge.pickAnswer = f), folder);
    await pages.acting("/api/peek_folder", () => pages.frame.locator("#pick-folder").click());
    check.equal(await pages.frame.locator("#folder-input").inputValue(), folder, "the chosen folder fills the field");
    const peekText = await pages.frame.locator("#peek-box").innerText();
    check.ok(peekText.includes(`${Object.keys(plan).length + 1} 张照片`), `the folder preview counts the photos (${peekText})`);
    await pages.frame.locator("#mode-copy").check();
    await pages.shot(opts.out, "pages-start.png");
    await page.setViewportSize({ width: 760, height: 700 });
    await pages.fitsWidth("start page in the smallest desktop frame");
    await pages.shot(opts.out, "pages-start-narrow.png");
    await page.setViewportSize({ width: 1080, height: 720 });

    // A reload of the frame gets the folder again from the shell.
    await pages.frame.locator("#folder-input").fill("");
    await page.evaluate(() => (document.getElementById("frame").src = document.getElementById("frame").src));
    await pages.waitView("start");
    await pages.appFrame().waitForFunction((f) => document.querySelector("#folder-input")?.value === f, folder, {
      timeout: 5000,
    });
    check.ok(true, "the shell's set-folder fills the field after a reload");

    await pages.acting("/api/start", () => pages.frame.locator("#start-button").click());
    await pages.waitView("progress");
    let job;
    for (let waited = 0; ; waited += 500) {
      job = (await apiClient(backend)("/api/job")).body;
      if (!["scanning", "hashing", "grouping"].includes(job.status)) break;
      if (waited > 180000) throw new Error("the analysis did not finish within 3 minutes");
      await page.waitForTimeout(500);
    }
    if (job.status === "error" && /no analysis body/.test(job.error ?? "")) {
      console.log("SKIP: the backend's job cannot run an analysis");
      return SKIP;
    }
    check.equal([job.status, job.error], ["done", null], "the analysis job finished");
    await pages.frame.locator('#app[data-view="prescreen"], #app[data-view="cull"]').waitFor({ timeout: 15000 });

    const ledger = new Ledger();
    const api = apiClient(backend);
    if ((await pages.view()) === "prescreen") {
      await pages.idle();
      const names = await pages.frame.locator(".reject-card .name").allInnerTexts();
      check.ok(names.includes("IMG_0004.jpg"), `the blurred frame is among the pre-screen rejects (${names.join(", ")})`);
      check.ok(!names.includes("IMG_0001.jpg"), "a sharp frame of the same burst is not rejected");

      // A regroup before the review builds the groups anew, without the
      // pre-screen's marks: the review then lists nothing.
      await pages.frame.locator('[data-nav="summary"]').click();
      await pages.waitView("summary");
      await pages.frame.locator("#regroup-near").fill("12");
      await pages.frame.locator("#regroup-button").click();
      await pages.acting("/api/regroup", () => pages.frame.locator("#regroup-confirm").click());
      check.ok((await pages.frame.locator("#summary-notice").innerText()).includes("已按新设置重新分组"), "a regroup is confirmed");
      check.equal((await api("/api/status")).body.threshold_near, 12, "the regroup's setting is kept by the session");
      await pages.frame.locator('[data-nav="prescreen"]').click();
      await pages.waitView("prescreen");
      check.equal(await pages.frame.locator(".reject-card").count(), 0, "after a regroup the review lists no reject");
      await pages.acting("/api/confirm_prescreen", () => pages.frame.locator("#confirm-prescreen").click());
      await pages.waitView("cull");
    }
    const steps = await cullAll(pages, ledger, folder, {
      undoOnce: true,
      onFirstPair: async () => {
        await pages.shot(opts.out, "pages-cull.png");
        // The full-size photo on demand, and back.
        await pages.frame.locator(".cull-head .head-facts").click();
        await page.keyboard.press("f");
        await pages.appFrame().waitForFunction(() => {
          const img = document.querySelector(".viewer:not([hidden]) img");
          return img && img.complete && img.naturalWidth === 640;
        });
        check.ok((await pages.frame.locator(".viewer-note").innerText()).includes("原图 640×480"), "the original photo is shown full size");
        await page.keyboard.press("Escape");
        await pages.frame.locator(".viewer").waitFor({ state: "hidden" });
      },
    });
    check.ok(steps >= 3, `the groups were culled step by step (${steps} steps)`);
    await pages.waitView("summary");
    await pages.shot(opts.out, "pages-summary.png");
    await page.setViewportSize({ width: 760, height: 700 });
    await pages.fitsWidth("summary in the smallest desktop frame");
    await pages.shot(opts.out, "pages-summary-narrow.png");
    await page.setViewportSize({ width: 1080, height: 720 });
    // The finished job's record: one event per photo, with its verdict and signals.
    await pages.frame.locator('[data-nav="progress"]').click();
    await pages.waitView("progress");
    await pages.frame.locator("#job-events .event").first().waitFor();
    check.equal(await pages.frame.locator("#job-events .event").count(), Object.keys(plan).length + 1,
      "the progress view lists an event for every photo");
    check.equal(await pages.frame.locator("#job-status").innerText(), "已完成", "the progress view says the job is done");
    check.ok((await pages.frame.locator("#job-events .event.verdict-skip").innerText()).includes("broken.jpg"),
      "the undecodable file is listed as skipped");
    check.ok((await pages.frame.locator("#job-events .event.verdict-pass .signals").first().innerText()).includes("ORB"),
      "events show their analysis signals");
    await pages.shot(opts.out, "pages-progress.png");
    await pages.frame.locator('[data-nav="summary"]').click();
    await pages.waitView("summary");
    const skipped = await pages.frame.locator("#skipped-list").innerText();
    check.ok(skipped.includes("broken.jpg"), "the summary lists the photo the analysis left out");
    checkDisk(check, folder, originals, ledger, "copy", "after culling");

    // Once files have been sorted the engine refuses a regroup; its reason is shown.
    await pages.frame.locator("#regroup-button").click();
    await pages.acting("/api/regroup", () => pages.frame.locator("#regroup-confirm").click());
    check.ok((await pages.errors()).includes("请先撤销或重新打开这些分组"), "a refused regroup shows the engine's reason");
    await pages.clearErrors();

    await reopenFirstGroup(pages, ledger, folder);
    await cullAll(pages, ledger, folder, { undoOnce: false });
    await pages.waitView("summary");
    checkDisk(check, folder, originals, ledger, "copy", "after the reopened group was culled again");
    check.equal(pages.pageErrors, [], "no script errors");
    check.equal(await pages.errors(), "", "no error was shown");
  } finally {
    await browser.close();
    await backend.stop();
    await shell.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
  return 0;
}

async function main() {
  const opts = args();
  fs.mkdirSync(opts.out, { recursive: true });
  if (!fs.existsSync(CONVERT)) throw new Error(`${CONVERT} is missing (Debian package imagemagick)`);
  const check = new Check();
  const code = opts.mode === "session" ? (await runSession(opts, check), 0) : await runFull(opts, check);
  if (code === SKIP) process.exit(SKIP);
  if (check.failures.length) {
    console.error(`${check.failures.length} check(s) failed`);
    process.exit(1);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
