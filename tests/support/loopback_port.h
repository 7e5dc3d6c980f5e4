#pragma once
// A port number on 127.0.0.1 for tests that start a server of their own, or
// that need an address where nothing listens.
//
//   const std::uint16_t port = vorpix::testing::pick_free_port();

#include <cstdint>

namespace vorpix::testing {

/// A port that was free a moment ago on 127.0.0.1 (bind to port 0, close).
std::uint16_t pick_free_port();

}  // namespace vorpix::testing
