#pragma once
// Placeholder until the watermark export lands: the idle export state.
namespace vorpix {
struct WatermarkJobState {};
}  // namespace vorpix
