#pragma once
// The JPEG thumbnails the culling pages show, kept in a cache beside each
// photo: <photo's folder>/_quorvel/thumbs/<16 hex digits>.jpg, one file per
// photo path text and width. A cache file older than its photo is rebuilt.
//
//   auto jpeg = vorpix::thumbnail_jpeg(photo, path_text, 1600);
//   if (!jpeg) ...;  // the photo could not be decoded or encoded
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorpix {

/// Default largest side of a thumbnail.
inline constexpr std::uint32_t kDefaultThumbnailWidth = 1600;

/// The width a request asks for: an optional "+" then decimal digits that fit
/// 32 bits; anything else (missing, empty, a sign "-", spaces, overflow) is
/// the default 1600.
std::uint32_t parse_thumbnail_width(std::optional<std::string_view> text);

/// folder/_quorvel/thumbs/N, N the first 16 hex digits of SHA-256 over
/// "thumb-cache-v3-raw-display-wic-first", the path text as received and the
/// width as 4 little-endian bytes, then ".jpg".
std::filesystem::path thumbnail_cache_path(const std::filesystem::path& folder,
                                           std::string_view path_text, std::uint32_t width);

/// The thumbnail of the photo at \p photo (requested as \p path_text): from
/// the cache when it is at least as new as the photo, else decoded upright
/// into \p width, encoded at quality 75 and written to the cache (a cache that
/// cannot be written is passed over). Fails with the decoder's or encoder's
/// text.
std::expected<std::string, std::string> thumbnail_jpeg(const std::filesystem::path& photo,
                                                       std::string_view path_text,
                                                       std::uint32_t width);

}  // namespace vorpix
