/*
 * Turns a dialog on the UI thread into a blocking call for other threads. pick() files a numbered
 * request in open_ and waits on its future; show_on_ui() finds it by number and shows the dialog.
 * settle() or suspend() answers it and takes it out of the map, both under mutex_.
 */
#include "desktop/folder_dialogs.h"

#include <future>
#include <vector>

#include "desktop/main_context.h"

namespace vorpix {

struct FolderDialogs::Request {
  std::promise<FolderDialogOutcome> answer;
  bool settled = false;         // guarded by FolderDialogs::mutex_
  std::function<void()> close;  // UI thread only
};

FolderDialogs::FolderDialogs(GMainContext* ui, ShowFolderDialog show)
    : ui_(g_main_context_ref(ui)), show_(std::move(show)) {}

FolderDialogs::~FolderDialogs() {
  g_main_context_unref(ui_);
}

FolderDialogOutcome FolderDialogs::pick() {
  std::future<FolderDialogOutcome> answer;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (refusal_) return std::unexpected("无法调度系统选择对话框: " + *refusal_);
    id = next_id_++;
    auto request = std::make_shared<Request>();
    answer = request->answer.get_future();
    open_.emplace(id, std::move(request));
  }
  // mutex_ is free by now, because this can run show_on_ui() on the spot, which locks it.
  run_on_context(ui_, [self = shared_from_this(), id] { self->show_on_ui(id); });
  return answer.get();
}

void FolderDialogs::show_on_ui(std::uint64_t id) {
  std::shared_ptr<Request> request;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;  // failed before the UI thread got to it
    request = it->second;
  }
  std::weak_ptr<FolderDialogs> weak = weak_from_this();
  // Called without the lock, so a dialog that answers at once can enter settle(); the weak pointer
  // stops an open dialog from keeping this object alive.
  request->close = show_([weak, id](std::optional<std::filesystem::path> folder) {
    if (auto self = weak.lock()) self->settle(id, std::move(folder));
  });
}

void FolderDialogs::settle(std::uint64_t id, FolderDialogOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  // A late answer finds its number gone and is dropped; setting the promise twice would throw.
  if (it == open_.end() || it->second->settled) return;
  it->second->settled = true;
  it->second->answer.set_value(std::move(outcome));
  open_.erase(it);
}

void FolderDialogs::suspend(const std::string& reason) {
  std::vector<std::shared_ptr<Request>> failed;
  {
    std::lock_guard lock(mutex_);
    refusal_ = reason;
    for (auto& [id, request] : open_) {
      request->settled = true;
      request->answer.set_value(std::unexpected("系统选择对话框没有返回结果: " + reason));
      // Keeps the request alive past clear() until the UI thread has closed its dialog.
      failed.push_back(request);
    }
    open_.clear();
  }
  if (failed.empty()) return;
  // The dialogs themselves belong to the UI thread: close them there.
  run_on_context(ui_, [failed = std::move(failed)] {
    for (const auto& request : failed) {
      // Empty when the dialog was never shown.
      if (request->close) request->close();
    }
  });
}

FolderPicker FolderDialogs::make_picker() {
  return std::make_shared<const FolderPickerFn>(
      [self = shared_from_this()] { return self->pick(); });
}

void FolderDialogs::resume() {
  std::lock_guard lock(mutex_);
  refusal_.reset();
}

}  // namespace vorpix
