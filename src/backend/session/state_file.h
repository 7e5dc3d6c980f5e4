// File: state_file.h
//
// The session's state file `.quorvel_state.json` in the photo folder: the
// whole session (but the undo history, the display data, the skipped list and
// the other in-memory helpers) as indented JSON with every object's keys in
// ascending byte order. It is rewritten after every change and never read
// back by the engine (the pages read it, through the route that serves the
// folder's files, no larger than state_file_byte_limit()); the write goes
// through a temporary file that is renamed over it, so the file always shows
// one whole state. A write that fails leaves the earlier file in place and is
// remembered in the session until a later write succeeds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "backend/session/session_state.h"

namespace vorpix {

inline constexpr const char* kSessionStateFileName = ".quorvel_state.json";

/// The state file's text of \p session (schema 6). Written member by member
/// rather than through a tree: a session of ten thousand photos is rewritten
/// on every step.
std::string session_state_text(const SessionState& session);

/// The most the state file of \p session can legitimately hold: a generous
/// allowance for each photo and companion file it names (each name may stand
/// in most of the file's lists, and in a move log twice) and a fixed one for
/// the rest.
std::uint64_t state_file_byte_limit(const SessionState& session);

/// Writes the state file into the session's folder and keeps the outcome in
/// the session: a failure ("write state tmp: " or "rename state: " and the
/// system's text) as its `state_file_error`, which the next successful write
/// clears. Callers go on with the session in memory either way; the summary
/// tells the user (session_summary).
std::expected<void, std::string> save_session_state(SessionState& session);

}  // namespace vorpix
