/*
 * Installs one model component by turning a request into a manifest, a manifest into a list of
 * file plans, and the plans into a filled temporary folder that is swapped in for the installed
 * one. install_component drives the whole run under a per-component lock; the helpers above it
 * choose and read the manifest, decode locations and check entry paths before any file is fetched.
 * The state file is what links one run to the next: its last status decides whether files already
 * gathered in the temporary folder are kept. It is read before the run's first write, and written
 * again after the swap because it lives inside the folder being replaced.
 */
#include "backend/model_components/component_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "backend/model_components/install_lock.h"
#include "backend/platform/file_safety.h"
#include "backend/platform/http_client.h"
#include "backend/platform/sha256.h"
#include "backend/platform/update_server.h"
#include "error/propagate.h"
#include "text/ascii.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vorpix {

namespace {

namespace fs = std::filesystem;

// A manifest is a list of a few files; a body past this is not one.
constexpr std::uint64_t kMaxManifestBytes = 4 << 20;
constexpr std::size_t kBodyPreviewChars = 80;

// Manifest sizes are arbitrary 64-bit numbers, so a plain sum could wrap to a small value. The
// comparison is made before adding: with b = 5 and a = max - 2, a exceeds max - 5 and the result
// stays at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool contains_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The environment variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string> env_location(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Blankness is judged on a trimmed copy, while the caller gets the value untrimmed, so spaces
  // around a path survive. A variable that holds only blanks counts as unset and lets the next
  // source in line be tried.
  if (value == nullptr || !is_valid_utf8(value) || trim_unicode(value).empty()) {
    return std::nullopt;
  }
  return std::string(value);
}

// Only ASCII lower-case letters and dashes change; digits and other characters pass through. An id
// "voice-v2" gives "VORPIX_VOICE_V2", to which resolve_component_manifest appends the suffix of
// each variable.
std::string env_prefix(std::string_view id) {
  std::string out = "VORPIX_";
  for (char c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
    out.push_back(c);
  }
  return out;
}

// The first \p n characters of \p text on one line.
std::string one_line_preview(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx, so only a byte that starts a character is
    // counted. The break comes at the start of character n + 1, which keeps the last one whole:
    // with n = 1, the bytes C3 A9 21 yield C3 A9 and stop at 21.
    if ((byte & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
    out.push_back(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i]);
  }
  return out;
}

// Reads the manifest file \p path; \p name_file puts the file's path in a
// read failure, for a file the user did not name (a source folder's).
std::expected<ComponentManifest, std::string> read_component_manifest(const fs::path& path,
                                                                      bool name_file = false) {
  if (contains_nul(path.native())) {
    return std::unexpected("read manifest failed: the path holds a NUL byte");
  }
  const std::string named = name_file ? path_text(path) + ": " : "";
  VORPIX_ASSIGN_OR_RETURN(const auto bytes, read_file_bytes(path),
                          "read manifest failed: " + named + _);
  if (!is_valid_utf8(bytes)) {
    return std::unexpected("read manifest failed: stream did not contain valid UTF-8");
  }
  VORPIX_ASSIGN_OR_RETURN(ComponentManifest manifest, parse_component_manifest(bytes),
                          "parse manifest failed: " + _);
  return manifest;
}

