#pragma once
// A lease on a file, held by the test program the way another program (a
// file server sharing the folder, a sync tool) holds one: an open of the file
// asks the holder to let go, and until it does a non-blocking open fails with
// EWOULDBLOCK and a blocking one waits. The kernel grants a lease only to the
// file's owner (or with CAP_LEASE) and only where the file system supports
// leases; a test skips where it is refused.
//
//   testing::FileLease lease(dir / "IMG_1.JPG");
//   if (!lease.held()) GTEST_SKIP() << lease.refusal();
//   auto answer = testing::while_leased(lease, [&] { return client->Get("/api/..."); });
//   EXPECT_TRUE(lease.asked());   // the code under test did open the file
//   lease.release();              // from now on the file opens at once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

namespace vorpix::testing {

class FileLease {
 public:
  /// Takes a write lease on \p file, which the test made (so that it owns
  /// it): any open of the file breaks it.
  explicit FileLease(const std::filesystem::path& file);
  /// Gives the lease up.
  ~FileLease();
  FileLease(FileLease&& other) noexcept;
  FileLease& operator=(FileLease&&) = delete;
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;

  bool held() const { return refusal_.empty(); }
  /// Why the kernel refused the lease (empty when it is held).
  const std::string& refusal() const { return refusal_; }
  /// True once an open has asked for the lease (and it is not given up yet).
  bool asked() const;
  /// Waits until an open asks for the lease; false when none did in \p wait.
  bool wait_until_asked(std::chrono::milliseconds wait = std::chrono::seconds(20)) const;
  /// Gives the lease up: an open that waits for it goes on.
  void release();

 private:
  std::atomic<int> fd_{-1};  // given up from any thread
  std::string refusal_;
};

/// Runs \p work on a thread of its own and answers its result. When it is
/// not done within \p wait (it waits for the holder to let go) the test fails
/// and the lease is given up, so that the work ends.
template <typename Work>
std::invoke_result_t<Work> while_leased(FileLease& lease, Work work,
                                        std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << "still not done after " << wait.count()
                  << " ms: something waited for the lease to be given up";
    lease.release();
  }
  return done.get();
}

}  // namespace vorpix::testing
