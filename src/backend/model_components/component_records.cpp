/*
 * Turns the manifest, the install state and the control requests of a component into JSON and
 * back. For reading, file text is checked to be UTF-8 and handed to a reader for the record type;
 * a state or control file that fails gives an empty or default result, while a manifest that fails
 * gives an error text. For writing, a record becomes indented text that replaces the old file in
 * one rename, so another process can read it at any time. The small functions near the end build
 * the states a run goes through, and settle one left behind by a run that died.
 */
#include "backend/model_components/component_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "backend/platform/file_safety.h"
#include "error/propagate.h"
#include "json/json_write.h"
#include "text/utf8.h"

namespace vorpix {

namespace {

namespace fs = std::filesystem;

// The field calls yield plain values, so whether the object was well formed shows only in what
// finish() returns; nothing may be used before that.
std::expected<ComponentFile, std::string> read_component_file(const JsonValue& value) {
  if (!value.json().is_object()) return std::unexpected(value.invalid_type("struct ComponentFile"));
  JsonRecord rec(value, "ComponentFile", {"path", "url", "sha256", "size_bytes"});
  ComponentFile f;
  f.path = rec.required("path", read_json_string);
  f.url = rec.nullable("url", read_json_string);
  f.sha256 = rec.nullable("sha256", read_json_string);
  f.size_bytes = rec.nullable("size_bytes", read_json_u64);
  return rec.finish(std::move(f));
}

std::expected<ComponentManifest, std::string> read_manifest(const JsonValue& value) {
  if (!value.json().is_object()) {
    return std::unexpected(value.invalid_type("struct ComponentManifest"));
  }
  // The names listed here, the fields read below and the keys in component_manifest_text and
  // component_manifest_json belong together. A field added in one place only would be lost when a
  // manifest is written and read again.
  JsonRecord rec(
      value, "ComponentManifest",
      {"id", "version", "runtime", "models", "files", "installed_at", "checksum_status"});
  ComponentManifest m;
  m.id = rec.required("id", read_json_string);
  m.version = rec.required("version", read_json_string);
  m.runtime = rec.required("runtime", read_json_string);
  // A manifest without models or files is read as having empty lists, whereas id, version and
  // runtime must be present.
  m.models = rec.defaulted("models", read_json_array(read_json_string), {});
  m.files = rec.defaulted("files", read_json_array(read_component_file), {});
  m.installed_at = rec.nullable("installed_at", read_json_string);
  m.checksum_status = rec.nullable("checksum_status", read_json_string);
  return rec.finish(std::move(m));
}

std::expected<InstallState, std::string> read_state(const JsonValue& value) {
  if (!value.json().is_object()) return std::unexpected(value.invalid_type("struct InstallState"));
  JsonRecord rec(value, "InstallState",
                 {"id", "status", "done", "total", "current", "bytes_done", "bytes_total",
                  "current_file_bytes_done", "current_file_bytes_total", "error"});
  InstallState s;
  s.id = rec.required("id", read_json_string);
  s.status = rec.required("status", read_json_string);
  s.done = rec.required("done", read_json_u64);
  s.total = rec.required("total", read_json_u64);
  s.current = rec.required("current", read_json_string);
  // The byte counts and the error may be missing, so a state that holds only the first five fields
  // can still be read.
  s.bytes_done = rec.defaulted("bytes_done", read_json_u64, 0);
  s.bytes_total = rec.defaulted("bytes_total", read_json_u64, 0);
  s.current_file_bytes_done = rec.defaulted("current_file_bytes_done", read_json_u64, 0);
  s.current_file_bytes_total = rec.defaulted("current_file_bytes_total", read_json_u64, 0);
  s.error = rec.nullable("error", read_json_string);
  return rec.finish(std::move(s));
}

std::expected<InstallControl, std::string> read_control(const JsonValue& value) {
  if (!value.json().is_object()) {
    return std::unexpected(value.invalid_type("struct InstallControl"));
  }
  JsonRecord rec(value, "InstallControl", {"pause_requested", "cancel_requested"});
  InstallControl c;
  // A missing flag means not requested, so an empty object asks for nothing.
  c.pause_requested = rec.defaulted("pause_requested", read_json_bool, false);
  c.cancel_requested = rec.defaulted("cancel_requested", read_json_bool, false);
  return rec.finish(c);
}

// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Replaces \p path with \p text through a temporary of its own in the same
// folder: a reader sees the old file or the new one, never a part, and two
// writers taking turns (the installation and a pause request) cannot write
// into each other's temporary.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
  // The temporary sits beside the target because rename cannot move a file to another file system.
  // mkstemp overwrites the six X characters in place, so the string must be writable and holds the
  // real name afterwards.
  std::string temp = path.string() + ".tmp.XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // The error number is passed in by value, since close and unlink may change errno before the
  // message is made.
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  };
  // mkstemp creates the file readable by its owner only, and the rename would keep that; this lets
  // other users read the record.
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  while (!text.empty()) {
    // write may accept only part of the text. If it takes 100 of 250 bytes, the prefix is cut off
    // and the loop goes on with the other 150; an interrupted call is simply repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error can surface here, so it stops the rename and the old file stays. The
  // fail helper is not used, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

// Creates the folders above the file before replacing it, which replace_file does not do. A bare
// file name has no parent, so that step is skipped and ec stays clear.
std::expected<void, std::string> write_record(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return replace_file(path, text);
}

// The byte counts and the error are left as InstallState initialises them; a caller that knows
// them has to fill them in afterwards.
InstallState make_state(std::string_view id, std::string status, std::string current,
                        std::uint64_t done, std::uint64_t total) {
  InstallState s;
  s.id = std::string(id);
  s.status = std::move(status);
  s.current = std::move(current);
  s.done = done;
  s.total = total;
  return s;
}

}  // namespace

// Removes byte order marks, even repeated ones, and then leading whitespace, so a mark and two
// newlines before the opening brace do not matter. Unlike the two readers below, it passes the
// reason for a failure on to the caller.
std::expected<ComponentManifest, std::string> parse_component_manifest(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trim_unicode_start(text);
  return read_json_text(text, read_manifest);
}

// A missing file, text that is not UTF-8 and a malformed record all give the same empty result, so
// a caller must check it before use and cannot tell the cases apart.
std::optional<InstallState> read_install_state(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  auto state = read_json_text(*text, read_state);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// Falls back to a default record whenever the file is missing or cannot be parsed, so polling it
// before anyone has made a request is not an error.
InstallControl read_install_control(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) return {};
  auto control = read_json_text(*text, read_control);
  return control ? *control : InstallControl{};
}

// The keys must match those in read_state, which reads this text back. An absent error is written
// as null, so the key is there in every state.
std::string install_state_text(const InstallState& s) {
  JsonWriter w(JsonLayout::indented);
  w.begin_object()
      .key("id")
      .string(s.id)
      .key("status")
      .string(s.status)
      .key("done")
      .u64(s.done)
      .key("total")
      .u64(s.total)
      .key("current")
      .string(s.current)
      .key("bytes_done")
      .u64(s.bytes_done)
      .key("bytes_total")
      .u64(s.bytes_total)
      .key("current_file_bytes_done")
      .u64(s.current_file_bytes_done)
      .key("current_file_bytes_total")
      .u64(s.current_file_bytes_total)
      .key("error")
      .string_or_null(s.error)
      .end_object();
  // take() is called on the writer as an rvalue: it gives up its text, and nothing may be added
  // afterwards.
  return std::move(w).take();
}

std::string component_manifest_text(const ComponentManifest& m) {
  JsonWriter w(JsonLayout::indented);
  w.begin_object()
      .key("id")
      .string(m.id)
      .key("version")
      .string(m.version)
      .key("runtime")
      .string(m.runtime)
      .key("models")
      .begin_array();
  for (const auto& model : m.models) w.string(model);
  w.end_array().key("files").begin_array();
  // Absent values are written as null, which read_component_file accepts for these three fields,
  // so a manifest survives being written and read again.
  for (const auto& f : m.files) {
    w.begin_object()
        .key("path")
        .string(f.path)
        .key("url")
        .string_or_null(f.url)
        .key("sha256")
        .string_or_null(f.sha256)
        .key("size_bytes")
        .u64_or_null(f.size_bytes)
        .end_object();
  }
  w.end_array()
      .key("installed_at")
      .string_or_null(m.installed_at)
      .key("checksum_status")
      .string_or_null(m.checksum_status)
      .end_object();
  return std::move(w).take();
}

std::expected<void, std::string> write_install_state(const fs::path& path,
                                                     const InstallState& state) {
  return write_record(path, install_state_text(state));
}

// Both flags are written each time and replace the earlier request. Calling this with pause true
// and cancel false therefore withdraws a cancel that has not been read yet.
std::expected<void, std::string> write_install_control(const fs::path& path, bool pause_requested,
                                                       bool cancel_requested) {
  JsonWriter w(JsonLayout::indented);
  w.begin_object()
      .key("pause_requested")
      .boolean(pause_requested)
      .key("cancel_requested")
      .boolean(cancel_requested)
      .end_object();
  return write_record(path, std::move(w).take());
}

std::expected<void, std::string> write_component_manifest(const fs::path& path,
                                                          const ComponentManifest& manifest) {
  // Goes straight to replace_file, so the folder must already exist; otherwise the temporary
  // cannot be created and that error comes back behind this prefix.
  VORPIX_RETURN_IF_ERROR(replace_file(path, component_manifest_text(manifest)),
                         "write manifest failed: " + _);
  return {};
}

nlohmann::json component_manifest_json(const ComponentManifest& m) {
  // Generic because it serves both text and number fields; an empty optional becomes null, just as
  // in the written file.
  const auto or_null = [](const auto& v) -> nlohmann::json {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : m.files) {
    files.push_back({{"path", f.path},
                     {"url", or_null(f.url)},
                     {"sha256", or_null(f.sha256)},
                     {"size_bytes", or_null(f.size_bytes)}});
  }
  return {{"id", m.id},
          {"version", m.version},
          {"runtime", m.runtime},
          {"models", m.models},
          {"files", std::move(files)},
          {"installed_at", or_null(m.installed_at)},
          {"checksum_status", or_null(m.checksum_status)}};
}

// Has the same keys as install_state_text, but as a JSON value for further use in memory. A new
// field has to go into both.
nlohmann::json install_state_json(const InstallState& s) {
  return {{"id", s.id},
          {"status", s.status},
          {"done", s.done},
          {"total", s.total},
          {"current", s.current},
          {"bytes_done", s.bytes_done},
          {"bytes_total", s.bytes_total},
          {"current_file_bytes_done", s.current_file_bytes_done},
          {"current_file_bytes_total", s.current_file_bytes_total},
          {"error", s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr)}};
}

