// The four commands the shell page may call: pick_folder, backend_status,
// restart_backend and open_external_url.
//
//   bool handled = vorpix::desktop_invoke_handler(commands, "backend_status", args,
//                                                 [](CommandResult r) { answer_page(r); });
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/backend_start.h"

namespace vorpix {

/// A command's answer: the JSON text of its value, or its error text.
using CommandResult = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandResult)>;

/// Starts a program that opens \p url in the user's browser.
using UrlLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;

struct DesktopCommands {
  DesktopShell shell;
  std::shared_ptr<BackendState> state;
  /// Runs work that may block (a port probe, a restart) off the UI thread.
  std::function<void(std::function<void()>)> run_in_background;
  /// Shows the folder dialog on the UI thread; answers through `done`.
  std::function<void(FolderDialogDone done)> show_folder_dialog;
  UrlLauncher launch_url;
};

/// Opens an http or https link with \p launch; anything else is refused
/// before a program is started.
std::expected<void, std::string> open_external_url(std::string_view url, const UrlLauncher& launch);

/// Runs the command \p name (matched exactly) with \p args and answers through
/// \p reply, possibly later and from another thread. False, without a reply,
/// for a name that is not one of the four.
bool desktop_invoke_handler(const DesktopCommands& commands, std::string_view name,
                            const nlohmann::json& args, CommandReply reply);

}  // namespace vorpix
