// A click belongs to what the person saw when they pressed. The pages
// change by themselves: a job's end opens the review, a step's answer shows
// the next pair, a confirmation opens the culling, a regroup brings its
// notice into view, a notice above the views pushes them down. A control
// that comes under the pointer that way must never take a click or a key
// meant for the one that was there:
//
// - A click whose press began before what lies under it changed is
//   dropped: the press was held across the change.
// - The second click of a double click is dropped when the first one
//   changed what lies under the pointer (the next pair, another view): the
//   browser counts it as one (`detail` 2 and more, within the system's
//   double-click time and distance), or, where it counts no clicks (a
//   synthetic one), it comes within DOUBLE_MS of the first and close to
//   it. A deliberate click on what the first one brought is a new press
//   after the time it takes to see it, and it acts at once: culling by
//   clicks keeps its pace.
// - For a moment after a view appeared by itself, or scrolled by itself
//   (SETTLE_MS), it takes no click, and a view that appeared takes no key:
//   whatever is pressed then was aimed at what was there before, as no one
//   reacts to a new view that fast.
//
// The views say what changed (viewArrived, placeMoved, contentChanged);
// the guard sits in front of every listener of the pages, so none of them
// has to know. `#app[data-settled]` is "0" while a click may still be
// dropped, for the tests that click as fast as a script can.

import { isEditable } from "./ui.js";

// Longer than anyone takes to see that the view changed and stop a hand
// already on its way.
const SETTLE_MS = 500;
// A double click's two presses come 100 to 200 ms apart; a click aimed at
// a pair shown after the first press needs the time to see it as well.
const DOUBLE_MS = 220;
const NEAR_PX = 8;

const changes = new WeakMap(); // region -> {at, settleUntil}
let keysSettleUntil = -Infinity; // no key reaches the view that appeared before this
let press = null; // {at, x, y} of the newest press
let pressBefore = null; // the one before it

const now = () => performance.now();

// When an event happened, on the pages' clock: the browser's stamp, which
// tells a press made before a change from one handled after it. A stamp
// off that clock (a platform that stamps its events otherwise) gives way
// to the time the event is handled.
function stamp(event) {
  const handled = now();
  const at = event.timeStamp;
  return Number.isFinite(at) && at <= handled + 1 && at > handled - 10000 ? at : handled;
}

function mark(region, settle) {
  if (!region) return;
  const at = now();
  const last = changes.get(region);
  const settleUntil = settle ? at + SETTLE_MS : (last?.settleUntil ?? -Infinity);
  changes.set(region, { at, settleUntil });
  showSettled();
}

// Whether the pages are handling a click or a key of the user's right now.
function handlingInput() {
  const event = window.event;
  return event instanceof Event && event.isTrusted && ["click", "keydown", "keyup"].includes(event.type);
}

/**
 * A view appeared. Opened by the click or key being handled (a tab, a
 * button that leads on), it is what that hand asked for: only the second
 * click of a double click and a press held across it are kept from it.
 * Opened by itself (a job that ended, an answer that came), it also takes
 * nothing for a moment.
 */
export function viewArrived(view) {
  const byHand = handlingInput();
  mark(view, !byHand);
  if (!byHand) keysSettleUntil = now() + SETTLE_MS;
}

/** What lies under the pointer in `region` moved by itself (a scroll). */
export function placeMoved(region) {
  mark(region, true);
}

/** `region` shows something new in the same places (the next pair, a grid after a restore). */
export function contentChanged(region) {
  mark(region, false);
}

// The newest change of any region that holds `node`.
function changeAround(node) {
  let at = -Infinity;
  let settleUntil = -Infinity;
  for (let n = node instanceof Node ? node : null; n; n = n.parentNode) {
    const c = changes.get(n);
    if (!c) continue;
    at = Math.max(at, c.at);
    settleUntil = Math.max(settleUntil, c.settleUntil);
  }
  return { at, settleUntil };
}

function isSecondClick(event, changedAt) {
  if (!pressBefore || !(pressBefore.at < changedAt)) return false;
  if (event.detail >= 2) return true;
  const near = Math.abs(press.x - pressBefore.x) <= NEAR_PX && Math.abs(press.y - pressBefore.y) <= NEAR_PX;
  return near && press.at - pressBefore.at < DOUBLE_MS;
}

/** Whether `event`, a click, was meant for something else than what it landed on. */
function misplaced(event) {
  const { at: changedAt, settleUntil } = changeAround(event.target);
  if (changedAt === -Infinity) return false;
  // A click of no press of its own (Enter or space on a focused button).
  if (event.detail === 0 || !press) return stamp(event) < settleUntil;
  if (press.at < changedAt) return true;
  if (press.at < settleUntil) return true;
  return isSecondClick(event, changedAt);
}

function drop(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
}

// `#app[data-settled]`: whether a click now lands as aimed, in the view on
// show and around it.
let settleTimer = null;
function showSettled() {
  const app = document.getElementById("app");
  if (!app) return;
  const shown = document.querySelector("#views > .view:not([hidden])") ?? document.getElementById("views");
  const { at: changedAt, settleUntil } = changeAround(shown);
  // A second click is told from a deliberate one by its time after the
  // press before the change.
  const secondUntil = press && press.at < changedAt ? press.at + DOUBLE_MS : -Infinity;
  const until = Math.max(settleUntil, secondUntil, keysSettleUntil);
  const wait = until - now();
  app.dataset.settled = wait > 0 ? "0" : "1";
  clearTimeout(settleTimer);
  if (wait > 0) settleTimer = setTimeout(showSettled, wait + 1);
}

window.addEventListener(
  "pointerdown",
  (event) => {
    if (!event.isPrimary) return;
    pressBefore = press;
    press = { at: stamp(event), x: event.clientX, y: event.clientY };
  },
  true,
);

window.addEventListener(
  "click",
  (event) => {
    if (misplaced(event)) drop(event);
  },
  true,
);

window.addEventListener(
  "keydown",
  (event) => {
    if (event.key === "Tab" || event.ctrlKey || event.altKey || event.metaKey || isEditable(event.target)) return;
    if (["Shift", "Control", "Alt", "Meta"].includes(event.key)) return;
    if (stamp(event) < keysSettleUntil) drop(event);
  },
  true,
);

// A notice that opens or closes above the views moves everything in them:
// a press held across that, or a double click whose first click brought
// the notice, acts on nothing. A notice is read where it is, above the
// views, so the views keep taking clicks meanwhile.
export function watchNotices(...notices) {
  if (typeof ResizeObserver !== "function") return;
  const views = document.getElementById("views");
  const heights = new WeakMap();
  const watch = new ResizeObserver((entries) => {
    let moved = false;
    for (const entry of entries) {
      const height = entry.target.offsetHeight;
      if (heights.has(entry.target) && heights.get(entry.target) !== height) moved = true;
      heights.set(entry.target, height);
    }
    if (moved) contentChanged(views);
  });
  for (const notice of notices) if (notice) watch.observe(notice);
}
