// The message bridge with the desktop shell that frames us: the shell shows
// its folder dialog and opens web links for us, and hands us the folder it
// knows; we tell it the folder of the session we work on. Only messages from
// our parent window are listened to.

const ACK_WAIT_MS = 1500;

let acked = false;
let ackWaiters = [];
let nextRequest = 0;
const pending = new Map(); // requestId -> {resolve}
let folderListener = null;

const framed = window.parent !== window;

function toShell(message) {
  // The shell's own origin is not ours to know (it serves its page from its
  // own scheme); nothing we send it is secret.
  window.parent.postMessage(message, "*");
}

function onMessage(event) {
  if (event.source !== window.parent) return;
  const data = event.data;
  if (!data || typeof data !== "object" || typeof data.type !== "string") return;
  switch (data.type) {
    case "vorpix:bridge-ack":
      acked = true;
      for (const wake of ackWaiters) wake(true);
      ackWaiters = [];
      break;
    case "vorpix:set-folder":
      if (typeof data.folder === "string" && data.folder !== "" && folderListener) {
        folderListener(data.folder);
      }
      break;
    case "vorpix:pick-folder-result":
    case "vorpix:open-url-result": {
      const waiter = pending.get(data.requestId);
      if (waiter && waiter.type === data.type) {
        pending.delete(data.requestId);
        waiter.resolve(data);
      }
      break;
    }
    default:
      break;
  }
}

/** Starts listening and greets the shell. `onSetFolder` gets each folder it hands over. */
export function initBridge({ onSetFolder } = {}) {
  folderListener = onSetFolder ?? null;
  if (!framed) return;
  window.addEventListener("message", onMessage);
  toShell({ type: "vorpix:bridge-ready" });
}

/** Waits (briefly) for the shell's answer to our greeting; true when it answered. */
export function bridgeAvailable() {
  if (acked) return Promise.resolve(true);
  if (!framed) return Promise.resolve(false);
  return new Promise((resolve) => {
    ackWaiters.push(resolve);
    toShell({ type: "vorpix:bridge-ready" });
    setTimeout(() => {
      ackWaiters = ackWaiters.filter((w) => w !== resolve);
      resolve(acked);
    }, ACK_WAIT_MS);
  });
}

function request(type, fields, resultType) {
  nextRequest += 1;
  const requestId = `r${Date.now().toString(36)}-${nextRequest}`;
  return new Promise((resolve) => {
    pending.set(requestId, { resolve, type: resultType });
    toShell({ type, requestId, ...fields });
  });
}

/**
 * Asks the shell's folder dialog. Answers the chosen folder, or null when
 * the person cancelled; a failure of the dialog is thrown with its text.
 */
export async function pickFolderViaShell() {
  const answer = await request("vorpix:pick-folder", {}, "vorpix:pick-folder-result");
  if (typeof answer.error === "string") throw new Error(answer.error);
  return typeof answer.folder === "string" && answer.folder !== "" ? answer.folder : null;
}

/**
 * Tells the shell the folder of the session the pages work on, so that its
 * rail shows that folder rather than the last one picked in its dialog.
 */
let toldFolder = "";

export function tellSessionFolder(folder) {
  if (!framed || typeof folder !== "string" || folder === "" || folder === toldFolder) return;
  toldFolder = folder;
  toShell({ type: "vorpix:session-folder", folder });
}

/** Opens a web link through the shell, or in a new tab outside the desktop. */
export async function openExternalUrl(url) {
  if (await bridgeAvailable()) {
    const answer = await request("vorpix:open-url", { url }, "vorpix:open-url-result");
    if (answer.ok !== true) {
      throw new Error(typeof answer.error === "string" && answer.error ? answer.error : "无法打开链接");
    }
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
