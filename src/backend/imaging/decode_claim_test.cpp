#include "backend/imaging/decode_claim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using namespace imaging_fixtures;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kSide = 13000;
constexpr std::uint64_t kRaster = kSide * kSide * 3;  // 507 MB: under the decode limit

std::string be16(std::uint32_t v) {
  return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
std::string be32(std::uint32_t v) {
  return be16(v >> 16) + be16(v & 0xFFFF);
}
std::string le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string le32(std::uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// A PNG of an IHDR and an IEND only (the CRCs are not what a decoder
// checks before it sizes the picture).
std::string png_header(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x02\0\0\0", 5) + be32(0) + be32(0) + "IEND" + be32(0);
}

// A JPEG of a frame header and a scan header: SOF \p sof, three components
// sampled \p luma (the two chroma ones 1x1), a first scan of \p scan
// components, no data.
std::string jpeg_header(std::uint8_t sof, std::uint8_t luma, unsigned scan) {
  std::string s("\xFF\xD8", 2);
  s += std::string("\xFF", 1) + static_cast<char>(sof) + be16(17) + '\x08' + be16(kSide) +
       be16(kSide) + '\x03';
  s += std::string("\x01", 1) + static_cast<char>(luma) + '\0';
  s += std::string("\x02\x11\x01\x03\x11\x01", 6);
  s += std::string("\xFF\xDA", 2) + be16(6 + 2 * scan) + static_cast<char>(scan);
  for (unsigned c = 0; c < scan; ++c) s += std::string(1, static_cast<char>(c + 1)) + '\0';
  s += std::string("\x00\x3F\x00\xFF\xD9", 5);
  return s;
}

std::string bmp_header(std::uint32_t w, std::uint32_t h) {
  return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(w) + le32(h) + le16(1) + le16(24) +
         le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0);
}

std::string webp_lossless_header(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t bits = (w - 1) | ((h - 1) << 14);
  return "RIFF" + le32(4 + 8 + 16) + "WEBP" + "VP8L" + le32(16) + '\x2F' + le32(bits) +
         std::string(11, '\0');
}

TEST(DecodeClaim, AFewHundredBytesThatDeclareAHugePictureAreClaimedAtItsSize) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;       // empty: made by a fixture script
    std::uint64_t at_least;  // the decode's peak, its raster included
  };
  // libjpeg keeps every coefficient of a progressive frame, or of one
  // whose first scan holds some of its components: 2 bytes each, 64 a
  // block, each component of 1625 x 1625 blocks here.
  const std::uint64_t coefficients = 3 * 1625 * 1625 * 128;
  const std::vector<Case> cases = {
      {"PNG IHDR", "a.png", png_header(kSide, kSide), kRaster},
      {"baseline JPEG SOF0", "b.jpg", jpeg_header(0xC0, 0x22, 3), kRaster},
      {"progressive JPEG SOF2", "c.jpeg", jpeg_header(0xC2, 0x11, 3), kRaster + coefficients},
      {"sequential JPEG read scan by scan", "d.jpg", jpeg_header(0xC0, 0x11, 1),
       kRaster + coefficients},
      {"BMP header: OpenCV's raster and our copy", "e.bmp", bmp_header(kSide, kSide), 2 * kRaster},
      {"lossless WebP: libwebp's ARGB besides", "f.webp", webp_lossless_header(kSide, kSide),
       2 * kRaster + kSide * kSide * 4},
      {"TIFF directory", "g.tif", grey_tiff(kSide, kSide, 0), kRaster},
      {"DNG sizes as LibRaw reads them", "h.dng", "", kRaster},
  };
  const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.file;
    if (c.bytes.empty()) {
      ASSERT_EQ(
          testing::run_program({python, fixture_script("make_ramp_dng.py").string(), path.string(),
                                std::to_string(kSide), std::to_string(kSide), "--header-only"}),
          0);
    } else {
      write_bytes(path, c.bytes);
    }
    ASSERT_LT(fs::file_size(path), 1024u);
    const DecodeClaim claim = decode_memory_claim(path, DecodeUse::display_full);
    EXPECT_EQ(claim.width, kSide);
    EXPECT_EQ(claim.height, kSide);
    EXPECT_EQ(claim.raster, kRaster);
    EXPECT_GE(claim.bytes, c.at_least);
    // Fitted into a thumbnail, the full-size raster is still decoded first.
    EXPECT_GE(decode_memory_claim(path, DecodeUse::display_fitted, 240).bytes, c.at_least);
  }
}

TEST(DecodeClaim, APictureItsDecoderRefusesUnreadIsClaimedAtWhatItsDecoderReads) {
  TempDir dir;
  // 20000 x 20000 passes the 512 MiB decoding limit: refused at its header.
  write_bytes(dir / "huge.png", png_header(20000, 20000));
  write_bytes(dir / "not_a.png", "plain text");
  for (const char* name : {"huge.png", "not_a.png", "missing.png", "unknown.xyz"}) {
    SCOPED_TRACE(name);
    for (const DecodeUse use : {DecodeUse::fitted, DecodeUse::full_and_fitted,
                                DecodeUse::display_fitted, DecodeUse::display_full}) {
      const DecodeClaim claim = decode_memory_claim(dir / name, use, 2048);
      EXPECT_EQ(claim.bytes, kLeastDecodeClaim);
      EXPECT_EQ(claim.raster, 0u);
    }
  }
}

TEST(DecodeClaim, AFileReadWholeCountsItsSize) {
  TempDir dir;
  // A sparse 100 GiB file named like a photo: read whole by its decoder.
  const fs::path sparse = dir / "sparse.jpg";
  write_bytes(sparse, "");
  fs::resize_file(sparse, std::uint64_t{100} << 30);
  const DecodeClaim claim = decode_memory_claim(sparse, DecodeUse::display_fitted, 240);
  EXPECT_GE(claim.bytes, std::uint64_t{100} << 30);
  MemoryBudget budget({256 * MiB, 512 * MiB});
  const auto refused = admit_decode(&budget, sparse, DecodeUse::display_fitted, 240);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().why, AdmissionRefusal::too_large);
  EXPECT_EQ(refused.error().text, "内存不足: 解码这张图片需要 102400 MiB，超过可用的 512 MiB");
}

TEST(DecodeClaim, TheUseDecidesWhatIsHeldBesideTheDecode) {
  TempDir dir;
  const fs::path path = dir / "a.png";
  write_bytes(path, png_header(kSide, kSide));
  const auto bytes = [&](DecodeUse use, std::uint32_t side) {
    return decode_memory_claim(path, use, side).bytes;
  };
  // A small thumbnail holds little beside the raster; the full-size uses
  // hold an upright copy of a turned photo beside it.
  EXPECT_LT(bytes(DecodeUse::display_fitted, 240), kRaster + 32 * MiB);
  EXPECT_GE(bytes(DecodeUse::display_full, 0), 2 * kRaster);
  EXPECT_GE(bytes(DecodeUse::full_and_fitted, 2048), 2 * kRaster);
  EXPECT_GT(bytes(DecodeUse::fitted, 2048), bytes(DecodeUse::display_fitted, 240));
  // A thumbnail asked larger than the photo is the raster itself (its
  // upright copy and its JPEG beside it), not a resampling pass of the
  // asked size (100000 x 13000 x 3 bytes).
  EXPECT_LT(bytes(DecodeUse::display_fitted, 100000), 4 * kRaster);
}

}  // namespace
}  // namespace vorpix
