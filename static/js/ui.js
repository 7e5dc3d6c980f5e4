// Small DOM helpers shared by the views: element building, the error bar,
// the busy flag and number formats.

import { thumbnail } from "./api.js";
import { sessionSerial, standInPicture } from "./session_files.js";

/**
 * el("button", {class: "primary", onclick: fn}, "文字", child, ...)
 * Attributes whose value is false, null or undefined are left out.
 */
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith("on") && typeof value === "function") {
      node.addEventListener(key.slice(2), value);
    } else if (key === "class") {
      node.className = value;
    } else if (key === "dataset") {
      Object.assign(node.dataset, value);
    } else if (value === true) {
      node.setAttribute(key, "");
    } else {
      node.setAttribute(key, String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

/** Replaces the children of `node`. */
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

/** Whether `target` is a field or editable text, whose keys are its own. */
export function isEditable(target) {
  return target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|SELECT|TEXTAREA)$/.test(target.tagName));
}

// ---------------------------------------------------------------------------
// The error bar: every failure the engine reports is shown by its own text.
// An error belongs to the view it was shown in: it goes when the pages show
// another view, so that no later page shows it as its own (and the pages of
// the next session are only reached through other views). An error shown
// before the first view (the first look at the engine) is that view's; one
// about the page itself (`page`) stays.

const MAX_ERRORS = 4;
let errorView = null; // the view shown now; null before the first one

function errorBar() {
  return document.getElementById("errors");
}

function tagError(item) {
  item.dataset.view = errorView ?? "";
}

export function showError(failure, context = "", { page = false } = {}) {
  const text = typeof failure === "string" ? failure : (failure?.message ?? String(failure));
  const bar = errorBar();
  const full = context ? `${context}：${text}` : text;
  // The same text again (a poll that keeps failing) is not stacked twice.
  for (const item of bar.querySelectorAll(".error-item")) {
    if (item.dataset.text === full) {
      if (item.dataset.page !== "1") tagError(item);
      bar.append(item);
      return;
    }
  }
  const item = el(
    "div",
    { class: "error-item", dataset: { text: full, page: page ? "1" : "0" } },
    el("span", { class: "error-text" }, full),
    el("button", { type: "button", class: "error-close", title: "关闭", "aria-label": "关闭", onclick: () => item.remove() }, "×"),
  );
  if (!page) tagError(item);
  bar.append(item);
  while (bar.children.length > MAX_ERRORS) bar.firstElementChild.remove();
}

/** The pages now show `view`: the errors of the other views go. */
export function enterErrorView(view) {
  errorView = view;
  for (const item of errorBar().querySelectorAll('.error-item[data-page="0"]')) {
    if (item.dataset.view === "") tagError(item);
    else if (item.dataset.view !== view) item.remove();
  }
}

export function clearErrors() {
  fill(errorBar());
}

// ---------------------------------------------------------------------------
// Busy: one step at a time. Views run their actions through `busy` so that
// a key held down or a double click never sends a step twice. A step that
// takes longer than a moment says what it is doing in the activity note.

const ACTIVITY_DELAY_MS = 250;
let busyCount = 0;
const activities = []; // {label} of the steps under way long enough to be shown, oldest first

export function isBusy() {
  return busyCount > 0;
}

function showActivity() {
  const note = document.getElementById("activity");
  if (!note) return;
  const newest = activities[activities.length - 1];
  note.hidden = !newest;
  note.querySelector(".activity-text").textContent = newest?.label ?? "";
}

/**
 * Runs `work` as the one step under way; `label` says what it does while it
 * lasts. `work` receives a function that replaces the label (how far it has got).
 */
export async function busy(work, label = "正在处理…") {
  busyCount += 1;
  document.getElementById("app").dataset.busy = "1";
  const entry = { label };
  const timer = setTimeout(() => {
    activities.push(entry);
    showActivity();
  }, ACTIVITY_DELAY_MS);
  try {
    return await work((text) => {
      entry.label = text;
      showActivity();
    });
  } finally {
    clearTimeout(timer);
    const at = activities.indexOf(entry);
    if (at >= 0) {
      activities.splice(at, 1);
      showActivity();
    }
    busyCount -= 1;
    if (busyCount === 0) document.getElementById("app").dataset.busy = "0";
  }
}

