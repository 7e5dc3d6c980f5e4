// The shell page's logic in headless Chromium: status polling, the frame's
// address, restart, and the message bridge with its trusted-sender check.
// The page is served by shell_page_server, which answers exactly as the
// window's vorpix:// handler does (same files, same headers). The desktop
// process is replaced by a stand-in that answers the page's "vorpix:invoke"
// events when the test says so; the framed backend is a real HTTP server on
// 127.0.0.1, and a second one plays a foreign origin.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const root = process.env.VORPIX_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const requireFromBrowser = createRequire(path.join(root, "tests/browser/package.json"));
let chromium;
try {
  ({ chromium } = requireFromBrowser("playwright-core"));
} catch (error) {
  throw new Error(`playwright-core is not installed in tests/browser: run scripts/setup (${error.message})`);
}

const serverProgram = process.env.VORPIX_SHELL_PAGE_SERVER;
assert.ok(serverProgram, "VORPIX_SHELL_PAGE_SERVER names the shell page server (ctest sets it)");

// The policy the desktop must send with the page, as the window's
// configuration states it, plus the loopback frame the page shows.
const POLICY =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' blob: data: http://127.0.0.1:*; connect-src 'self' http://127.0.0.1:*; " +
  "frame-src http://127.0.0.1:*";

// Starts the shell page server; answers the process and its base URL.
async function startShellServer() {
  const child = spawn(serverProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, "line"),
    once(child, "exit").then(([code]) => {
      throw new Error(`shell_page_server ended with ${code}`);
    }),
  ]);
  return { child, base: `http://127.0.0.1:${Number(first)}` };
}

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const FRAME_PAGE = `<!doctype html><meta charset="utf-8"><title>frame</title><script>
window.received = [];
window.addEventListener("message", (e) => { if (e.source === window.parent) window.received.push(JSON.stringify(e.data)); });
</script><p>framed</p>`;

let shellServer, backendServer, foreignServer, browser, userDataDir;
let shellUrl, backendUrl, foreignUrl;

before(async () => {
  shellServer = await startShellServer();
  const framePage = (req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(FRAME_PAGE);
  };
  backendServer = await listen(framePage);
  foreignServer = await listen(framePage);
  shellUrl = `${shellServer.base}/index.html`;
  backendUrl = `http://127.0.0.1:${backendServer.address().port}`;
  foreignUrl = `http://127.0.0.1:${foreignServer.address().port}`;
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vorpix-chromium-"));
  // A fresh profile for each run: playwright passes it as --user-data-dir.
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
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
});

