// The app-update check over the backend's HTTP client.
#include "backend/server/app_update.h"

#include <cstdlib>

#include "backend/platform/http_client.h"
#include "backend/server/backend_names.h"
#include "backend/server/responses.h"
#include "json/json_read.h"
#include "text/utf8.h"

namespace vorpix {

namespace {

constexpr std::chrono::milliseconds kTimeout{4000};
// A manifest is a few hundred bytes; anything past this is not one.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

bool is_http_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

std::expected<AppUpdateManifest, std::string> read_manifest(const JsonValue& value) {
  // The order of the names is also the order of the strings when the manifest is an array, so a
  // new field belongs at the end. The 2 is the number of leading fields that must be present.
  JsonRecord rec(value, "AppUpdateManifest", {"version", "url", "notes", "published_at"}, 2);
  AppUpdateManifest m;
  m.version = rec.required("version", read_json_string);
  m.url = rec.required("url", read_json_string);
  m.notes = rec.defaulted("notes", read_json_string, std::string{});
  m.published_at = rec.defaulted("published_at", read_json_string, std::string{});
  return rec.finish(std::move(m));
}

}  // namespace

// Carries the same keys as a successful answer plus `error`, so a client can read both alike. The
// version and link are null, and update_available is false, so a failed check never announces an
// update.
nlohmann::json app_update_failure(std::string error) {
  return nlohmann::json{{"current_version", kAppVersion},
                        {"error", std::move(error)},
                        {"latest_version", nullptr},
                        {"notes", ""},
                        {"published_at", ""},
                        {"update_available", false},
                        {"url", nullptr}};
}

std::expected<AppUpdateManifest, std::string> parse_app_update_manifest(std::string_view text) {
  return read_json_text(text, read_manifest);
}

// Anything that is not a digit only separates numbers: "1.10.2" gives 1, 10, 2 and "1.0-beta2"
// gives 1, 0, 2.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(version[i] - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently. The loop still
      // consumes the remaining digits; stopping early would make them look like another number.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    out.push_back(overflow ? 0 : value);
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view first, std::string_view second) {
  const auto normalise = [](std::string_view v) {
    v = trim_unicode(v);
    while (v.starts_with('v')) v.remove_prefix(1);
    return v;
  };
  const std::string_view a = normalise(first);
  const std::string_view b = normalise(second);
  if (a == b) return std::strong_ordering::equal;
  const auto na = version_numbers(a);
  const auto nb = version_numbers(b);
  // Numbers decide, not text: 1.10 is newer than 1.9, and 1.2 equals 1.2.0. Suffix letters are
  // ignored but their digits count, so "2.0-beta1" ranks above "2.0".
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    const std::uint64_t x = i < na.size() ? na[i] : 0;
    const std::uint64_t y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::string app_update_manifest_url() {
  // A value that is not valid UTF-8 is ignored in favour of the built-in address.
  if (const char* env = std::getenv("VORPIX_APP_UPDATE_URL");
      env != nullptr && is_valid_utf8(env)) {
    return env;
  }
  return "https://" + std::string(kUpdateServerHost) + std::string(kAppUpdateManifestPath);
}

// Reports each failure under its own message, and the order of the tests matters: a client that
// could not be set up, no answer head, an error status, a body that could not be read, then a bad
// manifest.
nlohmann::json check_app_update(const std::string& url) {
  HttpRequest request{.url = url};
  request.total_timeout = kTimeout;
  request.follow_redirects = true;
  request.max_body_bytes = kMaxManifestBytes;
  auto answer = http_fetch(request);
  // An error status fails the check whatever happened to its body; until the
  // final answer's head is there, a failure is one of sending.
  const HttpHead* head =
      answer ? &*answer : (answer.error().head ? &*answer.error().head : nullptr);
  if (!answer && answer.error().kind == HttpErrorKind::setup) {
    return app_update_failure("创建软件更新检查客户端失败：" + answer.error().text);
  }
  if (head == nullptr) return app_update_failure("检查软件更新失败：" + answer.error().text);
  if (head->status >= 400 && head->status <= 599) {
    return app_update_failure("检查软件更新失败：HTTP status " + std::to_string(head->status) +
                              " for url (" + url + ")");
  }
  // Here the head arrived with an acceptable status but the body did not, for example because it
  // passed the size limit.
  if (!answer) return app_update_failure("读取软件更新清单失败：" + answer.error().text);

  // Invalid bytes are replaced instead of failing the check; leading byte order marks are then
  // skipped, since the JSON text must start after them.
  std::string text = utf8_lossy(answer->body);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto manifest = parse_app_update_manifest(rest);
  if (!manifest) return app_update_failure("解析软件更新清单失败：" + manifest.error());
  // Both fields can be present and still be useless, such as a version of blanks. The trimming
  // serves this test only; the answer carries the version as it was written.
  if (trim_unicode(manifest->version).empty() || !is_http_url(manifest->url)) {
    return app_update_failure("软件更新清单缺少 version 或 url");
  }
  // Strictly greater, so an equal or older published version offers no update.
  const bool newer =
      compare_versions(manifest->version, kAppVersion) == std::strong_ordering::greater;
  return nlohmann::json{{"current_version", kAppVersion}, {"latest_version", manifest->version},
                        {"notes", manifest->notes},       {"published_at", manifest->published_at},
                        {"update_available", newer},      {"url", manifest->url}};
}

}  // namespace vorpix
