/*
 * Turns decoded RGB photos into the float tensors of the CLIP-IQA+, MUSIQ and NIMA models.
 * Interleaved bytes are rearranged into one plane per channel and normalised on the way. The MUSIQ
 * path then resizes those planes and appends patch rows to one shared token buffer, so the order
 * of the appends is the order of rows in the tensor. The NIMA path resizes the bytes first, keeps
 * each resized photo for later models, and normalises only the cropped part. Sizes are checked
 * before the arithmetic that would divide by them or wrap around.
 */
#include "backend/expert_vision/quality_inputs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "backend/expert_vision/profile_internal.h"
#include "backend/imaging/resample.h"

namespace vorpix {
namespace {

namespace evi = expert_vision_internal;

// One axis of the bicubic resize: four source indices and weights per output.
struct BicubicAxis {
  // Both vectors have one entry per output position, and entry k of an index array pairs with
  // entry k of its weight array. Near an edge the same source index may appear several times.
  std::vector<std::array<std::uint32_t, 4>> index;
  std::vector<std::array<float, 4>> weight;
};

// Expects a distance, so t must not be negative. The two cubic pieces meet at 0 for t = 1 and the
// outer one ends at 0 for t = 2; t = 0 gives 1 and t = 0.5 gives 0.59375.
float cubic_weight(float t) {
  if (t <= 1.0f) return ((1.25f * t - 2.25f) * t) * t + 1.0f;
  if (t < 2.0f) return ((-0.75f * t + 3.75f) * t - 6.0f) * t + 3.0f;
  return 0.0f;
}

// Maps output pixel centres back onto source pixel centres. For 4 to 2 the scale is 2, output 0
// lands at 0.5 * 2 - 0.5 = 0.5, and its taps -1, 0, 1, 2 read pixels 0, 0, 1, 2. The input length
// must be at least 1, because the clamp needs an upper bound that is not below 0.
BicubicAxis bicubic_axis(std::uint32_t in, std::uint32_t out) {
  BicubicAxis axis;
  axis.index.resize(out);
  axis.weight.resize(out);
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  const std::int64_t last = static_cast<std::int64_t>(in) - 1;
  for (std::uint32_t o = 0; o < out; ++o) {
    const float p = (static_cast<float>(o) + 0.5f) * scale - 0.5f;
    const std::int64_t p0 = static_cast<std::int64_t>(std::floor(p));
    for (std::int64_t k = 0; k < 4; ++k) {
      const std::int64_t tap = p0 - 1 + k;
      axis.index[o][k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(tap, 0, last));
      // The distance uses the tap before clamping. A repeated edge pixel therefore collects the
      // weights of all the positions it stands in for.
      axis.weight[o][k] = cubic_weight(std::fabs(p - static_cast<float>(tap)));
    }
  }
  return axis;
}

// The divisor must not be zero. 682 over 32 is 713 / 32 = 22.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

// Integer division in C++ truncates towards zero, so negative values need their own branch: -7
// gives -4, where -7 / 2 would give -3. Padding becomes negative only when the stride is larger
// than the patch.
std::int64_t floor_half(std::int64_t v) {
  return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

}  // namespace

std::expected<FloatTensor, std::string> prepare_clipiqa_input(const ExpertQualityPreprocessor& p,
                                                              const DecodedImage& limited) {
  if (limited.width == 0 || limited.height == 0) {
    return std::unexpected(std::string("Expert quality input image is empty"));
  }
  // An accepted profile has no fixed CLIP-IQA+ size: the input keeps the
  // limited photo's own size.
  const std::array<float, 3> mean = p.mean.value_or(std::array<float, 3>{0.0f, 0.0f, 0.0f});
  // With no mean and std in the profile, 0 and 1 make the normalisation below leave values as they
  // are.
  const std::array<float, 3> std = p.std.value_or(std::array<float, 3>{1.0f, 1.0f, 1.0f});
  for (float s : std) {
    // Tested on the absolute value, so a tiny negative divisor is refused too, before any pixel is
    // divided.
    if (std::fabs(s) < 1e-8f) {
      return std::unexpected(std::string("Expert quality preprocessor std must not contain zero"));
    }
  }
  // One side is widened first, so the product is not computed in 32 bits.
  const std::size_t plane = std::size_t{limited.width} * limited.height;
  FloatTensor t{{1, 3, limited.height, limited.width}, std::vector<float>(plane * 3)};
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = static_cast<float>(limited.pixels[i * 3 + c]);
      // Channel c of pixel i moves from byte i * 3 + c to position c * plane + i. With scale_255
      // set the bytes stay in 0..255, so mean and std must be in those units: 51 with mean 1 and
      // std 2 gives 25.
      t.values[c * plane + i] =
          p.scale_255 ? (v - mean[c]) / std[c] : (v / 255.0f - mean[c]) / std[c];
    }
  }
  return t;
}