// Failures are told apart by how far the exchange got: no client, no response head, an error
// status, or a body that broke off. Callers get one finished text, so the distinction lives in the
// wording alone.
std::expected<ComponentManifest, std::string> fetch_component_manifest(
    const std::string& url, const InstallOptions& options) {
  HttpRequest request{.url = url};
  request.connect_timeout = options.timings.connect_timeout;
  request.stall_timeout = options.timings.stall_timeout;
  request.follow_redirects = true;
  request.max_body_bytes = kMaxManifestBytes;
  request.ca_file = options.ca_file;
  auto got = http_fetch(request);
  const auto status_text = [&](int status) {
    return fmt::format("HTTP status {} {} for url ({})", status, canonical_reason(status), url);
  };
  if (!got) {
    const HttpError& e = got.error();
    if (e.kind == HttpErrorKind::setup) {
      return std::unexpected("create manifest download client failed: " + e.text);
    }
    if (!e.head) return std::unexpected("download manifest failed: " + e.text);
    // Once a head has arrived, an error status explains more than a broken body does, so it is
    // reported in place of the transfer's own text.
    if (e.head->status >= 400) {
      return std::unexpected("download manifest failed: " + status_text(e.head->status));
    }
    return std::unexpected("read manifest body failed: " + e.text);
  }
  // Other statuses go on to the parser. If the body is then no manifest, the parse error below
  // still names the status and shows the start of the body.
  if (got->status >= 400 && got->status <= 599) {
    return std::unexpected("download manifest failed: " + status_text(got->status));
  }
  // Invalid UTF-8 is replaced here rather than refused as read_component_manifest does, so that a
  // wrong page still reaches the parser and can be previewed in the error message.
  const std::string text = utf8_lossy(got->body);
  auto manifest = parse_component_manifest(text);
  if (!manifest) {
    return std::unexpected(fmt::format(
        "parse manifest failed: {}; status={} {}; body starts with `{}`. "
        "请检查服务器上的 component.json 是否为合法 JSON，且地址没有返回 HTML/空白页面。",
        manifest.error(), got->status, canonical_reason(got->status),
        one_line_preview(text, kBodyPreviewChars)));
  }
  return manifest;
}

// The manifest of a run and where files without a URL are copied from.
struct LoadedManifest {
  ComponentManifest manifest;
  std::optional<fs::path> base;
  bool local = true;  ///< read from this machine, not fetched
};

// Settles three things together: the manifest, the folder that entries without a URL are copied
// from, and whether the manifest counts as local. plan_files relies on the last two to decide what
// an entry may refer to.
std::expected<LoadedManifest, std::string> obtain_manifest(const ManifestSource& source,
                                                           const InstallOptions& options) {
  fs::path file;
  std::optional<fs::path> base;
  switch (source.kind) {
    case ManifestSource::Kind::source_dir:
      file = fs::path(source.location) / "component.json";
      base = fs::path(source.location);
      break;
    case ManifestSource::Kind::manifest_file:
      file = source.location;
      // For a bare file name the parent is an empty path, not an absent one. Entries are then
      // copied relative to the working directory: "" / "models/a.onnx" is "models/a.onnx".
      base = file.parent_path();
      break;
    case ManifestSource::Kind::manifest_url: {
      if (!source.location.starts_with("file://")) {
        VORPIX_ASSIGN_OR_RETURN(ComponentManifest fetched,
                                fetch_component_manifest(source.location, options));
        return LoadedManifest{std::move(fetched), std::nullopt, false};
      }
      VORPIX_ASSIGN_OR_RETURN(file, read_file_url(source.location), "read manifest failed: " + _);
      base = file.parent_path();
      break;
    }
  }
  VORPIX_ASSIGN_OR_RETURN(
      ComponentManifest manifest,
      read_component_manifest(file, source.kind == ManifestSource::Kind::source_dir));
  return LoadedManifest{std::move(manifest), std::move(base), true};
}

// Where one manifest entry comes from.
struct FilePlan {
  fs::path relative;
  std::string text;  ///< the relative path as text, for the state's `current`
  // `none` marks an entry with neither a URL nor a base folder. Planning lets it through; the run
  // fails on it only when its turn comes and no usable copy is already in the temporary folder.
  enum class From { download, copy, none } from = From::none;
  std::string url;  ///< download
  fs::path source;  ///< copy
};

