#pragma once
// The JPEG thumbnails the culling pages show, kept in a cache beside each
// photo: <photo's folder>/_quorvel/thumbs/<16 hex digits>.jpg, one file per
// photo path text and width. A cache file is answered only while the photo
// is the file it was made from (same size, same modification time to the
// nanosecond); otherwise it is made again.
//
//   auto jpeg = vorpix::thumbnail_jpeg(photo, path_text, 1600);
//   if (!jpeg) ...;  // the photo could not be decoded or encoded
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/memory_budget.h"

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

/// Why no thumbnail was made.
struct ThumbnailFailure {
  /// The decoder's, the encoder's or the memory budget's text.
  std::string text;
  /// The photo only waited for memory past its caller's deadline (or
  /// cancel): asked again later, it may well be made.
  bool busy = false;
};

/// The thumbnail of the photo at \p photo (requested as \p path_text): from
/// the cache when the cache file was made from the photo file that is there
/// now, else admitted into \p budget (when one is given) by what the photo
/// declares, decoded upright into \p width, encoded at quality 75 and
/// written to the cache (a cache that cannot be written is passed over;
/// nothing is written when the photo's size and time cannot be read or
/// change while it is decoded). The JPEG carries a comment naming its
/// source's size and time, and the cache file holds exactly the bytes
/// answered. A cache hit takes nothing from the budget. Fails with the
/// decoder's or encoder's text, or the budget's refusal (busy when it was
/// only the wait that ended).
std::expected<std::string, ThumbnailFailure> thumbnail_jpeg(const std::filesystem::path& photo,
                                                            std::string_view path_text,
                                                            std::uint32_t width,
                                                            MemoryBudget* budget = nullptr,
                                                            const DecodeControl& control = {});

}  // namespace vorpix