double round_half_even(double x) {
  const double f = std::floor(x);
  // std::round takes ties away from zero, 10.5 to 11, so ties are settled here first. The
  // tolerance also catches a product that missed .5 by a rounding error.
  if (std::fabs(x - f - 0.5) < 1e-12) return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  return std::round(x);
}

// Each output value sums 4 x 4 source pixels. The taps of both axes are worked out once up front,
// because they depend only on the row or the column and serve every plane.
std::vector<float> resize_bicubic_chw(std::span<const float> source, std::uint32_t h_in,
                                      std::uint32_t w_in, std::uint32_t h_out,
                                      std::uint32_t w_out) {
  const std::size_t in_plane = std::size_t{h_in} * w_in;
  const std::size_t out_plane = std::size_t{h_out} * w_out;
  // Whole planes only: values left over after the last full plane are ignored.
  const std::size_t planes = in_plane == 0 ? 0 : source.size() / in_plane;
  std::vector<float> out(out_plane * planes, 0.0f);
  // Also keeps a zero input side away from bicubic_axis, which cannot clamp to an empty range.
  if (planes == 0) return out;
  const BicubicAxis rows = bicubic_axis(h_in, h_out);
  const BicubicAxis cols = bicubic_axis(w_in, w_out);
  for (std::size_t c = 0; c < planes; ++c) {
    const float* src = source.data() + c * in_plane;
    float* dst = out.data() + c * out_plane;
    for (std::uint32_t y = 0; y < h_out; ++y) {
      for (std::uint32_t x = 0; x < w_out; ++x) {
        float sum = 0.0f;
        for (int i = 0; i < 4; ++i) {
          const float* row = src + std::size_t{rows.index[y][i]} * w_in;
          const float wr = rows.weight[y][i];
          // Float sums depend on grouping and order, so rearranging this product can change the
          // last bits of the result.
          for (int j = 0; j < 4; ++j) sum += (row[cols.index[x][j]] * wr) * cols.weight[x][j];
        }
        dst[std::size_t{y} * w_out + x] = sum;
      }
    }
  }
  return out;
}

// Spreads a patch grid of any size over a fixed grid x grid table. With 5 x 7 patches and grid 10,
// patch row 1 and column 3 give 1 * 10 / 5 = 2 and 3 * 10 / 7 = 4, so index 24. Grids finer than
// the table share cells. The grid must be at least 1, or grid - 1 wraps around.
std::vector<std::uint64_t> hashed_grid_positions(std::uint64_t rows, std::uint64_t columns,
                                                 std::uint64_t grid) {
  std::vector<std::uint64_t> out;
  out.reserve(rows * columns);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint64_t gr = std::min(grid - 1, i * grid / rows);
    for (std::uint64_t j = 0; j < columns; ++j) {
      out.push_back(gr * grid + std::min(grid - 1, j * grid / columns));
    }
  }
  return out;
}