// ---------------------------------------------------------------------------
// Photos in image elements.

function showPicture(img, want, path, url) {
  if (img.dataset.want !== want) return;
  img.src = url;
  img.dataset.shown = path;
  img.classList.remove("loading");
}

/**
 * Shows the thumbnail of `path` in `img`; a later call on the same element
 * wins. A photo the engine cannot read (a RAW file it cannot develop) is
 * shown by its same-stem JPEG when it has one. A load that ends after the
 * session changed is dropped without a word: its photo is no longer one of
 * the session the user looks at.
 */
export function setThumb(img, path, width) {
  const session = sessionSerial();
  const want = `${width}|${path}`;
  img.dataset.want = want;
  img.classList.add("loading");
  img.classList.remove("broken");
  img.removeAttribute("src");
  delete img.dataset.shown;
  if (!path) return;
  const stale = () => sessionSerial() !== session;
  thumbnail(path, width)
    .then(async ({ url, unreadable }) => {
      if (stale()) return undefined;
      if (!unreadable) return showPicture(img, want, path, url);
      const standIn = await standInPicture(path).catch(() => null);
      if (standIn) {
        const other = await thumbnail(standIn, width).catch(() => null);
        if (stale()) return undefined;
        if (other && !other.unreadable) {
          img.title = `${baseName(path)} 无法预览，显示同名的 ${baseName(standIn)}`;
          return showPicture(img, want, standIn, other.url);
        }
      }
      img.classList.add("broken");
      return showPicture(img, want, path, url);
    })
    .catch((failure) => {
      if (img.dataset.want !== want || stale()) return;
      img.classList.remove("loading");
      img.classList.add("broken");
      img.title = failure.message;
      showError(failure, `无法载入 ${baseName(path)}`);
    });
}

// Grids of many photos fetch a thumbnail only once its place comes near the view.
const lazyWatch =
  typeof IntersectionObserver === "function"
    ? new IntersectionObserver(
        (entries) => {
          for (const entry of entries) {
            const img = entry.target;
            const { lazyPath, lazyWidth, lazySession } = img.dataset;
            // A photo of an earlier session is never asked for.
            const stale = Number(lazySession) !== sessionSerial();
            if (!entry.isIntersecting && !stale) continue;
            lazyWatch.unobserve(img);
            delete img.dataset.lazyPath;
            if (!stale) setThumb(img, lazyPath, Number(lazyWidth));
          }
        },
        { rootMargin: "400px" },
      )
    : null;

/** An image element showing the thumbnail of `path`; `lazy` waits until it is near the view. */
export function thumb(path, width, attrs = {}, { lazy = false } = {}) {
  const img = el("img", { alt: baseName(path), decoding: "async", ...attrs });
  if (lazy && lazyWatch) {
    img.classList.add("loading");
    img.dataset.lazyPath = path;
    img.dataset.lazyWidth = String(width);
    img.dataset.lazySession = String(sessionSerial());
    lazyWatch.observe(img);
  } else {
    setThumb(img, path, width);
  }
  return img;
}

// ---------------------------------------------------------------------------
// Formats.

