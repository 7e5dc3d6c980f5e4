// The app-update check over libcurl.
#include "backend/server/app_update.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "backend/server/backend_names.h"
#include "backend/server/responses.h"
#include "json/json_read.h"
#include "text/utf8.h"

namespace vorpix {

namespace {

constexpr long kTimeoutMs = 4000;

bool is_http_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

std::expected<AppUpdateManifest, std::string> read_manifest(const JsonValue& value) {
  JsonRecord rec(value, "AppUpdateManifest", {"version", "url", "notes", "published_at"}, 2);
  AppUpdateManifest m;
  m.version = rec.required("version", read_json_string);
  m.url = rec.required("url", read_json_string);
  m.notes = rec.defaulted("notes", read_json_string, std::string{});
  m.published_at = rec.defaulted("published_at", read_json_string, std::string{});
  return rec.finish(std::move(m));
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  std::string body;
  bool headers_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) exchange->headers_done = false;
  if (line == "\r\n" || line == "\n") exchange->headers_done = true;
  return size * count;
}

nlohmann::json failure(std::string error) {
  return nlohmann::json{{"current_version", kAppVersion},
                        {"error", std::move(error)},
                        {"latest_version", nullptr},
                        {"notes", ""},
                        {"published_at", ""},
                        {"update_available", false},
                        {"url", nullptr}};
}

std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text += std::string(" (") + detail + ")";
  return text;
}

}  // namespace

std::expected<AppUpdateManifest, std::string> parse_app_update_manifest(std::string_view text) {
  return read_json_text(text, read_manifest);
}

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
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    const std::uint64_t x = i < na.size() ? na[i] : 0;
    const std::uint64_t y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::string app_update_manifest_url() {
  if (const char* env = std::getenv("VORPIX_APP_UPDATE_URL");
      env != nullptr && is_valid_utf8(env)) {
    return env;
  }
  return "https://" + std::string(kUpdateServerHost) + std::string(kAppUpdateManifestPath);
}

nlohmann::json check_app_update(const std::string& url) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return failure("创建软件更新检查客户端失败：curl_easy_init failed");

  Exchange exchange;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // Sending fails until a whole response head has arrived; after that, a
  // failure belongs to reading the body, unless the status already failed.
  if (code != CURLE_OK && !exchange.headers_done) {
    return failure("检查软件更新失败：" + curl_text(code, detail));
  }
  if (status >= 400 && status <= 599) {
    return failure("检查软件更新失败：HTTP status " + std::to_string(status) + " for url (" + url +
                   ")");
  }
  if (code != CURLE_OK) return failure("读取软件更新清单失败：" + curl_text(code, detail));

  std::string text = utf8_lossy(exchange.body);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto manifest = parse_app_update_manifest(rest);
  if (!manifest) return failure("解析软件更新清单失败：" + manifest.error());
  if (trim_unicode(manifest->version).empty() || !is_http_url(manifest->url)) {
    return failure("软件更新清单缺少 version 或 url");
  }
  const bool newer =
      compare_versions(manifest->version, kAppVersion) == std::strong_ordering::greater;
  return nlohmann::json{{"current_version", kAppVersion}, {"latest_version", manifest->version},
                        {"notes", manifest->notes},       {"published_at", manifest->published_at},
                        {"update_available", newer},      {"url", manifest->url}};
}

}  // namespace vorpix
