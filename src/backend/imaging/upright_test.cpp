/*
 * Holds decode_upright and decode_upright_full to the plain route of decode_image followed by
 * apply_exif_orientation: same sizes, same pixels, same error text. JPEGs are made in memory,
 * given an orientation, written to a temporary folder and then read by both routes from the same
 * path. The expected side is computed on each run, so no reference images are stored, and a change
 * to the plain route moves the expectation with it.
 */
#include "backend/imaging/upright.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <turbojpeg.h>

#include "backend/imaging/decode.h"
#include "backend/imaging/orientation.h"
#include "error/propagate.h"
#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

namespace fx = imaging_fixtures;

// A noisy picture (every sample counts in the fit) as a JPEG of the given
// layout: a TurboJPEG subsampling with RGB pixels, or CMYK ones.
std::string noisy_jpeg(std::uint32_t w, std::uint32_t h, int subsampling, int flags,
                       bool cmyk = false) {
  // Seeded from the size alone, so a given size has the same noise on each run and a failure can
  // be repeated: 701 by 453 seeds with 22184.
  std::mt19937 rng(w * 31 + h);
  const int channels = cmyk ? 4 : 3;
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * channels);
  // i / channels % w is the pixel's column. The ramp reaches 127 at the right edge (700 * 255 /
  // 701 / 2 for w = 701) and the noise adds at most 127, so the sum of 254 fits a byte without
  // wrapping.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>((i / channels % w) * 255 / w / 2 + rng() % 128);
  tjhandle tj = tjInitCompress();
  // A null buffer makes TurboJPEG allocate the output itself, which is why it is released with
  // tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, pixels.data(), static_cast<int>(w), static_cast<int>(w) * channels,
                             static_cast<int>(h), cmyk ? TJPF_CMYK : TJPF_RGB, &out, &size,
                             subsampling, 88, flags);
  // Copied out before tjFree releases the buffer; a failed compression gives an empty string.
  std::string bytes = rc == 0 ? std::string(reinterpret_cast<const char*>(out), size) : "";
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// What the two steps make of the file: the contract decode_upright keeps.
std::expected<UprightImage, std::string> two_steps(const std::filesystem::path& path,
                                                   std::uint32_t max_side) {
  VORPIX_ASSIGN_OR_RETURN(DecodedImage decoded, decode_image(path));
  // The stored size has to be read here, because the next line moves the raster away and a quarter
  // turn swaps the sides.
  UprightImage out{{}, decoded.width, decoded.height};
  out.image = apply_exif_orientation(path, std::move(decoded), true, max_side);
  return out;
}

