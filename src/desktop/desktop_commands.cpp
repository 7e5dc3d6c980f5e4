/*
 * Turns a command name and JSON arguments from the page into work on the shell, and the outcome
 * into JSON text or an error text. The two backend commands go through run_in_background because a
 * probe or restart may block; a folder pick answers from its dialog's callback, and a link answers
 * before the handler returns. The result tells only whether the name was known, so a command that
 * fails still gives true.
 */
#include "desktop/desktop_commands.h"

#include <optional>

#include "error/propagate.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<void, std::string> open_external_url(std::string_view url,
                                                   const UrlLauncher& launch) {
  std::string link(trim_unicode(url));
  if (!link.starts_with("http://") && !link.starts_with("https://")) {
    return std::unexpected("只能打开 http/https 下载链接");
  }
  VORPIX_RETURN_IF_ERROR(launch(link), "打开下载链接失败：" + _);
  return {};
}

bool desktop_invoke_handler(const DesktopCommands& commands, std::string_view name,
                            const nlohmann::json& args, CommandReply reply) {
  if (name == "pick_folder") {
    commands.show_folder_dialog(
        [reply = std::move(reply)](std::optional<std::filesystem::path> folder) {
          reply(folder ? json_text(path_text(*folder)) : std::string("null"));
        });
    return true;
  }
  if (name == "backend_status") {
    // Copies the shared pointer, because the work may run after this call has returned.
    commands.run_in_background([state = commands.state, reply = std::move(reply)] {
      reply(serialize_backend_status(refresh_backend_status(*state)));
    });
    return true;
  }
  if (name == "restart_backend") {
    commands.run_in_background(
        [shell = commands.shell, state = commands.state, reply = std::move(reply)] {
          auto status = start_backend(shell, *state);
          if (status) {
            reply(serialize_backend_status(*status));
          } else {
            reply(std::unexpected(status.error()));
          }
        });
    return true;
  }
  if (name == "open_external_url") {
    auto url = args.is_object() ? args.find("url") : args.end();
    // A non-object has no keys to search, so it is sorted out before the iterator is read.
    if (!args.is_object() || url == args.end() || !url->is_string()) {
      reply(
          std::unexpected(std::string("invalid args `url` for command `open_external_url`: "
                                      "expected a text value for key `url`")));
      return true;
    }
    auto opened = open_external_url(url->get<std::string>(), commands.launch_url);
    reply(opened ? CommandResult(std::string("null"))
                 : CommandResult(std::unexpected(opened.error())));
    return true;
  }
  return false;
}

}  // namespace vorpix
