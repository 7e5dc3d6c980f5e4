#pragma once
// Memory for large rasters. A full-size photo is tens of megabytes and a
// full-size frame over a hundred; faulting that in 4 KiB at a time can cost
// more than decoding or drawing into it, so such buffers ask the kernel for
// 2 MiB pages first.
//
//   std::vector<std::uint8_t> pixels = large_pixel_buffer(bytes);  // empty, capacity >= bytes
//   pixels.assign(bytes, 0);                                       // faults in by the 2 MiB page
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorpix {

/// Asks the kernel to back the whole 2 MiB pages of [data, data + bytes)
/// with huge pages. Only a hint: where it is refused the memory works as
/// before.
void advise_huge_pages(void* data, std::size_t bytes);

/// An empty vector with room for \p bytes, its memory untouched and advised
/// as above, so that the caller's first fill is what faults it in.
std::vector<std::uint8_t> large_pixel_buffer(std::size_t bytes);

}  // namespace vorpix