// A failed stat gives zero, so the size of a partial file that was never begun can be added to the
// progress without a check.
std::uint64_t file_size_or_zero(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The checks every entry must pass before anything is fetched: a safe path,
// "file://" only in a manifest read from this machine (a downloaded one must
// not reach local files), and a size and digest for every download, so that
// "verified" means what it says.
std::expected<std::vector<FilePlan>, std::string> plan_files(const LoadedManifest& loaded) {
  std::vector<FilePlan> plans;
  for (const ComponentFile& entry : loaded.manifest.files) {
    FilePlan plan;
    auto relative = safe_relative_path(entry.path);
    if (!relative) return std::unexpected("unsafe model file path: " + entry.path);
    plan.relative = *relative;
    plan.text = path_text(*relative);
    if (entry.url && entry.url->starts_with("file://")) {
      if (!loaded.local) {
        return std::unexpected("component file " + entry.path +
                               " names a local file, which only a local manifest may do");
      }
      VORPIX_ASSIGN_OR_RETURN(plan.source, read_file_url(*entry.url),
                              "component file " + entry.path + ": " + _);
      plan.from = FilePlan::From::copy;
    } else if (entry.url) {
      if (!entry.sha256 || !entry.size_bytes) {
        return std::unexpected("component file " + entry.path +
                               " is downloaded and needs both sha256 and size_bytes");
      }
      plan.from = FilePlan::From::download;
      plan.url = *entry.url;
    } else if (loaded.base) {
      plan.from = FilePlan::From::copy;
      // The checked relative path serves at both ends: "models/a.onnx" is read from that place
      // under the base and written to the same place under the temporary folder.
      plan.source = *loaded.base / *relative;
    }
    // Each entry adds exactly one plan or ends the function, so plans[i] belongs to
    // manifest.files[i]. The install loop indexes both lists with the same i.
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Removes a folder with everything in it; a missing folder is no failure.
std::expected<void, std::string> remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

std::expected<void, std::string> create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only the error code tells failure here. create_directories also returns false when the folder
  // already exists, which is a success for the callers.
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

}  // namespace

std::expected<ComponentInstallRequest, std::string> read_component_install_request(
    const JsonValue& value) {
  JsonRecord rec(value, "ComponentInstallRequest",
                 {"id", "manifest_url", "manifest_path", "source_dir"}, 1);
  ComponentInstallRequest r;
  r.id = rec.required("id", read_json_string);
  r.manifest_url = rec.nullable("manifest_url", read_json_string);
  r.manifest_path = rec.nullable("manifest_path", read_json_string);
  r.source_dir = rec.nullable("source_dir", read_json_string);
  return rec.finish(std::move(r));
}

ManifestSource resolve_component_manifest(const ComponentInstallRequest& request,
                                          const CatalogueEntry& catalogued) {
  using Kind = ManifestSource::Kind;
  if (request.source_dir) return {Kind::source_dir, *request.source_dir};
  if (request.manifest_path) return {Kind::manifest_file, *request.manifest_path};
  if (request.manifest_url) return {Kind::manifest_url, *request.manifest_url};
  // The prefix comes from the catalogue's id, not from the id in the request. These variables are
  // looked at only when the request names no source of its own.
  const std::string prefix = env_prefix(catalogued.id);
  if (auto v = env_location(prefix + "_SOURCE_DIR")) return {Kind::source_dir, *v};
  if (auto v = env_location(prefix + "_MANIFEST_PATH")) return {Kind::manifest_file, *v};
  if (auto v = env_location(prefix + "_MANIFEST_URL")) return {Kind::manifest_url, *v};
  return {Kind::manifest_url, fmt::format("https://{}/vorpix/components/{}/{}/component.json",
                                          kUpdateServerHost, catalogued.id, catalogued.version)};
}

std::expected<fs::path, std::string> read_file_url(std::string_view url) {
  while (url.starts_with("file://")) url.remove_prefix(7);
  // Turns "/C:/m" into "C:/m". At least four characters are needed, so a bare "/C:" stays as it
  // is.
  if (url.size() >= 4 && url[0] == '/' && url[2] == ':') url.remove_prefix(1);
  std::string path;
  path.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      path.push_back(url[i]);
      continue;
    }
    // substr accepts a start equal to the length, so a "%" at the very end yields an empty escape
    // instead of throwing. The index then moves by the characters really taken, and the loop's own
    // step passes the "%".
    const std::string_view escape = url.substr(i + 1, 2);
    i += escape.size();
    if (escape.size() == 2 && hex_digit_value(escape[0]) >= 0 && hex_digit_value(escape[1]) >= 0) {
      // Two hex digits make one byte: "%41" is 4 * 16 + 1 = 65, the letter A. Bytes are appended
      // singly, so a multi-byte UTF-8 character is put together from several escapes.
      path.push_back(
          static_cast<char>(hex_digit_value(escape[0]) * 16 + hex_digit_value(escape[1])));
    } else {
      path.push_back('\0');  // a broken escape reads as NUL, refused below
    }
  }
  // Checked after decoding, so a literal NUL, an escaped "%00" and a broken escape are all caught
  // by one test.
  if (contains_nul(path)) return std::unexpected("invalid file URL: the path holds a NUL byte");
  return fs::path(std::move(path));
}

