// Talking to the local engine: every call carries the page's token in
// X-Token, and every refusal comes back as an ApiError whose message is the
// engine's own text, ready to be shown.

const pageQuery = new URLSearchParams(window.location.search);

/** The access token the desktop shell put into our address. */
export const token = pageQuery.get("token") ?? "";

/** Set when the desktop shell frames us. */
export const inDesktop = pageQuery.get("desktop") === "1";

export class ApiError extends Error {
  constructor(message, status = 0, body = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

function apiUrl(path, query) {
  const url = new URL(path, window.location.origin);
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined && value !== null) url.searchParams.set(key, String(value));
  }
  return url;
}

async function send(path, { method = "GET", body, query } = {}) {
  const headers = { "X-Token": token };
  const init = { method, headers, cache: "no-store" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    return await fetch(apiUrl(path, query), init);
  } catch (failure) {
    throw new ApiError(`无法连接到 Vorpix 引擎：${failure.message ?? failure}`);
  }
}

// The text to show for a refused request: the JSON error when there is one,
// else the plain-text reason (body refusals), else the bare status.
function refusalText(status, text, data) {
  if (data && typeof data === "object" && typeof data.error === "string" && data.error !== "") {
    return data.error;
  }
  const plain = text.trim();
  if (plain !== "") return plain;
  return `请求失败（HTTP ${status}）`;
}

const answerWatchers = [];
let requestsSent = 0;

/**
 * Lets `watch({path, method, ok, data, seq})` see every answer of a JSON
 * route: `data` is the decoded body (null when there is none), `seq` counts
 * the requests in the order they were sent, so a watcher can tell an older
 * answer that arrives late. A watcher's own failure never reaches the caller:
 * it is thrown on its own, as an uncaught error of the page.
 */
export function watchAnswers(watch) {
  answerWatchers.push(watch);
}

function tellWatchers(answer) {
  for (const watch of answerWatchers) {
    try {
      watch(answer);
    } catch (failure) {
      queueMicrotask(() => {
        throw failure;
      });
    }
  }
}

/**
 * Calls one JSON route and answers its decoded body.
 * @param {string} path  e.g. "/api/job"
 * @param {{method?: string, body?: any, query?: object}} options
 */
export async function api(path, options = {}) {
  const seq = ++requestsSent;
  const res = await send(path, options);
  const text = await res.text();
  let data = null;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  tellWatchers({ path, method: options.method ?? "GET", ok: res.ok, data, seq });
  if (!res.ok) throw new ApiError(refusalText(res.status, text, data), res.status, data);
  if (data === null) throw new ApiError(`引擎的回答无法解析（${path}）`, res.status);
  return data;
}

export const get = (path, query) => api(path, { query });
export const post = (path, body) => api(path, { method: "POST", body });

// ---------------------------------------------------------------------------
// Photos. Image elements cannot send headers, so photos are fetched with the
// token and shown through object URLs; the newest few hundred are kept.

const IMAGE_CACHE_LIMIT = 240;
const imageCache = new Map(); // key -> Promise<{url, unreadable}>

function remember(key, promise) {
  imageCache.set(key, promise);
  while (imageCache.size > IMAGE_CACHE_LIMIT) {
    const [oldest, entry] = imageCache.entries().next().value;
    imageCache.delete(oldest);
    entry.then(({ url }) => URL.revokeObjectURL(url), () => {});
  }
}

async function refusalOf(res) {
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  return new ApiError(refusalText(res.status, text, data), res.status, data);
}

async function fetchBlobUrl(path, query) {
  const res = await send(path, { query });
  if (!res.ok) throw await refusalOf(res);
  // The engine answers a photo it cannot read with a stand-in picture and
  // says so in a header: callers may have a better picture to show.
  const unreadable = res.headers.get("X-Image-Status") === "failed";
  return { url: URL.createObjectURL(await res.blob()), unreadable };
}

/**
 * The photo's thumbnail, its longer side at most `width`: {url, unreadable},
 * `unreadable` when the engine could not read the photo and `url` shows its
 * stand-in picture.
 */
export function thumbnail(photoPath, width) {
  const key = `${width}\u0000${photoPath}`;
  const hit = imageCache.get(key);
  if (hit) {
    imageCache.delete(key);
    imageCache.set(key, hit);
    return hit;
  }
  const promise = fetchBlobUrl("/api/image", { path: photoPath, w: width });
  // A failed fetch is not kept: the next look tries again.
  promise.catch(() => imageCache.delete(key));
  remember(key, promise);
  return promise;
}

/** An object URL of the photo's thumbnail, its longer side at most `width`. */
export async function thumbnailUrl(photoPath, width) {
  return (await thumbnail(photoPath, width)).url;
}

/** An object URL of the photo file itself (not cached: originals are large). */
export async function originalUrl(photoPath) {
  return (await fetchBlobUrl("/api/image_original", { path: photoPath })).url;
}

/**
 * A JSON file inside the open session's folder, read through the route that
 * serves the folder's files as they are; null when there is no such file.
 */
export async function folderJson(filePath) {
  const res = await send("/api/image_original", { query: { path: filePath } });
  if (res.status === 404) return null;
  if (!res.ok) throw await refusalOf(res);
  try {
    return JSON.parse(await res.text());
  } catch {
    throw new ApiError(`无法解析 ${filePath}`, res.status);
  }
}

/** Forget every cached photo (a new analysis may reuse the same paths). */
export function clearImageCache() {
  for (const entry of imageCache.values()) entry.then(({ url }) => URL.revokeObjectURL(url), () => {});
  imageCache.clear();
}
