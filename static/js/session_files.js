// What the photo folder's own files tell about the open session, beyond the
// engine's answers: the analysis cache `.quorvel_infos.json` (each photo's
// stored pixel size, score, time, file time and AI review as its record
// holds them) and the state file `.quorvel_state.json` (same-stem companions
// and every group's losers, rewritten by the engine after each change). Both
// are read through the route that serves the session folder's files.
//
// A file whose last write failed is not this session's: while the engine
// says so (/api/status: `state_file_error`, `info_cache_error`), it is not
// read at all, and the pages show nothing from it rather than an earlier
// session.

import { folderJson } from "./api.js";

const INFOS_FILE = ".quorvel_infos.json";
const STATE_FILE = ".quorvel_state.json";
const STANDARD_IMAGE = /\.(jpe?g|png|bmp|tiff?|webp)$/i;

let folder = "";
let serial = 0; // counts the session folder's changes
let infos = null; // Promise<Map<path, record>>
let state = null; // Promise<object|null>
let stateAsked = 0; // when the state file was last asked for (ms)
// The engine's word on the folder's files: {path, reason} while the last
// write of that file failed, else null.
let unsaved = { state: null, infos: null };

function inFolder(name) {
  return `${folder.replace(/[\\/]+$/, "")}/${name}`;
}

/**
 * The session folder whose files are read; a new folder forgets the old
 * files. Answers whether the folder changed.
 */
export function useSessionFolder(next) {
  const value = next ?? "";
  if (value === folder) return false;
  folder = value;
  serial += 1;
  infos = null;
  state = null;
  return true;
}

/**
 * Which session the pages speak of: a number that changes whenever the
 * session folder does (a new analysis passes through "no session" first, so
 * the same folder analysed again counts as a change too). Work begun for an
 * earlier session is dropped when it ends.
 */
export function sessionSerial() {
  return serial;
}

// A look that misses may ask for the file again, but not more often than this.
const STATE_AGAIN_MS = 3000;

/** Forget what was read: the next look reads the files again. */
export function forgetSessionFiles() {
  infos = null;
  state = null;
}

const failedWrite = (e) => (e && typeof e === "object" && typeof e.path === "string" ? e : null);

/**
 * What an answer of /api/status says of the folder's files: {state, infos},
 * each {path, reason} while the last write of that file failed, else null.
 */
export function unsavedFilesOf(status) {
  return { state: failedWrite(status?.state_file_error), infos: failedWrite(status?.info_cache_error) };
}

/**
 * Takes what /api/status says of the folder's files. A file written again
 * since is read anew at the next look.
 */
export function noteUnsavedFiles(status) {
  const next = unsavedFilesOf(status);
  if (unsaved.state && !next.state) state = null;
  if (unsaved.infos && !next.infos) infos = null;
  unsaved = next;
}

function recordFields(entry) {
  // The cache writes each record as an object; a record may also be an
  // array of the same fields in declared order.
  const record = Array.isArray(entry) ? { info: entry[0], companions: entry[1] } : entry;
  const info = record?.info;
  if (!info || typeof info.path !== "string") return null;
  const exif = info.exif_summary ?? {};
  const quality = info.quality ?? {};
  return {
    path: info.path,
    width: Number.isInteger(exif.width) ? exif.width : null,
    height: Number.isInteger(exif.height) ? exif.height : null,
    datetime: typeof exif.datetime === "string" ? exif.datetime : null,
    mtime: typeof info.mtime === "number" ? info.mtime : null,
    qualityScore: typeof quality.quality_score === "number" ? quality.quality_score : null,
    // The AI review's verdict, as the riviro engine leaves it in the quality record.
    review:
      typeof quality.llm_verdict === "string"
        ? { llm_verdict: quality.llm_verdict, llm_reason: quality.llm_reason, llm_flaws: quality.llm_flaws }
        : null,
    companions: Array.isArray(record.companions) ? record.companions.filter((c) => typeof c === "string") : [],
  };
}

/**
 * The analysis records by photo path (empty when the folder has no cache, or
 * holds another job's because this job's could not be written).
 */
export function analysisRecords() {
  if (!folder || unsaved.infos) return Promise.resolve(new Map());
  if (!infos) {
    infos = folderJson(inFolder(INFOS_FILE)).then(
      (list) => {
        const map = new Map();
        for (const entry of Array.isArray(list) ? list : []) {
          const fields = recordFields(entry);
          if (fields) map.set(fields.path, fields);
        }
        return map;
      },
      () => new Map(),
    );
  }
  return infos;
}