void extract_musiq_patches(std::span<const float> image, std::uint32_t h, std::uint32_t w,
                           std::uint64_t scale_index, std::int64_t row_count,
                           const MusiqPatching& m, std::vector<float>& tokens) {
  const std::uint64_t count_h = ceil_div(h, m.stride);
  const std::uint64_t count_w = ceil_div(w, m.stride);
  const std::uint64_t n = count_h * count_w;
  // This may be less than n, which cuts off the last patches, or more, which leaves padding rows
  // at the end.
  const std::uint64_t rows = row_count < 0 ? n : static_cast<std::uint64_t>(row_count);
  if (rows == 0) return;
  // Splits the overhang of the patch grid between both sides, the odd pixel going to the bottom or
  // right. A height of 149 needs 5 patches of 32, so 160 - 149 = 11 and pad_top is 5. Both terms
  // are signed before the subtraction because the result can be negative.
  const std::int64_t pad_top = floor_half(
      static_cast<std::int64_t>((count_h - 1) * m.stride + m.patch) - static_cast<std::int64_t>(h));
  const std::int64_t pad_left = floor_half(
      static_cast<std::int64_t>((count_w - 1) * m.stride + m.patch) - static_cast<std::int64_t>(w));
  const std::vector<std::uint64_t> hse = hashed_grid_positions(count_h, count_w, m.grid);
  const std::size_t plane = std::size_t{h} * w;
  const std::size_t patch_area = m.patch * m.patch;
  const std::size_t row_len = m.row_length();
  const std::size_t start = tokens.size();
  // The zero fill matters: pixels outside the image and padding rows are never written below.
  // Growing happens before any row pointer is taken, so those pointers stay valid in the loop.
  tokens.resize(start + rows * row_len, 0.0f);
  for (std::uint64_t k = 0; k < std::min(rows, n); ++k) {
    float* row = tokens.data() + start + k * row_len;
    // k counts patches row by row, so k / count_w is the grid row and k % count_w the grid column.
    // The origin may lie above or left of the image.
    const std::int64_t y0 = static_cast<std::int64_t>((k / count_w) * m.stride) - pad_top;
    const std::int64_t x0 = static_cast<std::int64_t>((k % count_w) * m.stride) - pad_left;
    for (std::size_t c = 0; c < 3; ++c) {
      const float* src = image.data() + c * plane;
      float* dst = row + c * patch_area;
      for (std::uint64_t py = 0; py < m.patch; ++py) {
        const std::int64_t y = y0 + static_cast<std::int64_t>(py);
        if (y < 0 || y >= static_cast<std::int64_t>(h)) continue;
        for (std::uint64_t px = 0; px < m.patch; ++px) {
          const std::int64_t x = x0 + static_cast<std::int64_t>(px);
          if (x < 0 || x >= static_cast<std::int64_t>(w)) continue;
          dst[py * m.patch + px] = src[std::size_t(y) * w + std::size_t(x)];
        }
      }
    }
    row[3 * patch_area] = static_cast<float>(hse[k]);
    row[3 * patch_area + 1] = static_cast<float>(scale_index);
    // Marks a real patch; padding rows keep 0 here.
    row[3 * patch_area + 2] = 1.0f;
  }
}

std::expected<FloatTensor, std::string> prepare_musiq_input(const ExpertQualityPreprocessor& p,
                                                            const DecodedImage& limited) {
  const std::uint32_t w = limited.width;
  const std::uint32_t h = limited.height;
  if (w == 0 || h == 0) return std::unexpected(std::string("Expert quality input image is empty"));
  const MusiqPatching patching{p.musiq_patch_size, p.musiq_patch_stride, p.musiq_hse_grid_size};
  // Zero patch or stride would divide by zero in ceil_div, and a zero grid would wrap in
  // hashed_grid_positions. The upper bound limits a token row to 3 * 1024² + 3 floats.
  if (patching.patch == 0 || patching.stride == 0 || patching.grid == 0 || patching.patch > 1024) {
    return std::unexpected(
        std::string("create Expert MUSIQ patch input failed: patch sizes out of range"));
  }
  const std::size_t plane = std::size_t{w} * h;
  std::vector<float> base(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Byte 0 becomes -1, 51 becomes -0.6 and 255 becomes 1.
      base[c * plane + i] = (static_cast<float>(limited.pixels[i * 3 + c]) / 255.0f - 0.5f) * 2.0f;
    }
  }
  // Sorted in a copy, so scale index 0 is the smallest length whatever order the profile lists
  // them in.
  std::vector<std::uint64_t> lengths = p.musiq_longer_side_lengths;
  std::sort(lengths.begin(), lengths.end());
  std::vector<float> tokens;
  const double longer = std::max(w, h);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const double ratio = static_cast<double>(lengths[s]) / longer;
    // A very thin photo keeps at least one pixel per side. For 64 x 3 at length 224 the ratio is
    // 3.5, and the height 10.5 rounds to 10.
    const auto side = [ratio](std::uint32_t v) {
      return static_cast<std::uint32_t>(std::max(round_half_even(ratio * v), 1.0));
    };
    const std::uint32_t nh = side(h);
    const std::uint32_t nw = side(w);
    // The row budget is that of a square image, so it does not depend on the photo's shape: 224
    // gives 7 * 7 = 49. A stride below the patch size can produce more patches than this, and the
    // surplus is dropped.
    const std::int64_t rows = static_cast<std::int64_t>(ceil_div(lengths[s], patching.patch) *
                                                        ceil_div(lengths[s], patching.patch));
    if (nh == h && nw == w) {
      extract_musiq_patches(base, h, w, s, rows, patching, tokens);
    } else {
      const std::vector<float> scaled = resize_bicubic_chw(base, h, w, nh, nw);
      extract_musiq_patches(scaled, nh, nw, s, rows, patching, tokens);
    }
  }
  // The photo's own size takes the scale index after the last resized copy. A negative setting
  // takes all its patches, a positive one fixes the row count.
  if (p.musiq_max_seq_len_from_original_res != 0) {
    extract_musiq_patches(base, h, w, lengths.size(), p.musiq_max_seq_len_from_original_res,
                          patching, tokens);
  }
  const std::size_t row_len = patching.row_length();
  // Exact, since each append adds whole rows.
  const auto n = static_cast<std::int64_t>(tokens.size() / row_len);
  return FloatTensor{{1, n, static_cast<std::int64_t>(row_len)}, std::move(tokens)};
}

