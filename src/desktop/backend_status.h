// What the window's page sees of the built-in backend, and the texts it shows.
//
//   BackendStatus s = vorpix::initial_backend_status();
//   std::string json = vorpix::serialize_backend_status(s);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorpix {

struct BackendStatus {
  bool running = false;
  bool healthy = false;
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::uint16_t> port;
  std::optional<std::string> python;  // reserved for an external backend; never set here
  std::string backend_kind;
  std::optional<std::string> backend_dir;
  std::string message;
};

/// Before any start: not running, not healthy, every optional null, the
/// not-started message.
BackendStatus initial_backend_status();

/// The status as one compact JSON object with all nine keys in their fixed
/// order (running, healthy, url, token, port, python, backend_kind,
/// backend_dir, message); absent values are null. Invalid UTF-8 becomes U+FFFD.
std::string serialize_backend_status(const BackendStatus& status);

/// The Chinese status sentences shown in the rail.
std::string not_started_message();
std::string ready_message();
std::string started_unhealthy_message();
std::string external_backend_message();

}  // namespace vorpix
