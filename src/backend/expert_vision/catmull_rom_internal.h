#pragma once
// Private to backend/expert_vision: the inner loop of the Catmull-Rom column
// pass in its two forms, for the tests that hold them to the same bytes.

#include <cstddef>
#include <cstdint>

namespace vorpix::expert_vision_internal {

/// acc[k] += float(src[k]) * weight for k < n: one multiply and one add per
/// value, in single precision, never fused.
void accumulate_weighted_row_scalar(float* acc, const std::uint8_t* src, std::size_t n,
                                    float weight);

/// The same with AVX2, eight values at a time; the same result to the bit.
/// Only call it where the processor has AVX2.
void accumulate_weighted_row_avx2(float* acc, const std::uint8_t* src, std::size_t n, float weight);

/// True when this processor runs the AVX2 form.
bool catmull_rom_uses_avx2();

}  // namespace vorpix::expert_vision_internal
