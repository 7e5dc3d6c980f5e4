// A stand-in for the window's UI thread in headless tests: a private main
// context iterated by a thread of its own, and a folder dialog that records
// each request so the test can answer it (or leave it open) as a user would.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/folder_dialogs.h"

namespace vorpix::desktop_testing {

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
    ASSERT_TRUE(
        shown_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= count; }));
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

}  // namespace vorpix::desktop_testing
