#pragma once
// The first read of one file held back the way a slow disk (a USB-2 drive,
// a card reader) holds it, for as long as the test wants: the kernel asks
// the test before each read of the file goes on (fanotify permission
// events), so the test knows when the code under test is inside a read, and
// lets it go on with release(). Every later read goes on at once, the
// test's own included, and is counted. Marking a file takes CAP_SYS_ADMIN
// and a kernel built with fanotify's permission events; a test skips where
// the mark is refused.
//
//   testing::HeldRead slow(dir / "winners/IMG_1.JPG");
//   if (!slow.held()) GTEST_SKIP() << slow.refusal();
//   auto step = std::async(std::launch::async, [&] { return post_api(...); });
//   ASSERT_TRUE(slow.wait_until_reading());   // the step is inside its read now
//   ...                                       // what must answer meanwhile
//   slow.release();                           // that read and all later ones go on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace vorpix::testing {

class HeldRead {
 public:
  /// Marks \p file: from now on its next read waits until release().
  explicit HeldRead(const std::filesystem::path& file);
  /// Lets every waiting read go on and takes the mark away.
  ~HeldRead();
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  bool held() const { return refusal_.empty(); }
  /// Why the kernel refused the mark (empty when it is in place).
  const std::string& refusal() const { return refusal_; }
  /// Waits until the held read waits; false when none came within \p wait.
  bool wait_until_reading(std::chrono::milliseconds wait = std::chrono::seconds(20));
  /// The held read goes on (and any later one at once).
  void release();
  /// Reads of the file asked so far, the one held included.
  int reads() const { return reads_; }

 private:
  void answer_events();
  void allow(int event_fd);

  int fan_ = -1;
  int wake_ = -1;  // eventfd that ends answer_events()
  std::string refusal_;
  std::atomic<int> reads_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int waiting_ = -1;  // the event descriptor of the read held now
  std::thread thread_;
};

}  // namespace vorpix::testing
