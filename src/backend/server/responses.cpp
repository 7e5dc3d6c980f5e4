// The shapes every answer of the API takes.
#include "backend/server/responses.h"

#include <httplib.h>
#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "json/json_write.h"

namespace vorpix {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// A header value may hold a tab and any byte from 32 up, except DEL.
bool is_valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// A header name is a non-empty run of token characters.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void set_body(httplib::Response& res, std::uint16_t status, std::string body,
              std::string_view content_type) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", std::string(content_type));
}

// Decodes one UTF-8 sequence at \p i; answers its length, or 0 when the
// bytes there do not start a well-formed sequence. \p cp receives the code point.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Length of the longest prefix of an invalid sequence at \p i that could
// start a valid one (at least 1): each such maximal prefix becomes one U+FFFD.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lower-cases by the C library's Unicode tables (C.UTF-8 locale), so the
// result does not depend on the process's own locale.
std::string unicode_lower(std::string_view text) {
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return {};
    if (cp < 0x80) {
      cp = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    } else if (utf8_locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    }
    append_utf8(out, cp);
    i += len;
  }
  return out;
}

}  // namespace

void json_error(httplib::Response& res, std::uint16_t status, std::string_view message) {
  std::string body = "{\"error\":" + quote_json_string(message) + "}";
  set_body(res, status, std::move(body), kJsonType);
}

void json_reply(httplib::Response& res, const nlohmann::json& body, std::uint16_t status) {
  set_body(res, status, dump_json(body), kJsonType);
}

void json_reply(httplib::Response& res, const nlohmann::ordered_json& body, std::uint16_t status) {
  set_body(res, status, dump_json(body), kJsonType);
}

void json_reply(httplib::Response& res, nlohmann::json::initializer_list_t body,
                std::uint16_t status) {
  set_body(res, status, dump_json(nlohmann::json(body)), kJsonType);
}

void json_text_reply(httplib::Response& res, std::string json_text, std::uint16_t status) {
  set_body(res, status, std::move(json_text), kJsonType);
}

void text_reply(httplib::Response& res, std::string text, std::uint16_t status) {
  set_body(res, status, std::move(text), kTextType);
}

void empty_reply(httplib::Response& res, std::uint16_t status) {
  res.status = status;
  res.body.clear();
  res.headers.erase("Content-Type");
}

void no_cache_response(httplib::Response& res, std::string body, std::string_view content_type,
                       const std::optional<ExtraHeader>& extra) {
  res.status = 200;
  res.body = std::move(body);
  res.set_header("Content-Type",
                 std::string(is_valid_header_value(content_type) ? content_type : kOctetStream));
  res.set_header("Cache-Control", std::string(kNoCacheValue));
  if (extra && is_valid_header_name(extra->first) && is_valid_header_value(extra->second)) {
    res.set_header(extra->first, extra->second);
  }
}

void serve_file(httplib::Response& res, const std::filesystem::path& path,
                std::optional<std::string_view> content_type) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return empty_reply(res, 404);
  std::ifstream in(path, std::ios::binary);
  if (!in) return empty_reply(res, 404);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return empty_reply(res, 404);
  const std::string ext = lowercase_extension(path);
  no_cache_response(res, std::move(bytes).str(),
                    content_type ? *content_type : content_type_for_extension(ext));
}

std::string_view unreadable_image_svg() {
  return "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 480 360'>"
         "<rect width='100%' height='100%' fill='#efeadd'/>"
         "<text x='50%' y='52%' text-anchor='middle' font-family='sans-serif' "
         "font-size='22' fill='#6b6256'>无法读取</text></svg>";
}

void unreadable_image_placeholder(httplib::Response& res) {
  no_cache_response(res, std::string(unreadable_image_svg()), "image/svg+xml",
                    ExtraHeader{"X-Image-Status", "failed"});
}

std::string_view content_type_for_extension(std::string_view ext) {
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return kOctetStream;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  std::string_view text = path.native();
  // The last component: trailing separators and "." components add nothing.
  while (true) {
    while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    if (text == "." || text.ends_with("/.")) {
      text.remove_suffix(text == "." ? 1 : 2);
      continue;
    }
    break;
  }
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return "." + unicode_lower(ext);
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               std::string_view relative) {
  for (const unsigned char c : relative) {
    // A backslash is a separator where these paths come from; control bytes
    // have no business in a file name asked for over HTTP.
    if (c < 32 || c == 127 || c == '\\') return std::nullopt;
  }
  if (relative.starts_with('/')) return std::nullopt;
  std::filesystem::path out = root;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    const auto next = relative.find('/', pos);
    const std::string_view part =
        relative.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? relative.size() + 1 : next + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;  // a leading "." is refused, an inner one dropped
      continue;
    }
    first = false;
    if (part == "..") return std::nullopt;
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (part.size() >= 2 && is_letter(part[0]) && part[1] == ':') return std::nullopt;
    out /= std::string(part);
  }
  return out;
}

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, i, cp);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run(bytes, i);
    }
  }
  return out;
}

}  // namespace vorpix
