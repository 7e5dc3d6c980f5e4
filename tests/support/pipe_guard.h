#pragma once
// Running code that must never wait on a named pipe so that a fault shows as
// a failed test, not as a test program that never ends: the work runs on a
// thread of its own, and when it is not done within the wait the test fails
// and every named pipe under a folder is given a writer (opened and closed at
// once, again and again) until the work returns; a reader waiting in open()
// or read() then sees an empty file.
//
//   auto decoded = testing::within_wait(dir.path(), [&] { return decode_image(dir / "IMG_1.JPG");
//   });

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <type_traits>
#include <utility>

namespace vorpix::testing {

/// Opens and at once closes the write end of every named pipe under \p folder
/// (sub-folders included, links not followed) that a reader is waiting on.
void release_pipe_readers(const std::filesystem::path& folder);

/// Runs \p work and answers its result; fails the test when it takes longer
/// than \p wait, and then frees readers of the pipes under \p pipes_under
/// until it returns.
template <typename Work>
std::invoke_result_t<Work> within_wait(const std::filesystem::path& pipes_under, Work work,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << "still not done after " << wait.count()
                  << " ms: something waited on a named pipe";
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      release_pipe_readers(pipes_under);
    }
  }
  return done.get();
}

}  // namespace vorpix::testing