/** The last component of a path (either separator). */
export function baseName(path) {
  if (typeof path !== "string") return "";
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

/**
 * A photo's name as the pages show it: with the sub-folder of the session
 * folder it lies in ("b/IMG_0002.JPG"), so that two photos of one name are
 * told apart; the bare name for a photo directly in the folder or outside it.
 */
export function nameInFolder(photoPath, folder) {
  const base = String(folder ?? "").replace(/\/+$/, "");
  const text = String(photoPath ?? "");
  if (base !== "" && text.startsWith(`${base}/`)) return text.slice(base.length + 1);
  return baseName(text);
}

// How much of a file name's end a cut keeps while there is room for it: the
// extension and the characters before it, where cameras and exports number
// the frames.
const NAME_END_CHARS = 8;

// A name is cut between user-perceived characters only, so that no accent
// or surrogate pair is split and every character shown is whole.
const graphemeSplitter =
  typeof Intl === "object" && typeof Intl.Segmenter === "function"
    ? new Intl.Segmenter(undefined, { granularity: "grapheme" })
    : null;

function graphemes(text) {
  return graphemeSplitter ? Array.from(graphemeSplitter.segment(text), (s) => s.segment) : Array.from(text);
}

let ellipsisRuler = null;
const ellipsisWidths = new Map(); // font -> width of "…"

function ellipsisWidth(style) {
  const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  let width = ellipsisWidths.get(font);
  if (width === undefined) {
    ellipsisRuler ??= document.createElement("canvas").getContext("2d");
    ellipsisRuler.font = font;
    width = ellipsisRuler.measureText("…").width;
    ellipsisWidths.set(font, width);
  }
  return width;
}

// Each label's characters ({parts, keep}) and, once it has been laid out,
// how wide they are ({before, full, ellipsis}: the width of the first i
// characters as laid out together, the whole name's, the ellipsis's).
const nameParts = new WeakMap();
const nameWidths = new WeakMap();

// Measured on the whole name as it is laid out before its first fitting, so
// that the widths add up to the name's own width, kerning and rounding
// included: a name that fits is never taken for one that does not.
function measureName(label, parts) {
  const text = label.firstElementChild?.firstChild;
  if (!(text instanceof Text) || text.data !== parts.join("")) return null;
  const range = document.createRange();
  range.setStart(text, 0);
  const before = [0];
  let at = 0;
  for (const part of parts) {
    at += part.length;
    range.setEnd(text, at);
    before.push(range.getBoundingClientRect().width);
  }
  return { before, full: before[before.length - 1], ellipsis: ellipsisWidth(getComputedStyle(label)) };
}

/**
 * Where a name is cut to fit `room` pixels: null when it fits whole, else
 * {head, tail}, the numbers of characters shown before and after the
 * ellipsis. The end is kept first (up to `keep` characters), then the head
 * takes what room is left, and the end what the head leaves.
 */
function nameCut({ before, full, ellipsis }, keep, room) {
  // Half a pixel of rounding never cuts a name that fits.
  if (full <= room + 0.5) return null;
  const n = before.length - 1;
  const budget = room - ellipsis - 0.5;
  const most = n - 1; // at least one character gives way to the ellipsis
  const kept = Math.min(keep, most);
  const fits = (head, tail) => before[head] + (full - before[n - tail]) <= budget;
  let head = 0;
  let tail = 0;
  while (tail < kept && fits(head, tail + 1)) tail += 1;
  // The head shows only beside a whole kept end.
  if (tail === kept) {
    while (head + tail < most && fits(head + 1, tail)) head += 1;
    while (head + tail < most && fits(head, tail + 1)) tail += 1;
  }
  return { head, tail };
}

function showCut(label, cut) {
  const { parts } = nameParts.get(label);
  const n = parts.length;
  const head = cut ? cut.head : n;
  const tail = cut ? cut.tail : 0;
  const shape = `${head}/${tail}`;
  if (label.dataset.cut === shape) return;
  label.dataset.cut = shape;
  const [headNode, gapNode, endNode] = label.children;
  headNode.textContent = parts.slice(0, head).join("");
  gapNode.textContent = parts.slice(head, n - tail).join("");
  endNode.textContent = parts.slice(n - tail).join("");
  label.classList.toggle("is-cut", cut !== null);
}

// The labels are fitted whenever the element around them changes size. The
// label itself is not watched: fitting it changes its own width (the
// ellipsis), and that change must not ask for another fitting in the same
// frame. The element around a label is sized by the layout around it.
const nameHosts = new WeakMap(); // host element -> Set of its labels
const nameWatch =
  typeof ResizeObserver === "function"
    ? new ResizeObserver((entries) => {
        // Every width is read before any label is changed, so that the
        // page is laid out once.
        const plans = [];
        for (const entry of entries) {
          const host = entry.target;
          const labels = nameHosts.get(host);
          if (!host.isConnected || !labels) {
            nameWatch.unobserve(host);
            nameHosts.delete(host);
            continue;
          }
          for (const label of labels) {
            if (!label.isConnected || label.parentElement !== host) {
              labels.delete(label);
              continue;
            }
            const room = label.getBoundingClientRect().width;
            if (room <= 0) continue; // not laid out (a view that is hidden)
            const { parts, keep } = nameParts.get(label);
            let widths = nameWidths.get(label);
            if (!widths) {
              widths = measureName(label, parts);
              if (!widths) continue;
              nameWidths.set(label, widths);
            }
            plans.push([label, nameCut(widths, keep, room)]);
          }
        }
        for (const [label, cut] of plans) showCut(label, cut);
      })
    : null;

function watchName(label) {
  const host = label.parentElement;
  if (!nameWatch || !host) return;
  let labels = nameHosts.get(host);
  if (!labels) {
    labels = new Set();
    nameHosts.set(host, labels);
    nameWatch.observe(host);
  }
  labels.add(label);
}

/**
 * A file name to show where it may not fit: when it must be cut, an
 * ellipsis stands in its middle, so that its end (the frame number and the
 * extension) stays in view and frames of one burst are told apart; every
 * character shown is whole. The whole name stays the element's text, to
 * copy or read out. `title` (the path, say) shows on hover; `tag` and
 * `class` style the element, which its caller places in an element of its own.
 */
export function nameLabel(name, { title = name, tag = "span", class: extra = "" } = {}) {
  const text = String(name ?? "");
  const parts = graphemes(text);
  const dot = text.lastIndexOf(".");
  const ext = dot > 0 ? graphemes(text.slice(dot)).length : 0;
  const label = el(
    tag,
    { class: extra ? `cut-name ${extra}` : "cut-name", title },
    el("span", { class: "cut-name-head" }, text),
    el("span", { class: "cut-name-gap" }),
    el("span", { class: "cut-name-end" }),
  );
  nameParts.set(label, { parts, keep: ext + NAME_END_CHARS });
  // The caller puts the label into its place right after this returns.
  queueMicrotask(() => watchName(label));
  return label;
}

export function formatSeconds(total) {
  const s = Math.max(0, Math.floor(Number(total) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}

export function formatSpan(seconds) {
  const s = Number(seconds) || 0;
  if (s <= 0) return "同一时刻";
  if (s < 60) return `${s.toFixed(s < 10 ? 1 : 0)} 秒内`;
  if (s < 3600) return `${Math.round(s / 60)} 分钟内`;
  return `${(s / 3600).toFixed(1)} 小时内`;
}

/**
 * A photo's time as a caption shows it. The analysis takes a photo's time
 * from its file's modification time, which in a copied shoot is the time of
 * the copy: a time that is the file's own is labelled "文件时间" so that it
 * is not taken for the capture time.
 */
export function photoTimeText(datetime, mtime) {
  if (typeof datetime !== "string" || datetime === "") return null;
  const text = datetime.replace("T", " ");
  if (typeof mtime !== "number" || !Number.isFinite(mtime)) return text;
  return isFileTime(datetime, mtime) ? `文件时间 ${text}` : text;
}

const pad2 = (n) => String(n).padStart(2, "0");

// Whether a record's `datetime` is its file's modification time: the local
// time of its `mtime` (seconds since 1970, read in local time as the engine
// writes it, a time before 1970 as any other). The engine keeps no file time
// before 1970 in `mtime`: it writes the time of the analysis there and the
// file's own time in `datetime` only. So a `datetime` before 1970 beside an
// `mtime` from 1970 on is the file's time too.
function isFileTime(datetime, mtime) {
  const t = new Date(Math.floor(mtime) * 1000);
  const local = `${t.getFullYear()}-${pad2(t.getMonth() + 1)}-${pad2(t.getDate())}T${pad2(t.getHours())}:${pad2(t.getMinutes())}:${pad2(t.getSeconds())}`;
  if (datetime.startsWith(local)) return true;
  const parts = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(datetime);
  if (!parts || mtime < 0) return false;
  const [year, month, day, hour, minute, second] = parts.slice(1).map(Number);
  const written = new Date(2000, 0, 1);
  written.setFullYear(year, month - 1, day);
  written.setHours(hour, minute, second, 0);
  return written.getTime() < 0;
}

/**
 * The AI review of a photo, when it had one, from its display data or its
 * record's quality (`llm_verdict`, `llm_reason`, `llm_flaws`): {rejected,
 * label, reason, flaws, text}.
 */
export function reviewFact(meta) {
  if (!meta || typeof meta !== "object" || typeof meta.llm_verdict !== "string") return null;
  // The engine rejects on "reject" in any letter case and keeps the photo
  // on every other verdict.
  const said = meta.llm_verdict;
  const folded = said.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const rejected = folded === "reject";
  const label = `AI 评审${rejected ? "淘汰" : folded === "pass" ? "通过" : `通过（${said}）`}`;
  const reason = typeof meta.llm_reason === "string" ? meta.llm_reason : "";
  const flaws = typeof meta.llm_flaws === "string" && meta.llm_flaws !== "" && meta.llm_flaws !== "无" ? `（问题：${meta.llm_flaws}）` : "";
  return { rejected, label, reason, flaws, text: `${label}${reason ? `：${reason}` : ""}${flaws}` };
}

export const MODE_TEXT = { copy: "复制", move: "移动" };

/**
 * Whether the session's pre-screen review waits for its confirmation: until
 * then no step copies or moves a file, however far the culling goes.
 */
export function prescreenUnconfirmed(status) {
  return status?.ready === true && status.prescreen_enabled === true && status.prescreen_reviewed !== true;
}
export const ENGINE_TEXT = { fast: "快速", expert: "专家", riviro: "Riviro（AI 评审）" };

/**
 * A whole number typed by a person within [min, max], or an error text that
 * says why it is refused.
 */
export function readInteger(input, label, { min = -2147483648, max = 2147483647, why = "" } = {}) {
  const text = input.value.trim();
  if (!/^[+-]?\d+$/.test(text)) return { error: `${label}必须是整数` };
  const value = Number(text);
  if (value < min || value > max) {
    return { error: `${label}必须在 ${min} 到 ${max} 之间${why ? `：${why}` : ""}` };
  }
  return { value };
}

// The grouping settings a person may give. Outside these bounds a setting
// changes nothing more in the grouping (or makes no sense), so such a value
// is refused with the reason rather than sent.
export const GROUPING_LIMITS = {
  threshold_near: {
    label: "近似阈值",
    min: 1,
    max: 18,
    why: "1 及以下都按最宽松分组，18 及以上都按最严格分组",
  },
  threshold_far: {
    label: "组规模参数",
    min: 3,
    max: 12,
    why: "小于 3 与 3 相同，大于 12 与 12 相同",
  },
  near_seconds: {
    label: "连拍时间窗",
    min: 25,
    max: 86400,
    why: "短于 25 秒与 25 秒相同，最长一天",
  },
};

/** Reads the grouping inputs ({threshold_near: input, ...}) by their limits: {values} or {error}. */
export function readGrouping(inputs) {
  const values = {};
  for (const [key, input] of Object.entries(inputs)) {
    const limits = GROUPING_LIMITS[key];
    const read = readInteger(input, limits.label, limits);
    if (read.error) {
      input.setAttribute("aria-invalid", "true");
      return { error: read.error, input };
    }
    input.removeAttribute("aria-invalid");
    values[key] = read.value;
  }
  return { values };
}

/** A number input bounded by the limits of one grouping setting. */
export function groupingInput(key, attrs = {}) {
  const { min, max } = GROUPING_LIMITS[key];
  return el("input", { type: "number", step: "1", min, max, ...attrs });
}
