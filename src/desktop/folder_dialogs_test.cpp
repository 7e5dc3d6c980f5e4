/*
 * Tests FolderDialogs against a fake UI instead of GTK dialogs. A pick() that waits runs in a
 * std::async thread while the test thread plays the user and then reads the future. A refused
 * pick() returns at once, so that one runs on the test thread itself.
 */
#include "desktop/folder_dialogs.h"

#include "support/desktop_fake_ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vorpix {
namespace {

using desktop_testing::FakeUi;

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
  // Two levels: the outcome holds a value, so there was no error, and that value is an empty
  // optional, which means cancel.
  EXPECT_FALSE(outcome->has_value());
}

TEST(FolderDialogs, TwoCallersEachGetTheirOwnAnswer) {
  FakeUi ui;
  auto dialogs = std::make_shared<FolderDialogs>(ui.context(), ui.show());
  auto a = std::async(std::launch::async, [&] { return dialogs->pick(); });
  // b starts only once a's dialog is up, which fixes a as dialog 0 and b as dialog 1.
  ui.wait_shown(1);
  auto b = std::async(std::launch::async, [&] { return dialogs->pick(); });
  // Answering b first shows that answers go by request and not by order of arrival.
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
  for (int i = 0; i < 200 && ui.closed_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ui.closed_, 1);
  // Request 1 has left the map, so settle() drops this answer.
  ui.answer(1, 0, std::filesystem::path("/late"));

  dialogs->resume();
  auto again = std::async(std::launch::async, [&] { return dialogs->pick(); });
  // The refused pick() opened no dialog, so this is the second one, at index 1.
  ui.answer(2, 1, std::filesystem::path("/again"));
  EXPECT_EQ(again.get().value(), std::filesystem::path("/again"));
}

}  // namespace
}  // namespace vorpix
