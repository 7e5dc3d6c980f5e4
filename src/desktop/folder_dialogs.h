// The native folder dialog as the backend borrows it. A backend thread asks
// for a folder; the dialog is shown on the window's UI thread, and the asking
// thread waits for the answer. A stop of the backend, or the window closing,
// fails every open request at once, so neither side can wait for the other
// for ever.
//
//   auto dialogs = std::make_shared<FolderDialogs>(g_main_context_default(), show_gtk_dialog);
//   auto outcome = dialogs->pick();   // on a backend thread
#pragma once

#include <glib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/state/folder_picker.h"

namespace vorpix {

/// A chosen folder, nothing when the user cancelled, or an error text.
using FolderDialogOutcome = FolderPickerResult;

/// Called with the user's answer: a folder, or nothing on cancel.
using FolderDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

/// Shows one dialog on the UI thread and answers through `done` (at most
/// once). Returns a function that closes the dialog without an answer.
using ShowFolderDialog = std::function<std::function<void()>(FolderDialogDone done)>;

class FolderDialogs : public std::enable_shared_from_this<FolderDialogs> {
 public:
  /// \p ui is the context the UI thread iterates; \p show runs there.
  FolderDialogs(GMainContext* ui, ShowFolderDialog show);
  ~FolderDialogs();
  FolderDialogs(const FolderDialogs&) = delete;
  FolderDialogs& operator=(const FolderDialogs&) = delete;

  /// Shows the dialog on the UI thread and blocks until it answers or the
  /// request is failed by suspend(). Never call it on the UI thread.
  FolderDialogOutcome pick();

  /// Fails every open request with "系统选择对话框没有返回结果: " + \p reason,
  /// closes their dialogs, and refuses new requests with
  /// "无法调度系统选择对话框: " + \p reason until resume().
  void suspend(const std::string& reason);
  void resume();

  /// The callback lent to the backend: pick() on this host.
  FolderPicker make_picker();

 private:
  struct Request;
  void show_on_ui(std::uint64_t id);
  void settle(std::uint64_t id, FolderDialogOutcome outcome);

  GMainContext* ui_;
  ShowFolderDialog show_;
  std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Request>> open_;
};

}  // namespace vorpix
