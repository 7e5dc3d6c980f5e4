#pragma once
// File: error.h
//
// The one error value that the subsystems hand up to the server: what kind
// of thing went wrong, the text the user or the log reads, and, rarely, some
// further keys that the JSON answer carries beside "error". A subsystem says
// what went wrong and never which HTTP status that is: the server maps each
// kind to its status in one place (server/responses.cpp).
//
//   std::expected<std::string, Error> read_job_log(const fs::path& folder, std::string_view name) {
//     if (!is_acceptable_log_name(name)) return fail(ErrorKind::bad_input, "非法文件名");
//     ...
//   }
//
//   auto log = read_job_log(folder, name);
//   if (!log) return error_reply(res, log.error());   // 400 {"error":"非法文件名"}
//
// Steps below the subsystems (file reading, decoding, JSON records) keep
// failing with a plain text; the subsystem that knows what the failure
// means to the caller wraps that text in an Error. To hand a failure on
// unchanged, use the macros of error/propagate.h.
#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorpix {

/// What went wrong. Pick the kind by the cause, not by the answer you want:
/// the status each kind answers is fixed by the server.
enum class ErrorKind {
  /// The request cannot be carried out as sent: a malformed or refused value
  /// (an unsafe file name, an unknown mode, a folder that does not exist), or
  /// an action on something that is not open (no culling session). Sending
  /// the same request again will fail the same way. Answers 400.
  bad_input,

  /// The request reaches for something it may not touch: a path outside the
  /// session folder, a file while no session is open. Answers 403.
  forbidden,

  /// The thing the request names does not exist: a log file, a component id
  /// the catalogue lacks. Answers 404.
  not_found,

  /// The request collides with work that is running or already done: a job
  /// already running, a regrouping after files were moved, an undo whose
  /// files could not be put back. It may succeed once that work is over.
  /// Answers 409.
  conflict,

  /// Something the action needs must be installed or configured first: a
  /// model component, the AI-provider settings or key. Answers 428.
  precondition,

  /// Our side failed: a file could not be read or written, a thread could
  /// not start, a stored record does not parse. Answers 500.
  internal,

  /// An outside service we called answered with an error or nothing usable
  /// (the language-model provider). Answers 502.
  upstream,

  /// A facility this running environment lacks (no native folder dialog).
  /// Answers 503.
  unavailable,
};

/// A failure: its kind, its text, and the further keys of its JSON answer.
struct Error {
  Error(ErrorKind kind, std::string text, nlohmann::json details = nullptr)
      : kind(kind), text(std::move(text)), details(std::move(details)) {}

  ErrorKind kind;
  /// The message as the user (or the log) reads it: the "error" of the answer.
  std::string text;
  /// Keys the JSON answer carries beside "error" (an object), or null for
  /// none. For failures that bring data of their own, such as the files an
  /// undo could not put back ({"failed": [...]}) or the view of a component
  /// that refused a change ({"component": {...}}). An "error" key here is
  /// ignored: the text always wins.
  nlohmann::json details;

  friend bool operator==(const Error&, const Error&) = default;
};

/// `return fail(ErrorKind::conflict, "...");` from a function answering
/// std::expected<T, Error>: the failure, ready to return.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text,
                                   nlohmann::json details = nullptr) {
  return std::unexpected<Error>(std::in_place, kind, std::move(text), std::move(details));
}

}  // namespace vorpix
