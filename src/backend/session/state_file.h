// File: state_file.h
//
// The session's state file `.quorvel_state.json` in the photo folder: the
// whole session (but the undo history, the display data, the skipped list and
// the other in-memory helpers) as indented JSON with every object's keys in
// ascending byte order. It is rewritten after every change and never read
// back; the write goes through a temporary file that is renamed over it, so
// the file always shows one whole state.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/session/session_state.h"

namespace vorpix {

inline constexpr const char* kSessionStateFileName = ".quorvel_state.json";

/// The state file's JSON value of \p session (schema 6).
nlohmann::json session_state_to_json(const SessionState& session);

/// The JSON object of one group, as the state file holds it.
nlohmann::json group_state_to_json(const GroupState& group);

/// Writes the state file into the session's folder. Callers ignore a
/// failure: the session in memory stays as it is.
std::expected<void, std::string> save_session_state(const SessionState& session);

}  // namespace vorpix