NimaInputShape nima_input_shape(const ExpertQualityPreprocessor& p) {
  return {p.nima_input_width, p.nima_input_height, p.nima_resize_shorter, p.nima_mean, p.nima_std};
}

NimaInputShape nima_input_shape(const NimaExtraPreprocessor& e) {
  return {e.input_width, e.input_height, e.resize_shorter, e.mean, e.std};
}

std::array<std::uint32_t, 2> nima_resized_size(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t resize_shorter) {
  const float r = static_cast<float>(resize_shorter) / static_cast<float>(std::min(width, height));
  const auto side = [r](std::uint32_t v) -> std::uint32_t {
    const float scaled = std::round(static_cast<float>(v) * r);
    // Written as a negation so that NaN also ends here; converting NaN or an out-of-range float to
    // an integer is undefined.
    if (!(scaled >= 1.0f)) return 1;
    if (scaled >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(scaled);
  };
  return {side(width), side(height)};
}

std::expected<FloatTensor, std::string> NimaInputs::input(const NimaInputShape& shape) {
  if (shape.input_width == 0 || shape.input_height == 0 || shape.resize_shorter == 0) {
    return std::unexpected(std::string("NIMA input size must not be zero"));
  }
  const std::uint32_t cap = evi::kMaxProfileSize;
  if (shape.input_width > cap || shape.input_height > cap || shape.resize_shorter > cap) {
    return std::unexpected(fmt::format("NIMA input size must not exceed {}", cap));
  }
  if (photo_.width == 0 || photo_.height == 0) {
    return std::unexpected(std::string("NIMA input image is empty"));
  }
  const auto [w, h] = nima_resized_size(photo_.width, photo_.height, shape.resize_shorter);
  // Also protects the crop offsets below, whose unsigned subtraction would wrap.
  if (w < shape.input_width || h < shape.input_height) {
    return std::unexpected(std::string("NIMA resized image is smaller than crop size"));
  }
  const DecodedImage* resized = &photo_;
  if (w != photo_.width || h != photo_.height) {
    // The shorter side is enough as a key because the photo is fixed for the object's lifetime, so
    // it determines both w and h. A photo already at its target size is used directly and never
    // stored.
    auto it = resized_.find(shape.resize_shorter);
    if (it == resized_.end()) {
      it = resized_.emplace(shape.resize_shorter, resize_rgb8(photo_, w, h)).first;
    }
    resized = &it->second;
  }
  // An odd remainder goes to the right and bottom: 373 - 224 = 149 gives left 74.
  const std::uint32_t left = (w - shape.input_width) / 2;
  const std::uint32_t top = (h - shape.input_height) / 2;
  const std::size_t plane = std::size_t{shape.input_width} * shape.input_height;
  FloatTensor t{{1, 3, shape.input_height, shape.input_width}, std::vector<float>(plane * 3)};
  for (std::uint32_t y = 0; y < shape.input_height; ++y) {
    const std::uint8_t* src = resized->pixels.data() + ((std::size_t{top} + y) * w + left) * 3;
    for (std::uint32_t x = 0; x < shape.input_width; ++x) {
      const std::size_t i = std::size_t{y} * shape.input_width + x;
      for (std::size_t c = 0; c < 3; ++c) {
        t.values[c * plane + i] =
            (static_cast<float>(src[x * 3 + c]) / 255.0f - shape.mean[c]) / shape.std[c];
      }
    }
  }
  return t;
}

std::expected<FloatTensor, std::string> prepare_nima_input(const NimaInputShape& shape,
                                                           const DecodedImage& photo) {
  // The temporary lives until input returns, and the tensor owns its values, so nothing refers to
  // the discarded resize.
  return NimaInputs(photo).input(shape);
}

}  // namespace vorpix