InstallState install_state_running(std::string_view id, std::string current, std::uint64_t done,
                                   std::uint64_t total) {
  return make_state(id, "running", std::move(current), done, total);
}

InstallState install_state_paused(std::string_view id, std::string current, std::uint64_t done,
                                  std::uint64_t total) {
  return make_state(id, "paused", std::move(current), done, total);
}

InstallState install_state_cancelled(std::string_view id, std::string current, std::uint64_t done,
                                     std::uint64_t total) {
  return make_state(id, "cancelled", std::move(current), done, total);
}

// The one builder here that sets an error text; the count and the current step still tell how far
// the run came.
InstallState install_state_failed(std::string_view id, std::string current, std::uint64_t done,
                                  std::uint64_t total, std::string message) {
  InstallState s = make_state(id, "error", std::move(current), done, total);
  s.error = std::move(message);
  return s;
}

// All parts count as finished and no file is current: a total of 4 gives 4 of 4 and an empty name.
InstallState install_state_done(std::string_view id, std::uint64_t total) {
  return make_state(id, "done", "", total, total);
}

// A paused state is not included: that run has ended on purpose and can be resumed. The two
// request states do count, since they describe a run that has yet to react.
bool install_state_claims_a_live_run(const InstallState& state) {
  return state.status == "running" || state.status == "pause_requested" ||
         state.status == "cancel_requested";
}

// Cannot tell by itself whether a run is alive, so the caller must know that none is; otherwise a
// working install would be shown as failed. It changes only the copy it returns and keeps the
// counts, the current file and an error already present.
InstallState settle_stale_install_state(InstallState state) {
  if (!install_state_claims_a_live_run(state)) return state;
  state.status = "error";
  if (!state.error) state.error = std::string(kInstallInterruptedText);
  return state;
}

std::string unix_time_stamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Whole seconds, with the fraction dropped, so 1700000000.9 gives unix:1700000000. A clock set
  // before 1970 would give a negative number and is written as 0.
  return "unix:" + std::to_string(seconds > 0 ? seconds : 0);
}

}  // namespace vorpix
