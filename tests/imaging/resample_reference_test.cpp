// The resampler against an outside implementation of the same fixed-point
// Lanczos arithmetic: Debian's python3-pil resize with its LANCZOS filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "backend/imaging/resample.h"
#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

using namespace imaging_fixtures;

// The pixels go out as raw RGB bytes right after the text header, so Pillow starts from exactly
// the bytes the resampler gets. A lossy format here would make the byte-for-byte comparison
// meaningless.
void write_ppm(const std::filesystem::path& p, const DecodedImage& img) {
  std::ofstream f(p, std::ios::binary);
  f << "P6\n" << img.width << " " << img.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(img.pixels.data()),
          static_cast<std::streamsize>(img.pixels.size()));
}

// Accepts only the exact header for a w x h image with 255 as its maximum. Anything else gives an
// empty vector, which the caller's size check turns into a failed test.
std::vector<std::uint8_t> read_ppm_pixels(const std::filesystem::path& p, std::uint32_t w,
                                          std::uint32_t h) {
  const std::string bytes = read_bytes(p);
  const std::string header = fmt::format("P6\n{} {}\n255\n", w, h);
  // With position 0, rfind looks for the header at the start only and does not search the rest of
  // the bytes.
  if (bytes.rfind(header, 0) != 0) return {};
  return {bytes.begin() + static_cast<std::ptrdiff_t>(header.size()), bytes.end()};
}

// Debian's package installs Pillow for the system interpreter, so that one is preferred to another
// python3 that may come earlier on PATH.
std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

TEST(ResampleReference, MatchesPillowLanczos) {
  TempDir dir;
  struct Case {
    std::uint32_t sw, sh, ow, oh;
  };
  // The sizes cover shrinking, enlarging, a width that stays at 300 while only the height changes,
  // a tiny image and a very wide one.
  const Case cases[] = {{640, 480, 203, 151},  {31, 17, 97, 55}, {300, 200, 300, 77},
                        {1203, 901, 640, 479}, {5, 3, 2, 1},     {6000, 40, 2048, 13}};
  // The standard fixes the output of mt19937 for a given seed, so each run compares the same
  // pixels.
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh);
    DecodedImage img{c.sw, c.sh, std::vector<std::uint8_t>(std::size_t{c.sw} * c.sh * 3)};
    // Texture on a gradient: both smooth areas and edges that ring.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      // The noise is 0 to 63 and the gradient, taken from the pixel's column, reaches at most 189,
      // so the sum stays within 252 and the cast never wraps.
      img.pixels[i] = static_cast<std::uint8_t>((rng() & 0x3F) + (i / 3 % c.sw) * 190 / c.sw);
    }
    write_ppm(dir / "in.ppm", img);
    const std::string script = fmt::format(
        "from PIL import Image\n"
        "Image.open('{}').resize(({}, {}), Image.LANCZOS).save('{}')\n",
        (dir / "in.ppm").string(), c.ow, c.oh, (dir / "pil.ppm").string());
    ASSERT_EQ(run_program({python(), "-c", script}), 0) << "python3 with python3-pil is required";
    const auto expected = read_ppm_pixels(dir / "pil.ppm", c.ow, c.oh);
    ASSERT_EQ(expected.size(), std::size_t{c.ow} * c.oh * 3);
    const DecodedImage ours = resize_rgb8(img, c.ow, c.oh);
    // Differing bytes are counted, so a mismatch gives one failure per case and not one per byte.
    // The expected count is zero, with no tolerance for rounding.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) differ += expected[i] != ours.pixels[i];
    EXPECT_EQ(differ, 0u);
  }
}

}  // namespace
}  // namespace vorpix
