// What the pages remember of the analysis jobs they started and watched,
// kept in the browser's storage so that a reload still knows it: the
// pre-screen choice of the last start (the job's answers do not carry it)
// and how long a finished job ran (the engine's `elapsed` keeps counting
// from the start after a job has ended).

const STARTED_KEY = "vorpix.job.started";
const ENDED_KEY = "vorpix.job.ended";
// Two looks at one job compute its start time from different answers; they
// agree to well within this many seconds.
const SAME_JOB_SECONDS = 2;

function read(key) {
  try {
    return JSON.parse(window.localStorage.getItem(key) ?? "null");
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage may be off: the pages then only know what they saw since loading.
  }
}

const nowSeconds = () => Date.now() / 1000;

/** The moment a job answer says its job started, in seconds since 1970. */
export function startedAtOf(job) {
  return nowSeconds() - (Number(job.elapsed) || 0);
}

function sameJob(record, job) {
  return (
    record !== null &&
    typeof record === "object" &&
    record.folder === job.folder &&
    Math.abs(record.startedAt - startedAtOf(job)) < SAME_JOB_SECONDS
  );
}

/** Notes a start the engine accepted: asked at `askedAt` (seconds), answered now. */
export function rememberStart(body, askedAt) {
  write(STARTED_KEY, { folder: body.folder, prescreen: body.prescreen_enabled !== false, from: askedAt, to: nowSeconds() });
}

/** Seconds since 1970 now, to pass to rememberStart. */
export { nowSeconds };

// The engine took the start between asking and answering.
function startedHere(job) {
  const started = read(STARTED_KEY);
  if (started === null || typeof started !== "object" || started.folder !== job.folder) return null;
  const at = startedAtOf(job);
  return at > started.from - SAME_JOB_SECONDS && at < started.to + SAME_JOB_SECONDS ? started : null;
}

/** Whether the job of this answer runs the pre-screen; null when these pages did not start it. */
export function prescreenOf(job) {
  return startedHere(job)?.prescreen ?? null;
}

/** Notes that a job was seen running. */
export function sawRunning(job) {
  write(ENDED_KEY, { folder: job.folder, startedAt: startedAtOf(job), running: true });
}

/**
 * The seconds a job ran, for an answer with a final status: frozen at the
 * first final answer after it was seen running (or started here); null when
 * these pages never saw it run.
 */
export function finalElapsed(job) {
  const ended = read(ENDED_KEY);
  if (sameJob(ended, job) && !ended.running) return ended.elapsed;
  if (sameJob(ended, job) || startedHere(job)) {
    const elapsed = Number(job.elapsed) || 0;
    write(ENDED_KEY, { folder: job.folder, startedAt: startedAtOf(job), elapsed });
    return elapsed;
  }
  return null;
}
