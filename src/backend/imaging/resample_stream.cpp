// The fit of an RGB photo whose rows come from a decoder band by band: each
// band is filtered across as it arrives, while it is still in cache, and each
// output row is made as soon as the rows it reads are there. The full-size
// raster is never held; the bytes are those of resize_view over the upright
// view of the whole photo.
#include <algorithm>
#include <cstring>

#include "backend/imaging/resample_internal.h"

namespace vorpix::imaging_internal {

StreamingFit::StreamingFit(std::uint32_t width, std::uint32_t height, std::uint32_t orientation,
                           std::uint32_t out_width, std::uint32_t out_height,
                           const RowPasses& passes)
    : width_(width),
      height_(height),
      out_width_(out_width),
      out_height_(out_height),
      mirrored_(orientation == 2 || orientation == 3),
      reversed_(orientation == 3 || orientation == 4),
      passes_(passes),
      across_(shared_weights(width, static_cast<float>(width), out_width)),
      down_(shared_weights(height, static_cast<float>(height), out_height)) {
  supported_ = orientation >= 1 && orientation <= 4 && width > 0 && height > 0 && out_width > 0 &&
               out_height > 0 && fits_int32(*across_) && fits_int32(*down_);
  if (!supported_) return;
  row_len_ = std::size_t{out_width} * 3;
  // Step t makes output row t, or row out_height - 1 - t when the photo is
  // upside down: rows then arrive bottom first, and each output row reads
  // its source rows in arrival order with its coefficients reversed.
  const std::uint32_t ks = down_->kernel_size;
  spans_.resize(out_height);
  coefficients_.assign(std::size_t{out_height} * ks, 0);
  need_first_ = height;
  need_last_ = 0;
  for (std::uint32_t t = 0; t < out_height; ++t) {
    const std::uint32_t y = reversed_ ? out_height - 1 - t : t;
    const ResampleBound b = down_->bounds[y];
    const std::int32_t* k = &down_->coefficients[std::size_t{y} * ks];
    std::int32_t* dst = &coefficients_[std::size_t{t} * ks];
    Span& s = spans_[t];
    s.row = y;
    s.count = b.count;
    if (b.count == 0) continue;
    s.first = reversed_ ? height - (b.start + b.count) : b.start;
    for (std::uint32_t j = 0; j < b.count; ++j) dst[j] = reversed_ ? k[b.count - 1 - j] : k[j];
    need_first_ = std::min<std::size_t>(need_first_, s.first);
    need_last_ = std::max<std::size_t>(need_last_, std::size_t{s.first} + s.count);
  }
  if (need_first_ > need_last_) need_first_ = need_last_ = 0;
  capacity_ = ks + kSlackRows;
  window_.reset(new std::uint8_t[capacity_ * row_len_]);
  base_ = hi_ = need_first_;
  out_.width = out_width;
  out_.height = out_height;
  out_.pixels.resize(std::size_t{out_height} * row_len_);
}

std::size_t StreamingFit::need_from() const {
  for (std::size_t t = next_; t < spans_.size(); ++t) {
    if (spans_[t].count > 0) return spans_[t].first;
  }
  return hi_;
}

void StreamingFit::add_rows(const std::uint8_t* rows, std::size_t first_row, std::size_t n) {
  if (!supported_ || failed_) return;
  const std::size_t a = std::max(first_row, std::max(need_first_, hi_));
  const std::size_t b = std::min(first_row + n, need_last_);
  if (a >= b) {
    emit_ready();
    return;
  }
  if (a > hi_) {  // a band went missing: the window would hold the wrong rows
    failed_ = true;
    return;
  }
  // Rows a decoder hands over arrive in order, so the window grows at its
  // end; rows no output still reads leave from its front.
  std::size_t done = a;
  const std::size_t stride = std::size_t{width_} * 3;
  while (done < b) {
    if (hi_ - base_ == capacity_) {
      const std::size_t keep_from = std::min(need_from(), hi_);
      std::memmove(window_.get(), window_.get() + (keep_from - base_) * row_len_,
                   (hi_ - keep_from) * row_len_);
      base_ = keep_from;
    }
    const std::size_t room = capacity_ - (hi_ - base_);
    const std::size_t take = std::min(room, b - done);
    const std::uint8_t* first = rows + (done - first_row) * stride;
    const SourceView view{mirrored_ ? first + (std::size_t{width_} - 1) * 3 : first,
                          mirrored_ ? -3 : 3, static_cast<std::ptrdiff_t>(stride), width_,
                          static_cast<std::uint32_t>(take)};
    passes_.horizontal_rgb(view, 0, take, *across_, window_.get() + (hi_ - base_) * row_len_);
    hi_ += take;
    done += take;
    emit_ready();
  }
}

void StreamingFit::emit_ready() {
  const std::uint32_t ks = down_->kernel_size;
  while (next_ < spans_.size()) {
    const Span& s = spans_[next_];
    std::uint8_t* dst = out_.pixels.data() + std::size_t{s.row} * row_len_;
    if (s.count > 0) {
      if (std::size_t{s.first} + s.count > hi_) return;
      passes_.vertical(window_.get() + (s.first - base_) * row_len_, row_len_,
                       &coefficients_[next_ * ks], s.count, dst);
    } else {
      std::memset(dst, 0, row_len_);
    }
    ++next_;
  }
}

std::optional<DecodedImage> StreamingFit::finish() {
  if (!supported_ || failed_) return std::nullopt;
  emit_ready();
  if (next_ != spans_.size()) return std::nullopt;
  return std::move(out_);
}

}  // namespace vorpix::imaging_internal