void expect_same(const std::expected<UprightImage, std::string>& got,
                 const std::expected<UprightImage, std::string>& want) {
  // Exactly one side holds an error when this fails, and that one is printed. Past this line both
  // hold a photo or both an error, which makes the accesses below valid.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error() : got.error());
  if (!want) {
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  EXPECT_EQ(got->stored_width, want->stored_width);
  EXPECT_EQ(got->stored_height, want->stored_height);
  EXPECT_EQ(got->image.width, want->image.width);
  EXPECT_EQ(got->image.height, want->image.height);
  // Byte for byte, with no tolerance: a result that differs by one level in one sample fails.
  EXPECT_EQ(got->image.pixels, want->image.pixels);
}

// Neither 701 nor 453 is a multiple of 8 or 16, so the last JPEG blocks in both directions are
// only partly filled, and the limit of 256 forces a real reduction. Orientations 5 to 8 are the
// quarter turns, which swap the sides.
TEST(DecodeUpright, EveryOrientationAndLayoutGivesTheTwoStepBytes) {
  struct Layout {
    int subsampling;
    int flags;
  };
  const Layout layouts[] = {{TJSAMP_420, 0},
                            {TJSAMP_422, 0},
                            {TJSAMP_444, 0},
                            {TJSAMP_440, 0},
                            {TJSAMP_GRAY, 0},
                            {TJSAMP_411, 0},
                            {TJSAMP_420, TJFLAG_PROGRESSIVE}};
  fx::TempDir dir;
  int n = 0;
  for (const Layout& l : layouts) {
    const std::string jpeg = noisy_jpeg(701, 453, l.subsampling, l.flags);
    ASSERT_FALSE(jpeg.empty());
    for (std::uint32_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE(::testing::Message() << "subsampling " << l.subsampling << " flags " << l.flags
                                        << " orientation " << o);
      // n runs on across both loops, so each of the 56 cases has a file of its own.
      const auto path = dir / ("p" + std::to_string(n++) + ".JPG");
      fx::write_bytes(path, fx::with_orientation(jpeg, o));
      expect_same(decode_upright(path, 256), two_steps(path, 256));
    }
  }
}

TEST(DecodeUpright, FilesTheDecoderRefusesOrWarnsAboutKeepItsAnswer) {
  fx::TempDir dir;
  const std::string good = noisy_jpeg(640, 480, TJSAMP_420, 0);
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"truncated.jpg", good.substr(0, good.size() / 2)},  // a warning, rows made up
      {"garbage.jpg", std::string(5000, 'x')},
      {"cmyk.jpg", noisy_jpeg(640, 480, TJSAMP_444, 0, /*cmyk=*/true)},
      {"small.jpeg", noisy_jpeg(200, 100, TJSAMP_420, 0)},  // within the side: no fit
      {"photo.png", std::string()},                         // not a JPEG at all
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const auto path = dir / f.name;
    // Takes the bytes that an earlier pass of this loop wrote as small.jpeg, so that entry must
    // stay ahead of this one in the list. The content is thus JPEG data under a .png name.
    if (std::string(f.name) == "photo.png") {
      fx::write_bytes(path, fx::read_bytes(dir / "small.jpeg"));
    } else {
      fx::write_bytes(path, f.bytes);
    }
    expect_same(decode_upright(path, 256), two_steps(path, 256));
  }
  SCOPED_TRACE("missing file");
  expect_same(decode_upright(dir / "gone.jpg", 256), two_steps(dir / "gone.jpg", 256));
}

TEST(DecodeUpright, OneFullDecodeAlsoGivesTheFittedBytes) {
  fx::TempDir dir;
  const std::string large = noisy_jpeg(701, 453, TJSAMP_420, 0);
  const std::string small = noisy_jpeg(200, 100, TJSAMP_420, 0);
  int n = 0;
  // One photo is larger than the limit of 256 and one is already within it, so the fitted copy is
  // checked both with and without a reduction.
  for (const std::string* jpeg : {&large, &small}) {
    for (std::uint32_t o = 1; o <= 8; ++o) {
      // Shows n before the next line raises it, so the number in the trace is the one in the file
      // name: 0 to 7 are the large photo, 8 to 15 the small one.
      SCOPED_TRACE(::testing::Message() << "photo " << n << " orientation " << o);
      const auto path = dir / ("f" + std::to_string(n++) + ".jpg");
      fx::write_bytes(path, fx::with_orientation(*jpeg, o));
      const auto both = decode_upright_full(path, 256);
      ASSERT_TRUE(both.has_value()) << both.error();
      expect_same(both->fitted, decode_upright(path, 256));
      // The dereference relies on the assertion above: decode_upright_full fails whenever
      // decode_image does, so a success there means this decode succeeds too.
      const DecodedImage full = apply_exif_orientation(path, *decode_image(path), false, 0);
      EXPECT_EQ(both->full.width, full.width);
      EXPECT_EQ(both->full.height, full.height);
      EXPECT_EQ(both->full.pixels, full.pixels);
    }
  }
  fx::write_bytes(dir / "garbage.jpg", std::string(5000, 'x'));
  const auto broken = decode_upright_full(dir / "garbage.jpg", 256);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), decode_image(dir / "garbage.jpg").error());
}

}  // namespace
}  // namespace vorpix