/**
 * The session as its state file holds it, or null when there is none (or
 * the file is known to be older than the session).
 * `fresh` reads the file again (the engine rewrites it after every change).
 */
export function sessionFile({ fresh = false } = {}) {
  if (!folder || unsaved.state) return Promise.resolve(null);
  if (!state || fresh) {
    stateAsked = Date.now();
    state = folderJson(inFolder(STATE_FILE)).then(
      (data) => (data && typeof data === "object" ? data : null),
      () => null,
    );
  }
  return state;
}

/**
 * A picture that stands for `path` when the photo itself cannot be shown:
 * its first same-stem standard image (the JPEG beside a RAW file), or null.
 * A photo moved into winners or losers is known to the state file by the
 * path it had before, and its companions moved with it: both are mapped
 * through the groups' move logs.
 */
export async function standInPicture(path) {
  if (STANDARD_IMAGE.test(path)) return null;
  const pick = (list, moved) => {
    if (!Array.isArray(list)) return null;
    const found = list.find((c) => typeof c === "string" && STANDARD_IMAGE.test(c));
    return found ? (moved.to.get(found) ?? found) : null;
  };
  // A photo moved since the file was read is only known to the state file as it is now.
  let saved = await sessionFile();
  let moved = movesOf(saved);
  const listed = (s, m) => s?.companions?.[m.from.get(path) ?? path];
  if (!listed(saved, moved) && Date.now() - stateAsked > STATE_AGAIN_MS) {
    saved = await sessionFile({ fresh: true });
    moved = movesOf(saved);
  }
  const origin = moved.from.get(path) ?? path;
  return pick(saved?.companions?.[origin], moved) ?? pick((await analysisRecords()).get(origin)?.companions, moved) ?? null;
}

/**
 * The files the groups applied in mode "move" moved, from the groups' move
 * logs as the state file holds them: `to` maps a file's path before the move
 * to where it lies now, `from` the other way. Empty when nothing was moved
 * (copy mode, a dry run, no state file).
 */
function movesOf(saved) {
  const moves = { to: new Map(), from: new Map() };
  if (!saved || saved.mode !== "move" || saved.dry_run === true || !Array.isArray(saved.groups)) return moves;
  for (const group of saved.groups) {
    for (const entry of Array.isArray(group?.move_log) ? group.move_log : []) {
      if (typeof entry?.src !== "string" || typeof entry?.dst !== "string") continue;
      moves.to.set(entry.src, entry.dst);
      moves.from.set(entry.dst, entry.src);
    }
  }
  return moves;
}

/**
 * Every photo a group has given up, group by group, from the state file:
 * {path, origin, sortedPath, groupId, groupSize, prescreenReason}; `origin`
 * is the path the photo had before it was moved into losers (the path the
 * analysis and the pre-screen know it by), `sortedPath` the file its
 * transfer made in losers (a copy or a move may carry a numbered name), null
 * while its group has not been carried out. Null when the file cannot be
 * read or is older than the session (`state_file_error`).
 */
export async function loserEntries() {
  const saved = await sessionFile({ fresh: true });
  if (!saved || !Array.isArray(saved.groups)) return null;
  const moved = movesOf(saved);
  const out = [];
  for (const group of saved.groups) {
    const losers = Array.isArray(group?.losers) ? group.losers : [];
    const reasons = group?.auto_reject_reasons ?? {};
    const rejected = new Set(Array.isArray(group?.auto_rejected) ? group.auto_rejected : []);
    // Where each photo's transfer put it, by the photo's path in the folder.
    const sorted = new Map();
    if (saved.dry_run !== true) {
      for (const entry of Array.isArray(group?.move_log) ? group.move_log : []) {
        if (entry?.kind === "loser" && typeof entry.src === "string" && typeof entry.dst === "string") sorted.set(entry.src, entry.dst);
      }
    }
    for (const path of losers) {
      if (typeof path !== "string") continue;
      const origin = moved.from.get(path) ?? path;
      out.push({
        path,
        origin,
        sortedPath: sorted.get(origin) ?? null,
        groupId: group.id,
        groupSize: Array.isArray(group.images) ? group.images.length : 0,
        prescreenReason: rejected.has(origin) ? (reasons[origin] ?? "智能初筛") : null,
      });
    }
  }
  return out;
}
