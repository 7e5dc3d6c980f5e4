// The full-size viewer: one photo, or the two photos of a pair side by side,
// fitted to the window or at 100 % (one photo pixel per screen pixel). The
// photos of a pair always share the zoom and the place looked at, so the
// same detail of both is seen eye to eye.
//
//   const viewer = createViewer();
//   viewer.open([leftPath, rightPath]);   // or [path]
//   viewer.open([{ path, name }]);         // a photo shown under a name of the page's
//   viewer.open([{ src: dataUrl, name }]); // a picture the page already has
//   viewer.open([path], { actions: [button] }); // the page's own controls in the bar
//   if (viewer.isOpen() && viewer.onKey(event)) event.preventDefault();
//
// A page with more than one viewer gives each its own id: createViewer({ id }).
//
// Keys: space toggles fit / 100 %, the arrows move the place looked at,
// Escape closes. The mouse wheel zooms in (to the point under the pointer)
// and out; dragging moves the photos.

import { originalUrl, thumbnail } from "./api.js";
import { standInPicture } from "./session_files.js";
import { baseName, el, fill, showError } from "./ui.js";

const PAN_STEP = 0.1; // of the pane, per arrow key press

export function createViewer({ id = "viewer" } = {}) {
  const panesBox = el("div", { class: "viewer-panes" });
  const zoomButton = el("button", { type: "button", id: `${id}-zoom` });
  const closeButton = el("button", { type: "button", id: `${id}-close` }, "关闭", el("kbd", {}, "Esc"));
  const actionsBox = el("div", { class: "row viewer-actions" });
  const bar = el(
    "div",
    { class: "viewer-bar" },
    el("div", { class: "viewer-notes" }),
    el("div", { class: "row" }, actionsBox, zoomButton, closeButton),
  );
  const root = el("div", { class: "viewer", hidden: true, tabindex: "-1", id }, panesBox, bar);

  let panes = []; // {path, box, img, note, url, width, height}
  let actual = false; // 100 % instead of fit
  let focus = { x: 0.5, y: 0.5 }; // the photo point at the centre of each pane, as fractions
  let serial = 0;
  let drag = null;

  const pixel = () => 1 / (window.devicePixelRatio || 1);

  function scaleOf(pane) {
    if (actual) return pixel();
    const { clientWidth: w, clientHeight: h } = pane.box;
    return Math.min(w / pane.width, h / pane.height, pixel());
  }

  // Where the photo sits in its pane for the shared zoom and focus.
  function placement(pane) {
    const s = scaleOf(pane);
    const w = pane.width * s;
    const h = pane.height * s;
    const { clientWidth: pw, clientHeight: ph } = pane.box;
    const along = (size, view, at) => (size <= view ? (view - size) / 2 : Math.min(0, Math.max(view - size, view / 2 - at * size)));
    return { s, w, h, x: along(w, pw, focus.x), y: along(h, ph, focus.y) };
  }

  // The focus as far as the first photo lets it go: moving on past an edge
  // would only be undone by the way back.
  function clampFocus() {
    const pane = panes.find((p) => p.width);
    if (!pane) return;
    const { w, h } = placement({ ...pane });
    const { clientWidth: pw, clientHeight: ph } = pane.box;
    const limit = (size, view, at) => (size <= view ? 0.5 : Math.min(1 - view / 2 / size, Math.max(view / 2 / size, at)));
    focus = { x: limit(w, pw, focus.x), y: limit(h, ph, focus.y) };
  }

  function layout() {
    clampFocus();
    for (const pane of panes) {
      if (!pane.width) continue;
      const p = placement(pane);
      pane.img.style.width = `${p.w}px`;
      pane.img.style.height = `${p.h}px`;
      pane.img.style.transform = `translate(${p.x}px, ${p.y}px)`;
    }
    root.dataset.zoom = actual ? "actual" : "fit";
    fill(zoomButton, actual ? "适应窗口" : "100%", el("kbd", {}, "空格"));
    zoomButton.title = actual ? "缩放到适应窗口（空格或向下滚动滚轮）" : "放大到 100%（空格或向上滚动滚轮）";
    renderNotes();
  }

  function renderNotes() {
    fill(
      bar.firstElementChild,
      panes.map((pane) =>
        el("span", { class: "viewer-note" }, pane.note),
      ),
      el("span", { class: "viewer-zoom-note muted" }, actual ? "100%" : "适应窗口"),
    );
  }

  function zoomTo(toActual, anchor = null) {
    if (toActual === actual) return;
    if (toActual && anchor) {
      // Keep the photo point under the pointer where it is.
      const pane = anchor.pane;
      const before = placement(pane);
      const px = (anchor.x - before.x) / before.w;
      const py = (anchor.y - before.y) / before.h;
      const s = pixel();
      const { clientWidth: pw, clientHeight: ph } = pane.box;
      focus = {
        x: px + (pw / 2 - anchor.x) / (pane.width * s),
        y: py + (ph / 2 - anchor.y) / (pane.height * s),
      };
    }
    actual = toActual;
    layout();
  }

  function panBy(dx, dy, pane) {
    const p = placement(pane);
    focus = { x: focus.x - dx / p.w, y: focus.y - dy / p.h };
    layout();
  }

  async function showPhoto(pane, mine) {
    const name = pane.name;
    const take = (url, what, owned = true) =>
      new Promise((resolve, reject) => {
        if (pane.owned) URL.revokeObjectURL(pane.url);
        pane.url = url;
        // Originals are ours to free; thumbnails belong to the shared cache.
        pane.owned = owned;
        pane.img.onload = () => resolve(what);
        pane.img.onerror = () => reject(new Error("无法显示"));
        pane.img.src = url;
      });
    try {
      let what = "原图";
      try {
        if (pane.src) {
          what = "";
          await take(pane.src, what, false);
        } else {
          await take(await originalUrl(pane.path), what);
        }
      } catch {
        if (pane.src) throw new Error("无法显示");
        // RAW and HEIC files cannot be shown by the page itself: the
        // engine's largest preview of them, or their same-stem JPEG.
        if (serial !== mine) return;
        const big = await thumbnail(pane.path, 4096);
        const standIn = big.unreadable ? await standInPicture(pane.path) : null;
        if (standIn) {
          what = `同名 ${baseName(standIn)} 的原图`;
          await take(await originalUrl(standIn), what);
        } else {
          what = "高分辨率预览";
          await take(big.url, what, false);
        }
      }
      if (serial !== mine) return;
      pane.width = pane.img.naturalWidth;
      pane.height = pane.img.naturalHeight;
      pane.note = `${name} · ${what ? `${what} ` : ""}${pane.width}×${pane.height}`;
      pane.box.classList.remove("loading");
      layout();
    } catch (failure) {
      if (serial !== mine) return;
      pane.box.classList.remove("loading");
      pane.note = `${name} · ${failure.message}`;
      renderNotes();
      showError(failure, pane.src ? `无法打开 ${name}` : `无法打开原图 ${name}`);
    }
  }

  // `items`: photo paths, {path, name} of photos to name otherwise, or
  // {src, name} of pictures the page already holds. `actions`: controls of
  // the page, shown in the bar while the viewer is open.
  function open(items, { actions = [] } = {}) {
    close();
    const mine = ++serial;
    actual = false;
    focus = { x: 0.5, y: 0.5 };
    fill(actionsBox, actions);
    panes = items.filter(Boolean).map((item) => {
      const given = typeof item === "object";
      const path = given ? (item.path ?? "") : item;
      const src = given ? (item.src ?? null) : null;
      const name = given && typeof item.name === "string" ? item.name : baseName(path);
      const img = el("img", { alt: name, draggable: "false" });
      const box = el(
        "div",
        { class: "viewer-pane loading", dataset: { path } },
        img,
        el("span", { class: "spinner centered", "aria-hidden": "true" }),
      );
      const note = src ? `正在载入：${name}…` : `正在载入原图：${name}…`;
      return { path, src, name, box, img, note, width: 0, height: 0, url: null, owned: false };
    });
    root.classList.toggle("pair", panes.length > 1);
    fill(panesBox, panes.map((p) => p.box));
    root.hidden = false;
    layout();
    root.focus();
    for (const pane of panes) showPhoto(pane, mine);
  }

  function close() {
    serial += 1;
    root.hidden = true;
    for (const pane of panes) {
      if (pane.owned) URL.revokeObjectURL(pane.url);
    }
    panes = [];
    fill(panesBox);
    fill(actionsBox);
    drag = null;
  }

  function paneAt(target) {
    return panes.find((p) => p.box.contains(target));
  }

  root.addEventListener(
    "wheel",
    (event) => {
      const pane = paneAt(event.target);
      if (!pane || !pane.width) return;
      event.preventDefault();
      const rect = pane.box.getBoundingClientRect();
      zoomTo(event.deltaY < 0, { pane, x: event.clientX - rect.left, y: event.clientY - rect.top });
    },
    { passive: false },
  );
  root.addEventListener("mousedown", (event) => {
    const pane = paneAt(event.target);
    if (!pane || event.button !== 0) return;
    event.preventDefault();
    drag = { pane, x: event.clientX, y: event.clientY };
    root.classList.add("dragging");
  });
  window.addEventListener("mousemove", (event) => {
    if (!drag) return;
    const dx = event.clientX - drag.x;
    const dy = event.clientY - drag.y;
    drag.x = event.clientX;
    drag.y = event.clientY;
    panBy(dx, dy, drag.pane);
  });
  window.addEventListener("mouseup", () => {
    drag = null;
    root.classList.remove("dragging");
  });
  window.addEventListener("resize", () => {
    if (!root.hidden) layout();
  });
  zoomButton.addEventListener("click", () => zoomTo(!actual));
  closeButton.addEventListener("click", close);

  return {
    el: root,
    open,
    close,
    isOpen: () => !root.hidden,
    /** Handles a key while the viewer is open; answers whether it was the viewer's. */
    onKey(key) {
      const pane = panes.find((p) => p.width);
      switch (key) {
        case "Escape":
          close();
          return true;
        case " ":
          zoomTo(!actual);
          return true;
        case "ArrowLeft":
        case "ArrowRight":
        case "ArrowUp":
        case "ArrowDown": {
          if (!pane) return true;
          const { clientWidth: w, clientHeight: h } = pane.box;
          const step = { ArrowLeft: [w, 0], ArrowRight: [-w, 0], ArrowUp: [0, h], ArrowDown: [0, -h] }[key];
          panBy(step[0] * PAN_STEP, step[1] * PAN_STEP, pane);
          return true;
        }
        default:
          return false;
      }
    },
  };
}
