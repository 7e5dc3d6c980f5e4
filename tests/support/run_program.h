#pragma once
// Starting a helper program from a test (fixture makers, openssl): always
// from an argument vector, never through a shell.
//
//   ASSERT_EQ(vorpix::testing::run_program({"heif-enc", "-q", "90", in, "-o", out}), 0);

#include <string>
#include <vector>

namespace vorpix::testing {

/// Runs argv[0] (looked up on PATH) with \p argv, waits for it and answers its
/// exit status: 127 when it cannot be started, 128 when a signal ended it.
/// With \p quiet its standard output and error go nowhere.
int run_program(const std::vector<std::string>& argv, bool quiet = false);

}  // namespace vorpix::testing
