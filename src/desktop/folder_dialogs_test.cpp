#include "desktop/folder_dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

namespace vorpix {
namespace {

// A UI thread of its own: iterates a private main context until stopped.
// The stand-in dialog records each request's answer function; the test
// answers them from that thread, as a user would.
class FakeUi {
 public:
  FakeUi() : context_(g_main_context_new()) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stop_) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeUi() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }

  ShowFolderDialog show() {
    return [this](FolderDialogDone done) {
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(done));
      shown_cv_.notify_all();
      return std::function<void()>([this] { ++closed_; });
    };
  }
  // Waits until \p count dialogs are open, then answers dialog \p index on the UI thread.
  void answer(std::size_t count, std::size_t index, std::optional<std::filesystem::path> folder) {
    wait_shown(count);
    FolderDialogDone done;
    {
      std::lock_guard lock(mutex_);
      done = shown_[index];
    }
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([done, folder] { done(folder); }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void wait_shown(std::size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(shown_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= count; }));
  }
  GMainContext* context() const { return context_; }
  std::atomic<int> closed_{0};

 private:
  GMainContext* context_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable shown_cv_;
  std::vector<FolderDialogDone> shown_;
};

TEST(FolderDialogs, BackendThreadGetsTheChosenFolderOrNothingOnCancel) {
  FakeUi ui;
  auto dialogs = std::make_shared<FolderDialogs>(ui.context(), ui.show());
  FolderPicker picker = dialogs->make_picker();

  auto chosen = std::async(std::launch::async, [&] { return (*picker)(); });
  ui.answer(1, 0, std::filesystem::path("/photos/shoot 1"));
  auto outcome = chosen.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, std::filesystem::path("/photos/shoot 1"));

  auto cancelled = std::async(std::launch::async, [&] { return (*picker)(); });
  ui.answer(2, 1, std::nullopt);
  outcome = cancelled.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->has_value());
}

TEST(FolderDialogs, TwoCallersEachGetTheirOwnAnswer) {
  FakeUi ui;
  auto dialogs = std::make_shared<FolderDialogs>(ui.context(), ui.show());
  auto a = std::async(std::launch::async, [&] { return dialogs->pick(); });
  ui.wait_shown(1);
  auto b = std::async(std::launch::async, [&] { return dialogs->pick(); });
  ui.answer(2, 1, std::filesystem::path("/b"));
  ui.answer(2, 0, std::filesystem::path("/a"));
  EXPECT_EQ(a.get().value(), std::filesystem::path("/a"));
  EXPECT_EQ(b.get().value(), std::filesystem::path("/b"));
}

TEST(FolderDialogs, SuspendFailsOpenDialogsAndRefusesNewOnesUntilResumed) {
  FakeUi ui;
  auto dialogs = std::make_shared<FolderDialogs>(ui.context(), ui.show());
  auto waiting = std::async(std::launch::async, [&] { return dialogs->pick(); });
  ui.wait_shown(1);

  dialogs->suspend("the backend is stopping");
  auto failed = waiting.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "系统选择对话框没有返回结果: the backend is stopping");

  auto refused = dialogs->pick();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "无法调度系统选择对话框: the backend is stopping");

  // The open dialog was closed on the UI thread; a late answer changes nothing.
  for (int i = 0; i < 200 && ui.closed_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ui.closed_, 1);
  ui.answer(1, 0, std::filesystem::path("/late"));

  dialogs->resume();
  auto again = std::async(std::launch::async, [&] { return dialogs->pick(); });
  ui.answer(2, 1, std::filesystem::path("/again"));
  EXPECT_EQ(again.get().value(), std::filesystem::path("/again"));
}

}  // namespace
}  // namespace vorpix
