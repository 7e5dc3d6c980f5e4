// The shell page: a rail with the engine's state and a frame that shows the
// culling pages served by the built-in backend. It talks to the desktop
// process only through invoke() and to the framed pages only through window
// messages.

const BUILTIN_KIND = "vorpix-native";
const BUILTIN_DISPLAY_NAME = "Vorpix Native Engine";
const POLL_INTERVAL_MS = 1200;

// ---------------------------------------------------------------------------
// Command calls. The desktop process listens for "vorpix:invoke" events on
// this document (from a script world of its own that the framed pages cannot
// reach) and answers each with a "vorpix:invoke-result" event carrying the
// same id. A rejected call carries the command's error text.

let nextCallId = 1;
const pendingCalls = new Map();

document.addEventListener("vorpix:invoke-result", (event) => {
  let reply;
  try {
    reply = JSON.parse(event.detail);
  } catch {
    return;
  }
  const call = pendingCalls.get(reply.id);
  if (!call) return;
  pendingCalls.delete(reply.id);
  if (reply.ok) call.resolve(reply.value);
  else call.reject(reply.error);
});

function invoke(name, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pendingCalls.set(id, { resolve, reject });
    document.dispatchEvent(
      new CustomEvent("vorpix:invoke", { detail: JSON.stringify({ id, name, args }) }),
    );
  });
}

// ---------------------------------------------------------------------------
// State and what is derived from it.

const state = {
  status: {
    running: false,
    healthy: false,
    url: null,
    token: null,
    port: null,
    python: null,
    backend_kind: BUILTIN_KIND,
    backend_dir: null,
    message: "正在启动Vorpix引擎...",
  },
  iframeEl: null,
  pickedFolder: "",
  // The folder of the session the framed pages work on, as they last said;
  // the rail shows it in place of the last folder picked in the dialog.
  sessionFolder: "",
  restarting: false,
  pollTimer: null,
};

function frameOrigin() {
  const url = state.status.url;
  if (url == null) return null;
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

function frameSrc() {
  const { url, token } = state.status;
  if (url == null) return "";
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return "";
  }
  if (typeof token === "string" && token !== "") parsed.searchParams.set("token", token);
  parsed.searchParams.set("desktop", "1");
  return parsed.toString();
}

function engineName() {
  const { backend_kind: kind, python } = state.status;
  if (kind === BUILTIN_KIND) return BUILTIN_DISPLAY_NAME;
  return python ?? "Python";
}

function errorText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

// ---------------------------------------------------------------------------
// Rendering: the page is built once; render() brings it in line with state.

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const view = {};

function build(root) {
  const shell = el("main", "shell");
  const rail = el("aside", "rail");

  const brand = el("div", "brand");
  const brandText = el("div");
  brandText.append(el("div", "brand-name", "Vorpix"), el("div", "brand-sub", "桌面版"));
  brand.append(el("div", "brand-mark"), brandText);

  const panel = el("section", "panel");
  view.heading = el("h1");
  view.copy = el("p", "copy");
  const facts = el("dl", "facts");
  const row = el("div", "row");
  view.engine = el("dd");
  row.append(el("dt", "", "引擎"), view.engine);
  facts.append(row);
  panel.append(el("div", "eyebrow", "引擎状态"), view.heading, view.copy, facts);

  const actions = el("div", "actions");
  view.restart = el("button", "secondary");
  view.restart.type = "button";
  view.restart.addEventListener("click", restartEngine);
  actions.append(view.restart);

  view.folder = el("div", "folder");

  rail.append(brand, panel, actions, view.folder);

  view.viewport = el("section", "viewport");
  view.empty = el("div", "empty");
  view.empty.append(
    el("h2", "", "引擎未启动"),
    el("p", "", "请尝试重启引擎；安装版会启动内置后端，无需 Python。"),
  );

  shell.append(rail, view.viewport);
  root.replaceChildren(shell);
}

