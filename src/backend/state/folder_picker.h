#pragma once
// The native folder dialog as the backend sees it: a callback that the
// desktop shell lends to the server, called from the server's worker threads
// (never from the user-interface thread) and blocking until the user answers.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorpix {

/// A chosen folder, nothing when the user cancelled, or an error text.
using FolderPickerResult = std::expected<std::optional<std::filesystem::path>, std::string>;

/// Shows the dialog on the user-interface thread and waits for its answer.
/// Must be safe to call from any thread, several at once.
using FolderPickerFn = std::function<FolderPickerResult()>;

/// Shared between the shell and every copy of the handlers' state.
using FolderPicker = std::shared_ptr<const FolderPickerFn>;

}  // namespace vorpix
