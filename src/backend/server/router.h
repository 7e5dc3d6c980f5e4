#pragma once
// Puts the route registry on an httplib server: the token guard first, then
// the 404 and 405 answers, then the route's query and body, then its handler.

#include <memory>

#include "backend/server/api_state.h"
#include "backend/server/routes.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace vorpix {

/// Serves \p routes on \p server; every handler call gets its own copy of \p state.
void install_router(httplib::Server& server, std::shared_ptr<const RouteRegistry> routes,
                    ApiState state);

/// The rest of the path after "/static/", percent-decoded; none when it is
/// not valid UTF-8.
std::optional<std::string> static_path_capture(std::string_view raw_path);

/// The static-file capture of a request routed to /static/*path.
std::string static_path_capture_of(const httplib::Request& req);

}  // namespace vorpix
