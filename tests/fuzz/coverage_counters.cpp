// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: g++ calls
// __sanitizer_cov_trace_pc() at the start of every basic block, which
// libFuzzer does not take, so each call bumps a counter picked by the
// caller's address in a table libFuzzer reads as inline 8-bit counters.
// Integer comparisons (trace-cmp) go to libFuzzer directly; g++ also
// reports floating-point ones, which libFuzzer has no use for. This file
// itself is built without coverage.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

// libFuzzer scans the whole table after each input: 2^18 counters made a
// small harness four times slower than these 2^16, which blocks share.
constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kCounters];

__attribute__((constructor)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // The upper bits folded in, so that code far apart rarely shares a counter.
  const std::size_t slot = (pc ^ (pc >> 16) ^ (pc >> 32)) & (kCounters - 1);
  counters[slot] = static_cast<std::uint8_t>(counters[slot] + 1);
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
