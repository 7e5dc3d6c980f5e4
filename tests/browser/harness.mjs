// What the browser tests of the culling pages share: photo fixtures made by
// ImageMagick, the real backend (pages_test_server) and a stand-in of the
// desktop shell that frames the pages, headless Chromium, and a driver of
// the framed pages.
//
// Every test script takes the same arguments:
//
//   node <script>.mjs --launcher <pages_test_server> --static <static dir> --out <dir> [--mode ...]
//
// and leaves its screenshots in --out.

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

export const SKIP = 77;
const CONVERT = "/usr/bin/convert";

export function args() {
  const out = { mode: "" };
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const key of ["launcher", "static", "out"]) {
    if (!out[key]) throw new Error(`missing --${key}`);
  }
  return out;
}

export class Check {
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

/** Runs a test script's body: `body(opts, check)` answers nothing or SKIP. */
export function runTest(body) {
  (async () => {
    const opts = args();
    fs.mkdirSync(opts.out, { recursive: true });
    if (!fs.existsSync(CONVERT)) throw new Error(`${CONVERT} is missing (Debian package imagemagick)`);
    const check = new Check();
    const code = await body(opts, check);
    if (code === SKIP) process.exit(SKIP);
    if (check.failures.length) {
      console.error(`${check.failures.length} check(s) failed`);
      process.exit(1);
    }
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// ---------------------------------------------------------------------------
// Photos: small JPEGs made by ImageMagick, each a scene of a few sharp shapes
// over a soft gradient with a little noise. A burst is one scene shifted or
// re-exposed a little; a blurred frame gives the pre-screen something to reject.
//
// A scene is its gradient's colours (top to bottom, or in the direction
// given), the place of its shapes and its noise seed. The tests that analyse
// a folder count on two scenes staying apart, so D and E differ in more than
// their colours: D is light at the top and dark below, unlike A to C, and
// E's gradient runs across with its shapes placed apart from the rest. The
// fast grouping (threshold_near 10) merges photos up to a pair distance of
// 0.4; each of D and E is more than 0.44 from every other scene even when
// shot in the same second under the next file number, and more than 0.47
// ten numbers apart. Neither is a pre-screen reject at 640 x 480.
//
// ImageMagick draws its noise on as many threads as there are cores, and
// another thread count gives other pixels for the same seed: the drawing
// runs on one thread so that every machine makes the same bytes.

const SCENES = {
  A: ["#5b7fa8", "#8a7a5c", 1],
  B: ["#6b4f7a", "#a3b07c", 9],
  C: ["#2f5d50", "#c08a5a", 17],
  D: ["#aa8866", "#444466", 25],
  E: ["#705040", "#5090a0", -15, "East"],
};

/** Writes one photo of `scene`; `variant` rolls, re-exposes, blurs or resizes it. */
export function makeShot(file, scene, variant = {}) {
  const [from, to, s, direction] = SCENES[scene];
  const ops = [];
  if (variant.roll) ops.push("-roll", variant.roll);
  if (variant.modulate) ops.push("-modulate", variant.modulate);
  if (variant.blur) ops.push("-blur", variant.blur);
  if (variant.size) ops.push("-resize", `${variant.size}!`);
  execFileSync(
    CONVERT,
    [
      "-limit", "thread", "1",
      "-size", "640x480", ...(direction ? ["-define", `gradient:direction=${direction}`] : []), `gradient:${from}-${to}`,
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

/** Writes the photos of `plan` ({name: [scene, variant]}) into `folder`. */
export function makeShots(folder, plan) {
  fs.mkdirSync(folder, { recursive: true });
  for (const [name, [scene, variant]] of Object.entries(plan)) makeShot(path.join(folder, name), scene, variant);
}

export function sha(file) {
  return createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

export function filesIn(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder, { withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => e.name)
    .sort();
}

/** Width and height of the JPEG in `bytes`, from its first frame header; null for another file. */
export function jpegSize(bytes) {
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  for (let at = 2; at + 9 < bytes.length; ) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  return null;
}

/** A fresh temporary folder, removed by the returned function. */
export function workFolder(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vorpix-pages-${tag}-`));
  return [dir, () => fs.rmSync(dir, { recursive: true, force: true })];
}

// ---------------------------------------------------------------------------
// The backend and the stand-in shell.

/**
 * Starts pages_test_server. `send(command)` hands a scripted job (started
 * with --scripted-job) its next step; `holdState()` makes every route that
 * reads the session wait until `releaseState()`.
 */
export async function startBackend(opts, extraArgs = [], env = {}) {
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
    send: (command) => child.stdin.write(`${JSON.stringify(command)}\n`),
    holdState: async () => {
      const answer = new Promise((resolve) => lines.once("line", resolve));
      child.stdin.write(`${JSON.stringify({ shared_state: "hold" })}\n`);
      const line = await answer;
      if (line !== "held") throw new Error(`the test server answered "${line}" to a hold`);
    },
    releaseState: () => child.stdin.write(`${JSON.stringify({ shared_state: "release" })}\n`),
    stop: () =>
      new Promise((resolve) => {
        child.once("exit", resolve);
        child.stdin.end();
      }),
  };
}

/** Calls the backend directly: api(route[, body]) answers {status, body}. */
export function apiClient(backend) {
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

/** Waits until the analysis job no longer runs (at most ANALYSIS_WAIT_MS) and answers its state. */
export async function jobEnd(api, page) {
  const deadline = Date.now() + ANALYSIS_WAIT_MS;
  for (;;) {
    const job = (await api("/api/job")).body;
    if (!["scanning", "hashing", "grouping"].includes(job.status)) return job;
    if (Date.now() > deadline) throw new Error(`the analysis did not finish within ${ANALYSIS_WAIT_MS / 1000} s`);
    await page.waitForTimeout(250);
  }
}

// Serves the stand-in shell page and an app-update manifest.
export function startShell(manifest) {
  const page = `<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%}iframe{border:0;width:100%;height:100%;display:block}</style></head><body>
<iframe id="frame" title="Vorpix Web UI"></iframe>
<script>
  window.__bridge = { pickAnswer: null, opened: [], picks: 0, readies: 0, folder: "", sessionFolder: "" };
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
    if (d.type === "vorpix:session-folder" && typeof d.folder === "string") window.__bridge.sessionFolder = d.folder;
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

export const VIEWPORT = { width: 1080, height: 720 };

// How long a wait for the pages gives them by default. A deadline, never a
// pause: a wait ends as soon as its condition holds, so only a failing test
// waits this long. Generous, since a loaded two-core machine can take many
// seconds for what takes a fraction of one here (a view after an analysis,
// the first photos of a view); ctest's limit of a test still bounds it.
export const WAIT_MS = 60000;
// How long a real analysis of a test's few photos may take, from the same
// deadline: the expert engines load their models first.
export const ANALYSIS_WAIT_MS = 3 * WAIT_MS;

export async function openBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vorpix-pages-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: VIEWPORT,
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
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/**
 * Starts a backend (with `backendArgs` and `backendEnv`), the stand-in shell and the browser,
 * opens the pages in the shell's frame, runs `body({pages, backend, api,
 * browser, shell})` and tears everything down.
 */
export async function withPages(
  opts,
  check,
  { backendArgs = [], backendEnv = {}, manifest = { version: "0.0.1", url: "https://example.invalid/" } },
  body,
) {
  const shell = await startShell(manifest);
  const backend = await startBackend(opts, backendArgs, { ...backendEnv, VORPIX_APP_UPDATE_URL: `${shell.base}/latest.json` });
  const browser = await openBrowser();
  try {
    const page = await browser.context.newPage();
    const pages = new Pages(page, check, opts.out);
    await page.goto(`${shell.base}/#${encodeURIComponent(`${backend.url}?token=${backend.token}&desktop=1`)}`);
    return await body({ pages, backend, api: apiClient(backend), browser, shell });
  } finally {
    await browser.close();
    await backend.stop();
    await shell.close();
  }
}

/** Writes a session layout (tests/pages/session_layout.h) for --session. */
export function layoutFile(dir, layout) {
  const file = path.join(dir, "session.json");
  fs.writeFileSync(file, JSON.stringify(layout));
  return file;
}

// ---------------------------------------------------------------------------
// Driving the pages.

export class Pages {
  constructor(page, check, outDir) {
    this.page = page;
    this.check = check;
    this.outDir = outDir;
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
  async waitView(name, timeout = WAIT_MS) {
    await this.frame.locator(`#app[data-view="${name}"]`).waitFor({ timeout });
    await this.idle();
  }
  // No step under way, and a click now lands as aimed: a view that has just
  // appeared, or a pair that a click has just brought, takes none for a
  // moment (a person clicks no faster; a script does).
  async idle() {
    await this.frame.locator('#app[data-busy="0"]:not([data-settled="0"])').waitFor();
  }
  // Starts an analysis of `folder` from the start view, with `engine` (once
  // the start view offers it) or the one it holds, and waits for the
  // progress view. An open session with photos still to sort makes the start
  // ask first: `dropOpenSession` answers 仍要开始.
  async startRun(folder, { engine = null, prescreen, dropOpenSession = false }) {
    const f = this.frame;
    await f.locator('[data-nav="start"]').click();
    await this.waitView("start");
    if (engine) await f.locator(`#engine option[value="${engine}"]:not([disabled])`).waitFor({ state: "attached" });
    await f.locator("#folder-input").fill(folder);
    if (engine) await f.locator("#engine").selectOption(engine);
    await f.locator("#prescreen").setChecked(prescreen);
    // The progress view is looked for as soon as the start is answered: a
    // small folder's job may end, and the view move on, before the view
    // takes clicks.
    const answered = this.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/start", { timeout: WAIT_MS });
    await f.locator("#start-button").click();
    if (dropOpenSession) await f.locator("#start-anyway").click();
    await answered;
    await this.waitView("progress");
  }
  // A double click as a hand makes it: two clicks at the middle of `target`,
  // `gap` ms apart. Answers the point.
  async doubleClick(target, gap = 130) {
    await target.scrollIntoViewIfNeeded();
    const box = await target.boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await this.page.mouse.click(x, y);
    await this.page.waitForTimeout(gap);
    // The second press is counted as a browser counts it from the system's
    // events (its detail is 2), so that a busy machine which delivers the
    // two presses further apart than they were made still makes a double
    // click of them.
    await this.page.mouse.down({ clickCount: 2 });
    await this.page.mouse.up({ clickCount: 2 });
    return [x, y];
  }
  // A press held down for `ms` before its release, as a hand makes it, at
  // the middle of `target`.
  async pressHeld(target, ms = 800) {
    await target.scrollIntoViewIfNeeded();
    const box = await target.boundingBox();
    await this.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await this.page.mouse.down();
    await this.page.waitForTimeout(ms);
    await this.page.mouse.up();
  }
  async errors() {
    return (await this.frame.locator("#errors .error-text").allInnerTexts()).join("\n");
  }
  async clearErrors() {
    for (const close of await this.frame.locator("#errors .error-close").all()) await close.click();
  }
  // Runs `act` and waits until the answer of `route` has been rendered.
  async acting(route, act) {
    const answered = this.page.waitForResponse((r) => new URL(r.url()).pathname === route, { timeout: WAIT_MS });
    await act();
    await answered;
    await this.idle();
  }
  /**
   * Holds every request to `route` until the returned release() is called,
   * so that the pages can be looked at while they wait for it.
   */
  async hold(route) {
    const held = [];
    let released = false;
    // A request that never comes fails the test at the deadline instead of
    // leaving it waiting until ctest gives up on it.
    let arrived;
    const first = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no request to ${route} within ${WAIT_MS / 1000} s`)), WAIT_MS);
      timer.unref();
      arrived = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    first.catch(() => {});  // only a test that waits for it fails
    const handler = async (r) => {
      if (released) return r.continue();
      held.push(r);
      arrived();
    };
    const pattern = (url) => url.pathname === route;
    await this.page.route(pattern, handler);
    return {
      arrived: first,
      count: () => held.length,
      release: async () => {
        released = true;
        for (const r of held) await r.continue();
        await this.page.unroute(pattern, handler);
      },
    };
  }
  /** Counts the requests the pages send to `route` from now on. */
  countRequests(route) {
    const seen = [];
    this.page.on("request", (r) => {
      if (new URL(r.url()).pathname === route) seen.push(r);
    });
    return () => seen.length;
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
  /** Waits until every visible photo of the frame has been painted. */
  async photosPainted(selector = "img") {
    await this.appFrame().waitForFunction(
      (sel) =>
        [...document.querySelectorAll(sel)]
          .filter((img) => img.offsetParent !== null && !img.dataset.lazyPath)
          .every((img) => img.complete && !img.classList.contains("loading")),
      selector,
    );
  }
  async shot(name) {
    await this.photosPainted().catch(() => {});
    const file = path.join(this.outDir, name);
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
