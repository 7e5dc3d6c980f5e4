// The two-pass driver of the resampler: weights for both axes, then bands of
// output rows, each running the horizontal pass over just the source rows it
// reads and then the vertical pass, with the loops the processor runs best.
#include "backend/imaging/resample.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "backend/imaging/resample_internal.h"

namespace vorpix {
namespace imaging_internal {
namespace {

// Below this many multiply-adds a resize stays on the calling thread: handing
// tiny images (hash buffers, face crops) to the pool costs more than it saves.
constexpr std::size_t kParallelWork = std::size_t{1} << 21;

// A band's intermediate rows: grown when needed, never cleared (the
// horizontal pass writes every byte the vertical pass reads).
class BandBuffer {
 public:
  std::uint8_t* get(std::size_t n) {
    if (n > size_) {
      data_.reset(new std::uint8_t[n]);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace

// The values are those of one horizontal pass over all rows followed by one
// vertical pass (a source row is filtered the same way whichever band needs
// it); bands keep the intermediate small and in cache and let the pool work
// on several at once.
std::vector<std::uint8_t> resize_view(const SourceView& src, int channels, std::uint32_t out_w,
                                      std::uint32_t out_h, float extent_x, float extent_y,
                                      const RowPasses& chosen) {
  const auto shared_hw = shared_weights(src.width, extent_x, out_w);
  const auto shared_vw = shared_weights(src.height, extent_y, out_h);
  const ResampleWeights& hw = *shared_hw;
  const ResampleWeights& vw = *shared_vw;
  const RowPasses& passes =
      fits_int32(hw) && fits_int32(vw) ? chosen : scalar_row_passes(/*wide=*/true);
  const auto horizontal = channels == 3 ? passes.horizontal_rgb : passes.horizontal_grey;
  const std::size_t row_len = static_cast<std::size_t>(out_w) * static_cast<std::size_t>(channels);
  const bool plain_rows =
      src.step_x == channels && src.step_y == static_cast<std::ptrdiff_t>(src.width) * channels;
  const bool skip_h = plain_rows && is_identity(hw, src.width);
  const bool copy_v = is_identity(vw, src.height);

  std::vector<std::uint8_t> out(out_h * row_len);
  // Rows per band: enough that the rows shared with the next band are a
  // small part of the horizontal work.
  const std::size_t band_rows = std::max<std::size_t>(16, 4 * vw.kernel_size);
  const std::size_t bands = (out_h + band_rows - 1) / band_rows;
  auto do_band = [&](std::size_t band, BandBuffer& tmp) {
    const std::size_t y0 = band * band_rows, y1 = std::min<std::size_t>(out_h, y0 + band_rows);
    std::size_t first = vw.bounds[y0].start, last = first;
    for (std::size_t y = y0; y < y1; ++y) {
      first = std::min<std::size_t>(first, vw.bounds[y].start);
      last = std::max<std::size_t>(
          last, static_cast<std::size_t>(vw.bounds[y].start) + vw.bounds[y].count);
    }
    const std::uint8_t* rows = nullptr;
    if (skip_h) {
      rows = src.row(first);
    } else {
      std::uint8_t* buffer = tmp.get(std::max<std::size_t>(1, last - first) * row_len);
      horizontal(src, first, last, hw, buffer);
      rows = buffer;
    }
    if (copy_v) {
      std::memcpy(out.data() + y0 * row_len, rows + (y0 - first) * row_len, (y1 - y0) * row_len);
      return;
    }
    for (std::size_t y = y0; y < y1; ++y) {
      const ResampleBound b = vw.bounds[y];
      passes.vertical(rows + (b.start - first) * row_len, row_len,
                      &vw.coefficients[y * vw.kernel_size], b.count, out.data() + y * row_len);
    }
  };
  const std::size_t work = out_h * row_len * (vw.kernel_size + 3 * hw.kernel_size);
  if (bands > 1 && work >= kParallelWork) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bands, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        BandBuffer tmp;
                        for (std::size_t b = r.begin(); b != r.end(); ++b) do_band(b, tmp);
                      });
  } else {
    BandBuffer tmp;
    for (std::size_t b = 0; b < bands; ++b) do_band(b, tmp);
  }
  return out;
}

SourceView upright_view(const DecodedImage& image, std::uint32_t orientation) {
  const std::ptrdiff_t w = image.width, h = image.height, row = w * 3;
  const bool swaps = orientation >= 5 && orientation <= 8;
  const std::uint32_t vw = swaps ? image.height : image.width;
  const std::uint32_t vh = swaps ? image.width : image.height;
  // Where pixel (x, y) of the upright view lies in the stored image.
  std::ptrdiff_t base = 0, sx = 3, sy = row;
  switch (orientation) {
    case 2:
      base = (w - 1) * 3;
      sx = -3;
      break;
    case 3:
      base = (w - 1) * 3 + (h - 1) * row;
      sx = -3;
      sy = -row;
      break;
    case 4:
      base = (h - 1) * row;
      sy = -row;
      break;
    case 5:
      sx = row;
      sy = 3;
      break;
    case 6:
      base = (h - 1) * row;
      sx = -row;
      sy = 3;
      break;
    case 7:
      base = (w - 1) * 3 + (h - 1) * row;
      sx = -row;
      sy = -3;
      break;
    case 8:
      base = (w - 1) * 3;
      sx = row;
      sy = -3;
      break;
    default:
      break;
  }
  return SourceView{image.pixels.data() + base, sx, sy, vw, vh};
}

DecodedImage resize_rgb8_oriented(const DecodedImage& image, std::uint32_t orientation,
                                  std::uint32_t width, std::uint32_t height) {
  if (orientation < 2 || orientation > 8) return resize_rgb8(image, width, height);
  const SourceView view = upright_view(image, orientation);
  DecodedImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || view.width == 0 || view.height == 0) {
    out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return out;
  }
  out.pixels = resize_view(view, 3, width, height, static_cast<float>(view.width),
                           static_cast<float>(view.height), row_passes());
  return out;
}

}  // namespace imaging_internal

DecodedImage resize_rgb8(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  DecodedImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) {
    out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return out;
  }
  if (width == image.width && height == image.height) {
    out.pixels = image.pixels;
    return out;
  }
  const imaging_internal::SourceView view{image.pixels.data(), 3,
                                          static_cast<std::ptrdiff_t>(image.width) * 3, image.width,
                                          image.height};
  out.pixels = imaging_internal::resize_view(
      view, 3, width, height, static_cast<float>(image.width), static_cast<float>(image.height),
      imaging_internal::row_passes());
  return out;
}

GrayImage resize_separable(const GrayImage& image, std::uint32_t width, std::uint32_t height,
                           float extent_x, float extent_y) {
  GrayImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) {
    out.pixels.assign(static_cast<std::size_t>(width) * height, 0);
    return out;
  }
  if (width == image.width && height == image.height &&
      extent_x == static_cast<float>(image.width) && extent_y == static_cast<float>(image.height)) {
    out.pixels = image.pixels;
    return out;
  }
  const imaging_internal::SourceView view{
      image.pixels.data(), 1, static_cast<std::ptrdiff_t>(image.width), image.width, image.height};
  out.pixels = imaging_internal::resize_view(view, 1, width, height, extent_x, extent_y,
                                             imaging_internal::row_passes());
  return out;
}

}  // namespace vorpix
