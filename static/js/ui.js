// Small DOM helpers shared by the views: element building, the error bar,
// the busy flag and number formats.

import { thumbnailUrl } from "./api.js";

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

// ---------------------------------------------------------------------------
// The error bar: every failure the engine reports is shown by its own text.

const MAX_ERRORS = 4;

export function showError(failure, context = "") {
  const text = typeof failure === "string" ? failure : (failure?.message ?? String(failure));
  const bar = document.getElementById("errors");
  const full = context ? `${context}：${text}` : text;
  // The same text again (a poll that keeps failing) is not stacked twice.
  for (const item of bar.querySelectorAll(".error-item")) {
    if (item.dataset.text === full) {
      bar.append(item);
      return;
    }
  }
  const item = el(
    "div",
    { class: "error-item", dataset: { text: full } },
    el("span", { class: "error-text" }, full),
    el("button", { type: "button", class: "error-close", title: "关闭", "aria-label": "关闭", onclick: () => item.remove() }, "×"),
  );
  bar.append(item);
  while (bar.children.length > MAX_ERRORS) bar.firstElementChild.remove();
}

export function clearErrors() {
  fill(document.getElementById("errors"));
}

// ---------------------------------------------------------------------------
// Busy: one step at a time. Views run their actions through `busy` so that
// a key held down or a double click never sends a step twice.

let busyCount = 0;

export function isBusy() {
  return busyCount > 0;
}

export async function busy(work) {
  busyCount += 1;
  document.getElementById("app").dataset.busy = "1";
  try {
    return await work();
  } finally {
    busyCount -= 1;
    if (busyCount === 0) document.getElementById("app").dataset.busy = "0";
  }
}

// ---------------------------------------------------------------------------
// Photos in image elements.

/** Shows the thumbnail of `path` in `img`; a later call on the same element wins. */
export function setThumb(img, path, width) {
  img.dataset.want = `${width}|${path}`;
  img.classList.add("loading");
  img.removeAttribute("src");
  if (!path) return;
  thumbnailUrl(path, width).then(
    (url) => {
      if (img.dataset.want !== `${width}|${path}`) return;
      img.src = url;
      img.classList.remove("loading");
    },
    (failure) => {
      if (img.dataset.want !== `${width}|${path}`) return;
      img.classList.remove("loading");
      img.classList.add("broken");
      img.title = failure.message;
      showError(failure, `无法载入 ${baseName(path)}`);
    },
  );
}

export function thumb(path, width, attrs = {}) {
  const img = el("img", { alt: baseName(path), loading: "lazy", decoding: "async", ...attrs });
  setThumb(img, path, width);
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

export const MODE_TEXT = { copy: "复制", move: "移动" };
export const ENGINE_TEXT = { fast: "快速", expert: "专家", riviro: "Riviro（AI 评审）" };

/** A whole number typed by a person, or an error text. */
export function readInteger(input, label) {
  const text = input.value.trim();
  if (!/^[+-]?\d+$/.test(text)) return { error: `${label}必须是整数` };
  const value = Number(text);
  if (value < -2147483648 || value > 2147483647) return { error: `${label}超出范围` };
  return { value };
}