std::optional<fs::path> safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || contains_nul(path)) return std::nullopt;
  fs::path out;
  bool first = true;
  std::size_t start = 0;
  // Walks the path part by part. For "a/b" (size 3) the first round takes "a" and sets start to 2;
  // the second finds no slash, takes "b" and sets start to 4, past the size, which ends the loop.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    // Doubled and trailing slashes produce empty parts, which are dropped: "models//a/" becomes
    // "models/a".
    if (part.empty()) continue;
    if (part == ".") {
      // `first` stays true until a part other than "." turns up, so "./a" is refused while "a/./b"
      // becomes "a/b".
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (part == "..") return std::nullopt;
    if (part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      return std::nullopt;  // a drive ("C:") is a root on the systems that write these
    }
    for (const char c : part) {
      // The cast matters where char is signed: the bytes of a non-ASCII name would be negative,
      // compare below 0x20 and be refused along with the control characters.
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    // The part holds no slash, so `/=` can only append. An absolute operand would replace
    // everything gathered so far.
    out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Tries an atomic exchange first, then a plain rename when there is nothing to exchange with, and
// moves the folders one after the other only when the exchange is not supported. On success by
// exchange or by the last way, the caller finds the old folder under the staged name and removes
// it there.
std::expected<void, std::string> swap_in_folder(const fs::path& staged, const fs::path& target) {
  int exchange_error = 0;
  // The second attempt covers a target that appears between the failed exchange and the plain
  // rename. That rename then fails with EEXIST or ENOTEMPTY, and the next round can exchange the
  // two folders.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      return {};
    }
    exchange_error = errno;
    std::error_code probe;
    // ENOENT may mean that either folder is missing, so the target is probed. symlink_status does
    // not follow links, so a dangling link still counts as present. If the target is there, the
    // error is kept and returned below.
    if (exchange_error != ENOENT || fs::exists(fs::symlink_status(target, probe))) break;
    if (::rename(staged.c_str(), target.c_str()) == 0) return {};
    // A pause request may have made the folder in between: exchange after all.
    if (errno != EEXIST && errno != ENOTEMPTY) return std::unexpected(os_error_text(errno));
  }
  // These three errors mean that the kernel or the file system cannot exchange. Anything else,
  // such as a permission error, would not be cured by separate renames and is returned with
  // nothing moved.
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != EOPNOTSUPP) {
    return std::unexpected(os_error_text(exchange_error));
  }
  // No exchange on this file system: old aside, new in, old back on failure.
  const fs::path aside = target.string() + ".old";
  std::error_code ec;
  // A folder left at this name would make the next rename fail, as a rename cannot replace a
  // folder that has content.
  fs::remove_all(aside, ec);
  if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(os_error_text(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Saved first, because the rename that restores the old folder can overwrite errno and hide
    // the real cause.
    const int err = errno;
    ::rename(aside.c_str(), target.c_str());
    return std::unexpected(os_error_text(err));
  }
  // Leaves the old folder under the staged name, as an exchange would. If that fails it is deleted
  // from its aside name instead, and the swap still counts as done because the new folder is
  // already in place.
  if (::rename(aside.c_str(), staged.c_str()) != 0) fs::remove_all(aside, ec);
  return {};
}

