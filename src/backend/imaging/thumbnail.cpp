#include "backend/imaging/thumbnail.h"

#include <array>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "backend/imaging/display_decode.h"
#include "backend/imaging/jpeg_encode.h"
#include "backend/platform/file_safety.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

constexpr std::string_view kCacheSalt = "thumb-cache-v3-raw-display-wic-first";

std::optional<std::string> read_cache(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Writes the cache file so that no reader ever sees a part of it: the bytes
// go to a name of their own (durably, through the platform's atomic writer)
// and are then renamed over the cache file. Two requests for the same
// thumbnail each write their own file; the later rename wins, whole.
void write_cache(const std::filesystem::path& path, std::string_view jpeg) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  std::random_device rd;
  const std::filesystem::path staged =
      path.parent_path() /
      fmt::format(".{}.{:08x}{:08x}.part", path.filename().string(), rd(), rd());
  if (!write_file_atomic(staged, jpeg, 0644)) return;
  std::filesystem::rename(staged, path, ec);
  if (ec) std::filesystem::remove(staged, ec);
}

}  // namespace

std::uint32_t parse_thumbnail_width(std::optional<std::string_view> text) {
  if (!text) return kDefaultThumbnailWidth;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultThumbnailWidth;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return kDefaultThumbnailWidth;
  return value;
}

std::filesystem::path thumbnail_cache_path(const std::filesystem::path& folder,
                                           std::string_view path_text, std::uint32_t width) {
  const std::array<unsigned char, 4> w = {static_cast<unsigned char>(width & 0xFF),
                                          static_cast<unsigned char>((width >> 8) & 0xFF),
                                          static_cast<unsigned char>((width >> 16) & 0xFF),
                                          static_cast<unsigned char>((width >> 24) & 0xFF)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kCacheSalt.data(), kCacheSalt.size());
  EVP_DigestUpdate(ctx, path_text.data(), path_text.size());
  EVP_DigestUpdate(ctx, w.data(), w.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  std::string name;
  for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", digest[static_cast<std::size_t>(i)]);
  return folder / "_quorvel" / "thumbs" / (name + ".jpg");
}

std::expected<std::string, std::string> thumbnail_jpeg(const std::filesystem::path& photo,
                                                       std::string_view path_text,
                                                       std::uint32_t width) {
  std::error_code ec;
  const auto photo_mtime = std::filesystem::last_write_time(photo, ec);
  const bool mtime_known = !ec;
  std::optional<std::filesystem::path> cache;
  if (photo.has_parent_path()) cache = thumbnail_cache_path(photo.parent_path(), path_text, width);

  if (cache && mtime_known) {
    std::error_code cec;
    const auto cache_mtime = std::filesystem::last_write_time(*cache, cec);
    if (!cec && cache_mtime >= photo_mtime) {
      if (auto bytes = read_cache(*cache)) return std::move(*bytes);
    }
  }

  VORPIX_ASSIGN_OR_RETURN(const DecodedImage image, decode_display_image(photo, true, width));
  VORPIX_ASSIGN_OR_RETURN(std::string jpeg, encode_jpeg(image, 75));
  if (cache) write_cache(*cache, jpeg);
  return jpeg;
}

}  // namespace vorpix
