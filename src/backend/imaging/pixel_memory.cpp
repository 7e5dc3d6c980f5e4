/*
 * Trims a buffer inward to 2 MiB boundaries for madvise, and does so for new vectors before their
 * first write.
 */
#include "backend/imaging/pixel_memory.h"

#include <sys/mman.h>

namespace vorpix {

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // Start rounds up, end down: 5 MiB at address 1 MiB advises 2 to 6 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::vector<std::uint8_t> large_pixel_buffer(std::size_t bytes) {
  std::vector<std::uint8_t> pixels;
  // Resizing here would zero-fill, faulting pages in before the advice.
  pixels.reserve(bytes);
  advise_huge_pages(pixels.data(), bytes);
  return pixels;
}

}  // namespace vorpix