// The order of the steps carries the guarantees. The lock comes before any state is read or
// written, the old state is read before it is overwritten, the manifest is checked in full before
// the temporary folder is touched, and the installed folder gives way only after every file and
// the resulting component have been checked.
std::expected<InstallResult, Error> install_component(const ComponentInstallRequest& request,
                                                      const fs::path& root,
                                                      const CatalogueEntry& catalogued,
                                                      const InstallOptions& options) {
  const std::string id(catalogued.id);
  const fs::path component_dir = root / id;
  // A sibling of the component folder, since activation works by rename, which cannot cross file
  // systems.
  const fs::path temp_dir = root / (id + ".installing");
  const fs::path state_file = component_dir / "install_state.json";
  const fs::path control_file = component_dir / "install_control.json";

  // The last state this run wrote. Once the run has said "running", every
  // way it ends is written down: a failure leaves "error" with its message,
  // never a "running" that nothing would change any more.
  std::optional<InstallState> last;
  const auto write_state = [&](const InstallState& state) {
    auto written = write_install_state(state_file, state);
    // `last` follows only successful writes, so it mirrors what this run knows to be on disk.
    if (written) last = state;
    return written;
  };
  const auto failure = [&](ErrorKind kind, std::string text) {
    // Acts only while the last written state is "running". Before the first write, or after a step
    // has recorded its own more detailed state, nothing is written here, so that detail is not
    // overwritten.
    if (last && last->status == "running") {
      InstallState failed = *last;
      failed.status = "error";
      failed.error = text;
      (void)write_state(failed);  // the answer carries the failure either way
    }
    return fail(kind, std::move(text), {{"unavailable", false}});
  };
  const auto internal = [&](std::string text) {
    return failure(ErrorKind::internal, std::move(text));
  };
  const auto bad_input = [&](std::string text) {
    return failure(ErrorKind::bad_input, std::move(text));
  };

  const ManifestSource source = resolve_component_manifest(request, catalogued);
  // Refused before the lock and before the first state write, so a request like this leaves the
  // component's recorded state as it was.
  if (contains_nul(source.location)) {
    return bad_input("invalid manifest location: it holds a NUL byte");
  }

  // One run per component: the lock is held until this function returns.
  auto lock = InstallLock::try_take(root, id);
  if (!lock) return internal("create component dir failed: " + lock.error());
  // Two layers of result: an error means that taking the lock failed, an empty value that another
  // run holds it. The second case answers through `fail` directly, since the state file belongs to
  // the run in progress.
  if (!*lock) {
    return fail(ErrorKind::conflict, "组件正在安装中，请等待当前安装结束。",
                {{"component", component_view_to_json(component_status(root, catalogued))}});
  }

  const auto previous = read_install_state(state_file);
  // Only these two statuses let the temporary folder survive. Any other, including a "running"
  // left by a process that died, makes this run start from an empty folder.
  const bool resume = previous && (previous->status == "paused" || previous->status == "error");
  if (auto made = create_folder(component_dir); !made) {
    return internal("create component dir failed: " + made.error());
  }
  // The number of files is not known yet, so the state says 0 of 1. The control file is removed
  // right after this, so that a pause or cancel meant for an earlier run does not stop this one.
  if (auto written = write_state(install_state_running(id, "reading_manifest", 0, 1)); !written) {
    return internal(written.error());
  }
  ::unlink(control_file.c_str());

  auto loaded = obtain_manifest(source, options);
  if (!loaded) {
    (void)write_state(install_state_failed(id, "reading_manifest", 0, 1, loaded.error()));
    return internal(std::move(loaded).error());
  }
  ComponentManifest& manifest = loaded->manifest;
  // Id, runtime and version must all equal the catalogue's. Since these checks come before the
  // temporary folder is cleared or filled, a manifest that does not fit costs none of the files
  // gathered earlier.
  if (manifest.id != catalogued.id) {
    return bad_input(
        fmt::format("manifest id mismatch: expected {}, got {}", catalogued.id, manifest.id));
  }
  if (manifest.runtime != catalogued.runtime) {
    return bad_input(
        fmt::format("runtime mismatch: expected {}, got {}", catalogued.runtime, manifest.runtime));
  }
  if (manifest.version != catalogued.version) {
    return bad_input(
        fmt::format("version mismatch: expected {}, got {}", catalogued.version, manifest.version));
  }
  auto plans = plan_files(*loaded);
  if (!plans) return bad_input(std::move(plans).error());

  std::error_code probe;
  // Skipped on a resume, where the loop below examines each file that is already there. The status
  // is taken without following links, so a dangling link at this path is removed too.
  if (!resume && fs::exists(fs::symlink_status(temp_dir, probe))) {
    if (auto removed = remove_folder(temp_dir); !removed) {
      return internal("remove stale temp component dir failed: " + removed.error());
    }
  }
  if (auto made = create_folder(temp_dir); !made) {
    return internal("create temp component dir failed: " + made.error());
  }

  // At least 1, so a manifest without files still reports a non-zero total.
  const std::uint64_t total = std::max<std::uint64_t>(1, manifest.files.size());
  std::uint64_t bytes_total = 0;
  for (const auto& entry : manifest.files) {
    // An entry without a size adds nothing here, though its real length is added to bytes_done
    // later. A copied 500-byte file with no stated size therefore counts 500 as done and 0 in the
    // total, so done can exceed total.
    bytes_total = saturating_add(bytes_total, entry.size_bytes.value_or(0));
  }
  // Holds finished files only. The bytes of a file still under way are passed to state_for
  // separately.
  std::uint64_t bytes_done = 0;

  const auto state_for = [&](InstallState s, std::uint64_t done_bytes, std::uint64_t file_done,
                             std::uint64_t file_total) {
    s.bytes_done = done_bytes;
    s.bytes_total = bytes_total;
    s.current_file_bytes_done = file_done;
    s.current_file_bytes_total = file_total;
    return s;
  };
  const auto stopped = [&](InstallEnd end) -> std::expected<InstallResult, Error> {
    return InstallResult{end, component_status(root, catalogued)};
  };

  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ComponentFile& entry = manifest.files[i];
    const FilePlan& plan = (*plans)[i];
    // Built from the checked path, not from the manifest's raw text, so the file lands below the
    // temporary folder.
    const fs::path destination = temp_dir / plan.relative;
    if (auto made = create_folder(destination.parent_path()); !made) {
      return internal("create model subdir failed: " + made.error());
    }
    const std::uint64_t size_total = entry.size_bytes.value_or(0);

    // A file an earlier run completed is kept when it still proves itself:
    // its size, and its digest when the manifest gives one.
    if (regular_file_at(destination)) {
      const std::uint64_t size = file_size_or_zero(destination);
      if (!entry.size_bytes || size == *entry.size_bytes) {
        // With no digest the size alone decides, and with neither of them any regular file at this
        // path is kept. A digest that cannot be read or does not match falls through to the
        // removal below, and the file is fetched again.
        if (!entry.sha256) {
          bytes_done = saturating_add(bytes_done, size);
          continue;
        }
        auto digest = sha256_file_hex(destination);
        if (digest && equal_ignoring_ascii_case(digest->sha256, *entry.sha256)) {
          bytes_done = saturating_add(bytes_done, size);
          continue;
        }
      }
      ::unlink(destination.c_str());
    }

    // Here i is the number of files already finished: for the third of five the state says 2 of 5,
    // names the third as current and starts its own byte count at 0.
    if (auto written = write_state(
            state_for(install_state_running(id, plan.text, i, total), bytes_done, 0, size_total));
        !written) {
      return internal(written.error());
    }

    TransferProgress progress{.state_file = state_file,
                              .control_file = control_file,
                              .id = id,
                              .current = plan.text,
                              .done = i,
                              .total = total,
                              .bytes_done = bytes_done,
                              .bytes_total = bytes_total,
                              .size_bytes = entry.size_bytes};
    // Starts out as the error for an entry without a source, so the `none` case needs no code of
    // its own and ends in the common failure branch below.
    std::expected<FileTransferOutcome, std::string> outcome =
        std::unexpected(fmt::format("component file {} has no url", entry.path));
    switch (plan.from) {
      case FilePlan::From::download:
        outcome = download_component_file(plan.url, destination, progress, options.timings,
                                          options.ca_file);
        break;
      case FilePlan::From::copy:
        outcome = copy_component_file(plan.source, destination, progress, options.timings);
        break;
      case FilePlan::From::none:
        break;
    }
    if (!outcome) {
      // What the failed transfer left behind is shown as progress: with 1000 bytes finished and a
      // 300-byte part, the state says 1300 done and 300 for the current file.
      const std::uint64_t part = file_size_or_zero(part_file_path(destination));
      (void)write_state(state_for(install_state_failed(id, plan.text, i, total, outcome.error()),
                                  saturating_add(bytes_done, part), part, size_total));
      return internal(std::move(outcome).error());
    }
    // The temporary folder is left in place, so that a later run can pick up from the files it
    // holds.
    if (outcome->end == TransferEnd::paused) {
      if (auto written = write_state(
              state_for(install_state_paused(id, plan.text, i, total), bytes_done, 0, 0));
          !written) {
        return internal(written.error());
      }
      return stopped(InstallEnd::paused);
    }
    // The state is written before the folder goes. A removal that fails is ignored, because a run
    // that does not resume clears the folder itself.
    if (outcome->end == TransferEnd::cancelled) {
      if (auto written = write_state(
              state_for(install_state_cancelled(id, plan.text, i, total), bytes_done, 0, 0));
          !written) {
        return internal(written.error());
      }
      (void)remove_folder(temp_dir);
      return stopped(InstallEnd::cancelled);
    }
    bytes_done = saturating_add(bytes_done, outcome->bytes);

    // One read of the finished file gives its length and its digest. A file
    // that fails goes, so that no later run takes it for a finished one.
    auto digest = sha256_file_hex(destination);
    if (!digest) return internal("read downloaded component file failed: " + digest.error());
    // Records the length actually read, which for a size mismatch differs from the expected one.
    // bytes_done already includes the refused file at this point.
    const auto refuse = [&](std::string message) -> std::expected<InstallResult, Error> {
      ::unlink(destination.c_str());
      (void)write_state(state_for(install_state_failed(id, plan.text, i, total, message),
                                  bytes_done, digest->size, size_total));
      return bad_input(std::move(message));
    };
    if (entry.size_bytes && digest->size != *entry.size_bytes) {
      return refuse(fmt::format("size mismatch for {}: expected {}, got {}", entry.path,
                                *entry.size_bytes, digest->size));
    }
    if (entry.sha256 && !equal_ignoring_ascii_case(digest->sha256, *entry.sha256)) {
      return refuse(fmt::format("sha256 mismatch for {}: expected {}, got {}", entry.path,
                                *entry.sha256, digest->sha256));
    }
  }

  manifest.installed_at = unix_time_stamp();
  // Every file that names a digest matched it, and every downloaded file had
  // to name one; a file copied from this machine without a digest is the
  // user's own copy and is trusted as it is.
  manifest.checksum_status = "verified";
  // Written into the temporary folder, so the manifest becomes visible together with the files it
  // describes.
  if (auto written = write_component_manifest(temp_dir / "component.json", manifest); !written) {
    return internal(written.error());
  }
  // A usable component is never replaced by one that is not (model files
  // the new manifest lacks, say): the old one stays, and the run fails.
  if (const std::string now = component_folder_status(component_dir, catalogued);
      now == "installed") {
    // On this refusal the gathered files stay in the temporary folder and the state becomes
    // "error", so the next run examines them again instead of starting over.
    if (const std::string next = component_folder_status(temp_dir, catalogued);
        next != "installed") {
      return bad_input(fmt::format("新的组件 {} 不可用（{}），已保留当前可用的版本。", id, next));
    }
  }

  // An empty function object means that no replacement was given, and swap_in_folder is used.
  const auto activate = options.activate ? options.activate : swap_in_folder;
  if (auto swapped = activate(temp_dir, component_dir); !swapped) {
    return internal("activate component failed: " + swapped.error());
  }
  (void)remove_folder(temp_dir);  // the old component, when there was one

  // The state file used so far left with the old folder. state_file now points into the new one,
  // so this write is what gives the activated component its state.
  InstallState done = install_state_done(id, total);
  done.bytes_done = bytes_done;
  done.bytes_total = bytes_total;
  if (auto written = write_state(done); !written) {
    return internal(written.error());
  }
  return InstallResult{InstallEnd::done, component_status(root, catalogued)};
}

}  // namespace vorpix
