// What the HEIF check claims for the decode of a photo beside what the decode
// holds: legal photos of hundreds of tiles and of deep samples decode, and
// their claim is what their decode holds (at least, and not far above);
// files the check lets through that a camera never writes hold no more than
// their claim either.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "backend/imaging/heif_items.h"
#include "backend/imaging/heif_worker/heif_here.h"
#include "backend/imaging/system_codec.h"
#include "support/heap_peak.h"
#include "support/heif_files.h"
#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

using namespace imaging_fixtures;
using testing::HeapPeak;

// What the decode of a file gave and held as the HEIF worker makes it (the
// check, then libheif in the process), found in a child of its own so that
// no earlier decode's pages are counted.
struct Decoded {
  bool ok = false;
  std::string error;
  std::uint64_t held = 0;
  std::uint32_t width = 0, height = 0;
  int centre[3] = {0, 0, 0};  ///< the middle pixel
};

// What the check in front of libheif claims for the decode of \p path.
std::expected<std::uint64_t, std::string> check_claim(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error().text);
  auto claim = imaging_internal::check_heif_claims(*file, "HEIC/HEIF");
  if (!claim) return std::unexpected(std::move(claim.error()));
  return claim->held_bytes;
}

std::expected<DecodedImage, std::string> decode_as_the_worker(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error().text);
  auto claim = imaging_internal::check_heif_claims(*file, "HEIC/HEIF");
  if (!claim) return std::unexpected(std::move(claim.error()));
  return imaging_internal::decode_heif_here(file->fd(), "HEIC/HEIF", claim->primary);
}

Decoded decode_in_child(const std::filesystem::path& path, const TempDir& out) {
  const std::filesystem::path answer = out / (path.filename().string() + ".txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    HeapPeak::start();
    auto image = decode_as_the_worker(path);
    const std::uint64_t held = HeapPeak::stop();
    std::ofstream to(answer);
    if (!image) {
      to << "error " << held << "\n" << image.error();
    } else {
      const std::size_t at = (std::size_t{image->height / 2} * image->width + image->width / 2) * 3;
      to << "ok " << held << " " << image->width << " " << image->height << " "
         << int{image->pixels[at]} << " " << int{image->pixels[at + 1]} << " "
         << int{image->pixels[at + 2]};
    }
    to.close();
    ::_exit(to ? 0 : 1);
  }
  int status = 0;
  Decoded d;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    d.error = "the decode ended abnormally";
    return d;
  }
  std::istringstream in(read_bytes(answer));
  std::string word;
  in >> word >> d.held;
  d.ok = word == "ok";
  if (d.ok) {
    in >> d.width >> d.height >> d.centre[0] >> d.centre[1] >> d.centre[2];
  } else {
    std::getline(in >> std::ws, d.error, '\0');
  }
  return d;
}

// What a decode may hold beside its claim in these measures: the resident
// set counts the pages of code and stacks the decode touches first.
constexpr std::uint64_t kMeasureSlack = std::uint64_t{8} << 20;

// The files of make_heif_files.py, made once for the tests below.
class HeifClaims : public HeifFilesTest {};

TEST_F(HeifClaims, LegalPhotosOfManyTilesAndDeepSamplesDecodeWithinTheirClaim) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    int colour[3];  ///< what make_heif_files.py filled its tiles with
  };
  // Grids of 588 tiles of 512 x 512 and of 768 of 256 x 256, 10-bit grids
  // of 100 MP and of 10752 x 10752, a phone's 48 MP 10-bit photo with its
  // Exif, XMP, thumbnail, depth image and gain map.
  const Case cases[] = {
      {"grid_151mp.heic", 14200, 10650, {120, 90, 60}},
      {"grid_48mp_256.heic", 8000, 6000, {60, 120, 90}},
      {"camera_100mp_10bit.heic", 11648, 8736, {90, 60, 120}},
      {"grid_10752_10bit.heic", 10752, 10752, {90, 60, 120}},
      {"phone_48mp_10bit.heic", 8064, 6048, {90, 60, 120}},
  };
  TempDir out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claim = check_claim(file(c.name));
    ASSERT_TRUE(claim) << claim.error();
    const Decoded d = decode_in_child(file(c.name), out);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(d.centre[ch], c.colour[ch], 3) << ch;
    // The claim is what the decode holds: at least, and within a few per
    // cent above it.
    EXPECT_LE(d.held, *claim + kMeasureSlack)
        << fmt::format("held {} MiB, claimed {} MiB", d.held >> 20, *claim >> 20);
    EXPECT_LE(*claim, d.held + d.held / 20 + kMeasureSlack)
        << fmt::format("held {} MiB, claimed {} MiB", d.held >> 20, *claim >> 20);
  }
}

TEST_F(HeifClaims, FilesLetThroughThatNoCameraWritesHoldNoMoreThanTheirClaim) {
  // A grid wrapped in two grids, a grid with a grid for its alpha image and
  // a picture of 10-bit samples whose configuration box says 8 bits, which
  // decode; grids wrapped in grids whose tiles the decoder refuses
  // once libheif has made their rasters (of 8-bit tiles, and of 10-bit
  // tiles under a pixi of 8 bits), 512 tiles with an alpha image, AV1,
  // alpha.
  const char* const names[] = {"wrapped_grid_2.heic",  "grid_alpha.heic",
                               "hvcc_says_8bit.heic",  "nested_grids_1.heic",
                               "nested_grids_2.heic",  "nested_grids_1_10bit.heic",
                               "tiles_512_alpha.heic", "photo_av1.heif",
                               "photo_alpha.heic",     "grid.heic"};
  TempDir out;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto claim = check_claim(file(name));
    ASSERT_TRUE(claim) << claim.error();
    const Decoded d = decode_in_child(file(name), out);
    EXPECT_TRUE(d.ok || d.error.find("HEIC/HEIF") != std::string::npos) << d.error;
    EXPECT_LE(d.held, *claim + kMeasureSlack)
        << fmt::format("held {} KiB, claimed {} KiB", d.held >> 10, *claim >> 10);
  }
}

}  // namespace
}  // namespace vorpix
