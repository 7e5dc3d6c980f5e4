#include "desktop/desktop_commands.h"

#include <glib.h>

#include <optional>

#include "text/path_text.h"

namespace vorpix {
namespace {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  // Walks UTF-8 characters from both ends; a byte that does not start a valid
  // character ends the trim on that side.
  // The characters with the Unicode White_Space property.
  auto is_space = [](gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const char* p = text.data() + begin;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - begin));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_space(c)) break;
    begin = static_cast<std::size_t>(g_utf8_next_char(p) - text.data());
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const char* p = text.data() + start;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(end - start));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::expected<void, std::string> open_external_url(std::string_view url,
                                                   const UrlLauncher& launch) {
  std::string link = trim_unicode_space(url);
  if (!link.starts_with("http://") && !link.starts_with("https://")) {
    return std::unexpected("只能打开 http/https 下载链接");
  }
  if (auto started = launch(link); !started) {
    return std::unexpected("打开下载链接失败：" + started.error());
  }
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
