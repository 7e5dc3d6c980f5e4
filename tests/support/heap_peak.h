#pragma once
// The most heap a piece of code held at once: HeapPeak::start(), the code,
// HeapPeak::stop() gives the bytes taken and not given back since start(),
// at their highest. Under the sanitizers every allocation is seen (through
// their malloc hooks); otherwise the resident set's high-water mark stands
// for it, which counts the pages of a raster once written and a few pages of
// code and stacks besides.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));

namespace vorpix::testing {

class HeapPeak {
 public:
  static void start() {
    if (hooked()) {
      live_.store(0);
      peak_.store(0);
      on_.store(true);
      return;
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    rss_at_start_ = status_bytes("VmRSS:");
  }
  static std::uint64_t stop() {
    if (hooked()) {
      on_.store(false);
      return static_cast<std::uint64_t>(std::max<std::int64_t>(peak_.load(), 0));
    }
    const std::uint64_t high = status_bytes("VmHWM:");
    return high > rss_at_start_ ? high - rss_at_start_ : 0;
  }

 private:
  static bool hooked() {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks != nullptr &&
        __sanitizer_get_allocated_size != nullptr &&
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
  }
  static void on_malloc(const volatile void*, std::size_t n) {
    if (!on_.load(std::memory_order_relaxed)) return;
    const std::int64_t now =
        live_.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
    std::int64_t seen = peak_.load(std::memory_order_relaxed);
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* p) {
    if (p == nullptr || !on_.load(std::memory_order_relaxed)) return;
    live_.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
  }
  static std::uint64_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0)
        return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * 1024;
    }
    return 0;
  }

  static inline std::atomic<bool> on_{false};
  static inline std::atomic<std::int64_t> live_{0};
  static inline std::atomic<std::int64_t> peak_{0};
  static inline std::uint64_t rss_at_start_ = 0;
};

}  // namespace vorpix::testing
