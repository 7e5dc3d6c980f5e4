#pragma once
// How much memory decoding a photo will take, from what its file declares:
// the header the decoder itself reads first (a JPEG's frame header, a PNG's
// IHDR, a BMP's or WebP's header, a TIFF's directory, the sizes LibRaw reads
// when it opens a RAW file, the claim of the check in front of libheif),
// never the file's size alone. A small file can declare a huge picture: a
// flat 13300 x 13300 PNG of half a megabyte decodes to 530 MB.
//
//   const DecodeClaim claim = decode_memory_claim(path, DecodeUse::fitted, 2048);
//   VORPIX_ASSIGN_OR_RETURN(auto hold, budget.admit(claim.bytes, control), _.text);
//   auto photo = decode_upright(path, 2048, control);
//
// admit_decode() does both. The claim counts what the decode holds at its
// peak (the file's bytes where the decoder reads the file whole, the
// decoder's own buffers, the raster) and what its caller holds beside it
// (the upright copy, the fitted copy, the work done on that), as measured on
// each decoder. A file whose header cannot be read, or whose picture the
// decoder refuses as too large before it allocates it, is claimed at what
// its decoder holds until it fails.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/memory_budget.h"

namespace vorpix {

/// What the photo is decoded for: what its caller keeps beside the decode.
enum class DecodeUse {
  /// decode_upright(path, side), and the measures, hashes or features
  /// taken from the fitted copy (the fast analysis, the pair verification).
  fitted,
  /// decode_upright_full(path, side): the upright photo at full size, the
  /// fitted copy and the expert models' working image made from them.
  full_and_fitted,
  /// decode_display_image(path, true, side) and a JPEG of it (a thumbnail,
  /// the frame preview's photo).
  display_fitted,
  /// decode_display_image(path, false, 0): the upright photo at full size
  /// (the AI review's, the frame export's).
  display_full,
};

struct DecodeClaim {
  /// What the decode and its caller's work on it hold at most at once.
  std::uint64_t bytes = 0;
  /// The decoded RGB raster's bytes (for a HEIF file, the most its claim
  /// leaves room for); 0 when the decoder will refuse the picture.
  std::uint64_t raster = 0;
  /// The stored picture's size as its header declares it; 0 when the file
  /// declares none that we read (a HEIF file: its claim alone).
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

/// The claim of decoding \p path for \p use, fitted into \p side where the
/// use fits the photo. Never fails: a file that cannot be opened or whose
/// header cannot be read is claimed at the least any decode holds (its
/// decoder then fails with its own text).
DecodeClaim decode_memory_claim(const std::filesystem::path& path, DecodeUse use,
                                std::uint32_t side = 0);

/// The least a decode is claimed at: the decoder's own state and the small
/// buffers around it.
inline constexpr std::uint64_t kLeastDecodeClaim = std::uint64_t{16} << 20;

/// decode_memory_claim() admitted into \p budget with \p control: the hold,
/// or the budget's refusal; without a budget, a hold of nothing.
std::expected<MemoryBudget::Hold, Refused> admit_decode(MemoryBudget* budget,
                                                        const std::filesystem::path& path,
                                                        DecodeUse use, std::uint32_t side,
                                                        const DecodeControl& control = {});

}  // namespace vorpix