function render() {
  const { status } = state;
  view.heading.textContent = status.healthy ? "引擎已就绪" : "正在唤醒引擎";
  view.copy.textContent = status.message;
  view.engine.textContent = engineName();
  view.restart.textContent = state.restarting ? "重启中..." : "重启引擎";
  view.restart.disabled = state.restarting;
  const folder = state.sessionFolder || state.pickedFolder;
  view.folder.textContent = folder;
  view.folder.title = state.sessionFolder ? "当前会话的文件夹" : "";
  view.folder.hidden = folder === "";

  if (status.url != null) {
    const src = frameSrc();
    if (!state.iframeEl) {
      const frame = document.createElement("iframe");
      frame.title = "Vorpix Web UI";
      frame.addEventListener("load", onFrameLoad);
      frame.src = src;
      state.iframeEl = frame;
      view.viewport.replaceChildren(frame);
    } else if (state.iframeEl.getAttribute("src") !== src) {
      // Only a new address reloads the frame; a status that merely turns
      // healthy leaves the framed page alone.
      state.iframeEl.src = src;
    }
  } else {
    if (state.iframeEl) {
      state.iframeEl.removeEventListener("load", onFrameLoad);
      state.iframeEl = null;
    }
    if (view.viewport.firstChild !== view.empty) view.viewport.replaceChildren(view.empty);
  }
}

function setStatus(status) {
  state.status = status;
  render();
}

// ---------------------------------------------------------------------------
// Status and restart.

async function refreshStatus() {
  setStatus(await invoke("backend_status"));
}

async function restartEngine() {
  state.restarting = true;
  render();
  try {
    setStatus(await invoke("restart_backend"));
  } catch {
    // The old backend was stopped before the restart failed: the status we
    // hold may still call it ready. Ask again so the rail tells the truth and
    // polling resumes.
    try {
      await refreshStatus();
    } catch {
      // The status stays as it was.
    }
  } finally {
    state.restarting = false;
    render();
  }
}

// ---------------------------------------------------------------------------
// The message bridge with the framed pages.

function frameWindow() {
  return state.iframeEl ? state.iframeEl.contentWindow : null;
}

function postToFrame(message) {
  const target = frameWindow();
  const origin = frameOrigin();
  if (!target || !origin) return;
  target.postMessage(message, origin);
}

function sendSetFolder(folder) {
  postToFrame({ type: "vorpix:set-folder", folder });
}

function sendPickFolderResult(requestId, result) {
  postToFrame({ type: "vorpix:pick-folder-result", requestId, ...result });
}

function sendOpenUrlResult(requestId, result) {
  postToFrame({ type: "vorpix:open-url-result", requestId, ...result });
}

function isTrustedSender(event) {
  const target = frameWindow();
  if (!target) return false;
  if (event.source === target) return true;
  const origin = frameOrigin();
  return origin != null && origin === event.origin;
}

const BRIDGE_TYPES = new Set(["vorpix:open-url", "vorpix:pick-folder", "vorpix:bridge-ready", "vorpix:session-folder"]);

function onBridgeMessage(event) {
  const data = event.data ?? {};
  if (!BRIDGE_TYPES.has(data.type) || !isTrustedSender(event)) return;

  if (data.type === "vorpix:bridge-ready") {
    postToFrame({ type: "vorpix:bridge-ack" });
    return;
  }

  if (data.type === "vorpix:session-folder") {
    if (typeof data.folder === "string" && data.folder !== "") {
      state.sessionFolder = data.folder;
      render();
    }
    return;
  }

  if (data.type === "vorpix:open-url") {
    const { requestId, url } = data;
    if (typeof requestId !== "string" || typeof url !== "string") return;
    invoke("open_external_url", { url }).then(
      () => sendOpenUrlResult(requestId, { ok: true }),
      (failure) => sendOpenUrlResult(requestId, { ok: false, error: errorText(failure) }),
    );
    return;
  }

  const { requestId } = data;
  if (typeof requestId !== "string") return;
  invoke("pick_folder").then(
    (folder) => {
      if (typeof folder === "string" && folder !== "") {
        state.pickedFolder = folder;
        render();
      }
      sendPickFolderResult(requestId, { folder: folder ?? null });
    },
    (failure) => sendPickFolderResult(requestId, { error: errorText(failure) }),
  );
}

function onFrameLoad() {
  if (state.pickedFolder !== "") sendSetFolder(state.pickedFolder);
}

// ---------------------------------------------------------------------------
// Mount and unmount.

async function mount(root) {
  build(root);
  render();
  window.addEventListener("message", onBridgeMessage);
  try {
    await refreshStatus();
  } catch {
    // Without a first status there is nothing to poll for.
    return;
  }
  state.pollTimer = window.setInterval(async () => {
    if (state.status.healthy) return;
    try {
      await refreshStatus();
    } catch {
      // A failed poll leaves the status as it was.
    }
  }, POLL_INTERVAL_MS);
}

function unmount() {
  window.removeEventListener("message", onBridgeMessage);
  if (state.pollTimer !== null) {
    window.clearInterval(state.pollTimer);
    state.pollTimer = null;
  }
}

window.addEventListener("pagehide", unmount);
mount(document.getElementById("app"));