after(async () => {
  await browser?.close();
  for (const s of [backendServer, foreignServer]) s?.close();
  if (shellServer) {
    const exited = shellServer.child.exitCode !== null || once(shellServer.child, "exit");
    shellServer.child.stdin.end();
    await exited;
  }
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------
// A page with the stand-in desktop process.

let page;

beforeEach(async () => {
  page = await browser.newPage();
  await page.clock.install();
  await page.addInitScript(() => {
    window.__calls = [];
    document.addEventListener("vorpix:invoke", (event) => {
      const call = JSON.parse(event.detail);
      window.__calls.push({ id: call.id, name: call.name, args: call.args, answered: false });
    });
    window.__answer = (index, reply) => {
      const call = window.__calls[index];
      call.answered = true;
      document.dispatchEvent(
        new CustomEvent("vorpix:invoke-result", { detail: JSON.stringify({ id: call.id, ...reply }) }),
      );
    };
  });
  await page.goto(shellUrl);
});

afterEach(async () => {
  await page?.close();
});

// Waits for the next unanswered call of \p name; answers its index and args.
async function nextCall(name) {
  const handle = await page.waitForFunction(
    (n) => {
      const i = window.__calls.findIndex((c) => c.name === n && !c.answered);
      return i >= 0 ? { index: i, args: window.__calls[i].args } : null;
    },
    name,
    { polling: 20 },
  );
  return handle.jsonValue();
}

async function answer(name, reply) {
  const call = await nextCall(name);
  await page.evaluate(([i, r]) => window.__answer(i, r), [call.index, reply]);
  return call;
}

const callCount = (name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).length, name);

function status(fields = {}) {
  return {
    running: true,
    healthy: true,
    url: backendUrl,
    token: "tok-1",
    port: Number(new URL(backendUrl).port),
    python: null,
    backend_kind: "vorpix-native",
    backend_dir: "/srv/vorpix",
    message: "Vorpix Native Engine 后端已就绪",
    ...fields,
  };
}

const ok = (value) => ({ ok: true, value });

const heading = () => page.locator(".panel h1").textContent();
const frameEl = () => page.locator("iframe");

// The frame whose address starts with \p base, once its page runs.
async function frameAt(base, exact = false) {
  for (let i = 0; i < 300; ++i) {
    const frame = page.frames().find(
      (f) => f !== page.mainFrame() && (exact ? f.url() === base : f.url().startsWith(base)),
    );
    if (frame) {
      try {
        if (await frame.evaluate(() => Array.isArray(window.received))) return frame;
      } catch {
        // still loading
      }
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`no frame at ${base}: ${page.frames().map((f) => f.url()).join(", ")} src=${await page.evaluate(() => document.querySelector("iframe")?.src)}`);
}

const backendFrame = () => frameAt(backendUrl);

async function received(frame, count) {
  await frame.waitForFunction((n) => window.received.length >= n, count, { polling: 20 });
  return frame.evaluate(() => window.received.map((m) => JSON.parse(m)));
}

// Lets posted messages and promise chains run out.
async function settle() {
  await page.evaluate(() => new Promise((r) => window.requestAnimationFrame(() => r())));
  await new Promise((r) => setTimeout(r, 150));
}

async function readyWithFrame() {
  await answer("backend_status", ok(status()));
  return backendFrame();
}

// ---------------------------------------------------------------------------
// What the desktop sends with the page.

test("the page and each of its files come with the content security policy", async () => {
  const html = await fetch(shellUrl);
  assert.equal(html.status, 200);
  assert.equal(html.headers.get("content-security-policy"), POLICY);
  assert.equal(html.headers.get("content-type"), "text/html");
  const text = await html.text();
  const files = [...text.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  assert.equal(files.length, 2, text);
  for (const file of files) {
    const res = await fetch(new URL(file, shellUrl));
    assert.equal(res.status, 200, file);
    assert.equal(res.headers.get("content-security-policy"), POLICY, file);
  }
  assert.equal((await fetch(new URL("/assets/none.js", shellUrl))).status, 404);
});

// ---------------------------------------------------------------------------
// Status, polling and the frame's address.

test("before the first status the rail wakes the engine and no frame is shown", async () => {
  assert.equal(await heading(), "正在唤醒引擎");
  assert.equal(await page.locator(".copy").textContent(), "正在启动Vorpix引擎...");
  assert.equal(await page.locator(".empty h2").textContent(), "引擎未启动");
  assert.equal(await frameEl().count(), 0);
  assert.equal(await page.locator(".facts dd").textContent(), "Vorpix Native Engine");
  assert.equal(await page.locator(".actions button").textContent(), "重启引擎");
});

test("frame address carries the token and desktop=1; polling runs until healthy without reloading", async () => {
  await answer("backend_status", ok(status({ healthy: false, message: "starting" })));
  const frame = await backendFrame();
  assert.equal(await frameEl().getAttribute("src"), `${backendUrl}/?token=tok-1&desktop=1`);
  assert.equal(await frameEl().getAttribute("title"), "Vorpix Web UI");
  assert.equal(await heading(), "正在唤醒引擎");
  await frame.evaluate(() => (window.marker = "kept"));

  await page.clock.runFor(1200);
  await answer("backend_status", ok(status()));
  await page.waitForFunction(() => document.querySelector(".panel h1").textContent === "引擎已就绪");
  assert.equal(await page.locator(".copy").textContent(), "Vorpix Native Engine 后端已就绪");
  assert.equal(await frame.evaluate(() => window.marker), "kept", "a healthy status must not reload the frame");

  const calls = await callCount("backend_status");
  await page.clock.runFor(3600);
  await settle();
  assert.equal(await callCount("backend_status"), calls, "no polling once healthy");
});

test("frame address without a token, and the engine name by backend kind", async () => {
  const cases = [
    { token: null, kind: "vorpix-native", python: null, src: "/?desktop=1", engine: "Vorpix Native Engine" },
    { token: "", kind: "other", python: null, src: "/?desktop=1", engine: "Python" },
    { token: "a b", kind: "other", python: "py3.12", src: "/?token=a+b&desktop=1", engine: "py3.12" },
  ];
  let first = true;
  for (const c of cases) {
    if (!first) await page.clock.runFor(1200);
    first = false;
    await answer("backend_status", ok(status({ healthy: false, token: c.token, backend_kind: c.kind, python: c.python })));
    await page.waitForFunction((want) => document.querySelector("iframe")?.getAttribute("src") === want,
      backendUrl + c.src);
    assert.equal(await page.locator(".facts dd").textContent(), c.engine);
  }
});

test("a status without url shows the empty block and keeps polling", async () => {
  await answer("backend_status", ok(status({ running: false, healthy: false, url: null, token: null, port: null,
                                          message: "未找到 static 资源目录" })));
  await page.waitForFunction(() => document.querySelector(".copy").textContent === "未找到 static 资源目录");
  assert.equal(await frameEl().count(), 0);
  assert.equal(await page.locator(".empty").count(), 1);
  await page.clock.runFor(1200);
  await nextCall("backend_status");
  await page.clock.runFor(1200);
  // The first call was answered, the first tick's call is still open, and the
  // timer fires again regardless.
  assert.equal(await callCount("backend_status"), 3);
});

test("a failed first status call starts no polling", async () => {
  await answer("backend_status", { ok: false, error: "poisoned lock: another task failed inside" });
  await page.clock.runFor(6000);
  await settle();
  assert.equal(await callCount("backend_status"), 1);
  assert.equal(await heading(), "正在唤醒引擎");
});

// ---------------------------------------------------------------------------
// Restart.

test("restart disables the button, loads the new address and hands over the chosen folder", async () => {
  const frame = await readyWithFrame();
  await frame.evaluate(() => window.parent.postMessage({ type: "vorpix:pick-folder", requestId: "p" }, "*"));
  await answer("pick_folder", { ok: true, value: "/photos/day 1" });
  await received(frame, 1);

  await page.locator(".actions button").click();
  await nextCall("restart_backend");
  assert.equal(await page.locator(".actions button").textContent(), "重启中...");
  assert.equal(await page.locator(".actions button").isDisabled(), true);

  const newUrl = foreignUrl; // another port: a new origin for the frame
  await answer("restart_backend", ok(status({ url: newUrl, token: "tok-2" })));
  await page.waitForFunction((want) => document.querySelector("iframe").getAttribute("src") === want,
    `${newUrl}/?token=tok-2&desktop=1`);
  assert.equal(await page.locator(".actions button").textContent(), "重启引擎");
  assert.equal(await page.locator(".actions button").isDisabled(), false);

  const reloaded = await frameAt(newUrl);
  const messages = await received(reloaded, 1);
  assert.deepEqual(messages, [{ type: "vorpix:set-folder", folder: "/photos/day 1" }]);
});

test("a failed restart asks for the status again instead of keeping a stale ready", async () => {
  await readyWithFrame();
  await page.locator(".actions button").click();
  await answer("restart_backend", { ok: false, error: "未找到 static 资源目录" });
  await answer("backend_status", ok(status({ running: false, healthy: false, message: "Vorpix Native Engine 后端已就绪" })));
  await page.waitForFunction(() => document.querySelector(".panel h1").textContent === "正在唤醒引擎");
  assert.equal(await page.locator(".actions button").isDisabled(), false);
  await page.clock.runFor(1200);
  await nextCall("backend_status"); // polling resumed
});

// ---------------------------------------------------------------------------
// The message bridge.

test("bridge-ready is acknowledged every time", async () => {
  const frame = await readyWithFrame();
  await frame.evaluate(() => {
    window.parent.postMessage({ type: "vorpix:bridge-ready" }, "*");
    window.parent.postMessage({ type: "vorpix:bridge-ready" }, "*");
  });
  const messages = await received(frame, 2);
  assert.deepEqual(messages, [{ type: "vorpix:bridge-ack" }, { type: "vorpix:bridge-ack" }]);
});

test("open-url calls the command and posts the result with the request id", async () => {
  const frame = await readyWithFrame();
  await frame.evaluate(() => {
    window.parent.postMessage({ type: "vorpix:open-url", requestId: "a", url: " https://example.com/x " }, "*");
    window.parent.postMessage({ type: "vorpix:open-url", requestId: "b", url: "ftp://example.com" }, "*");
  });
  const first = await nextCall("open_external_url");
  assert.deepEqual(first.args, { url: " https://example.com/x " });
  // Answers may come back in another order than the requests.
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === "open_external_url").length === 2);
  await page.evaluate(() => window.__answer(window.__calls.length - 1, { ok: false, error: "只能打开 http/https 下载链接" }));
  await page.evaluate((i) => window.__answer(i, { ok: true, value: null }), first.index);
  const raw = await frame.evaluate(async () => {
    while (window.received.length < 2) await new Promise((r) => setTimeout(r, 10));
    return window.received;
  });
  assert.deepEqual(raw, [
    '{"type":"vorpix:open-url-result","requestId":"b","ok":false,"error":"只能打开 http/https 下载链接"}',
    '{"type":"vorpix:open-url-result","requestId":"a","ok":true}',
  ]);
});

test("malformed bridge requests get no answer and call nothing", async () => {
  const frame = await readyWithFrame();
  await frame.evaluate(() => {
    const post = (m) => window.parent.postMessage(m, "*");
    post({ type: "vorpix:open-url", requestId: "n", url: 42 });
    post({ type: "vorpix:open-url", url: "https://example.com" });
    post({ type: "vorpix:pick-folder", requestId: 7 });
    post({ type: "vorpix:pick-folder" });
    post({ type: "vorpix:set-folder", folder: "/x" });
    post("vorpix:bridge-ready");
    post(null);
    post({ type: "vorpix:bridge-ready" }); // the one that is answered
  });
  const messages = await received(frame, 1);
  await settle();
  assert.deepEqual(await frame.evaluate(() => window.received.map((m) => JSON.parse(m))), [{ type: "vorpix:bridge-ack" }]);
  assert.equal(messages.length, 1);
  assert.equal(await callCount("open_external_url"), 0);
  assert.equal(await callCount("pick_folder"), 0);
});

test("pick-folder: a choice is remembered, a cancel keeps it, an error is passed on; set-folder waits for a load", async () => {
  const frame = await readyWithFrame();
  const ask = (id) => frame.evaluate((r) => window.parent.postMessage({ type: "vorpix:pick-folder", requestId: r }, "*"), id);

  await ask("1");
  await answer("pick_folder", { ok: true, value: "/photos/a" });
  await ask("2");
  await answer("pick_folder", { ok: true, value: null });
  await ask("3");
  await answer("pick_folder", { ok: false, error: "系统选择对话框没有返回结果: the window is closing" });
  const raw = await frame.evaluate(async () => {
    while (window.received.length < 3) await new Promise((r) => setTimeout(r, 10));
    return window.received;
  });
  assert.deepEqual(raw, [
    '{"type":"vorpix:pick-folder-result","requestId":"1","folder":"/photos/a"}',
    '{"type":"vorpix:pick-folder-result","requestId":"2","folder":null}',
    '{"type":"vorpix:pick-folder-result","requestId":"3","error":"系统选择对话框没有返回结果: the window is closing"}',
  ]);
  assert.equal(await page.locator(".folder").textContent(), "/photos/a");
  assert.equal(await page.locator(".folder").isVisible(), true);

  // The folder reaches the framed page only on its next load.
  await frame.evaluate(() => window.location.reload());
  const reloaded = await backendFrame();
  assert.deepEqual(await received(reloaded, 1), [{ type: "vorpix:set-folder", folder: "/photos/a" }]);
});

test("the rail shows the folder of the session the pages work on, not the last one picked", async () => {
  const frame = await readyWithFrame();
  await frame.evaluate(() => window.parent.postMessage({ type: "vorpix:pick-folder", requestId: "p" }, "*"));
  await answer("pick_folder", { ok: true, value: "/photos/picked" });
  await received(frame, 1);
  assert.equal(await page.locator(".folder").textContent(), "/photos/picked");

  // The pages started in a folder typed by hand: that session's folder wins.
  await frame.evaluate(() => window.parent.postMessage({ type: "vorpix:session-folder", folder: "/photos/typed" }, "*"));
  await page.waitForFunction(() => document.querySelector(".folder").textContent === "/photos/typed");
  // A malformed message changes nothing; a later session's folder replaces it.
  await frame.evaluate(() => {
    window.parent.postMessage({ type: "vorpix:session-folder", folder: 7 }, "*");
    window.parent.postMessage({ type: "vorpix:session-folder", folder: "" }, "*");
    window.parent.postMessage({ type: "vorpix:session-folder", folder: "/photos/next" }, "*");
  });
  await page.waitForFunction(() => document.querySelector(".folder").textContent === "/photos/next");
  // Another window is not heard, and nothing is answered.
  await page.evaluate(() => window.postMessage({ type: "vorpix:session-folder", folder: "/elsewhere" }, "*"));
  await settle();
  assert.equal(await page.locator(".folder").textContent(), "/photos/next");
  assert.deepEqual(await frame.evaluate(() => window.received.map((m) => JSON.parse(m).type)), ["vorpix:pick-folder-result"]);
  // The dialog's folder is still what a reloaded frame is handed.
  await frame.evaluate(() => {
    window.stale = true;
    window.location.reload();
  });
  let reloaded;
  for (;;) {
    reloaded = await backendFrame();
    if (!(await reloaded.evaluate(() => window.stale === true).catch(() => true))) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(await received(reloaded, 1), [{ type: "vorpix:set-folder", folder: "/photos/picked" }]);
});

test("only the frame's window or the backend's origin is trusted", async () => {
  const frame = await readyWithFrame();
  // The shell's own window is neither.
  await page.evaluate(() => window.postMessage({ type: "vorpix:pick-folder", requestId: "self" }, "*"));
  // A nested frame of a foreign origin inside the backend frame is neither.
  // A nested frame of the backend's origin is trusted by its origin.
  await frame.evaluate(([foreign, own]) => {
    for (const src of [foreign, own]) {
      const f = document.createElement("iframe");
      f.src = src + "/nested";
      document.body.append(f);
    }
  }, [foreignUrl, backendUrl]);
  const nested = (base) => frameAt(base + "/nested", true);
  const foreignChild = await nested(foreignUrl);
  const ownChild = await nested(backendUrl);
  await foreignChild.evaluate(() => window.top.postMessage({ type: "vorpix:open-url", requestId: "f", url: "https://f.example" }, "*"));
  await ownChild.evaluate(() => window.top.postMessage({ type: "vorpix:open-url", requestId: "o", url: "https://o.example" }, "*"));
  const call = await nextCall("open_external_url");
  assert.deepEqual(call.args, { url: "https://o.example" });
  await settle();
  assert.equal(await callCount("open_external_url"), 1);
  assert.equal(await callCount("pick_folder"), 0);
});

test("a frame navigated to another origin is served but never receives the result", async () => {
  const frame = await readyWithFrame();
  await frame.evaluate((to) => (window.location.href = to + "/elsewhere"), foreignUrl);
  const moved = await frameAt(foreignUrl + "/elsewhere", true);
  assert.ok(moved);
  await moved.evaluate(() => window.parent.postMessage({ type: "vorpix:pick-folder", requestId: "x" }, "*"));
  await answer("pick_folder", { ok: true, value: "/secret" });
  await moved.evaluate(() => window.parent.postMessage({ type: "vorpix:bridge-ready" }, "*"));
  await settle();
  assert.deepEqual(await moved.evaluate(() => window.received), []);
  assert.equal(await page.locator(".folder").textContent(), "/secret");
});
