#pragma once
// The API's route table and how a subsystem puts its handlers into it.
//
// The table itself (every path, its methods and what each reads from the
// request) is fixed in route_table.cpp. A subsystem fills in its handlers in
// its own routes_<subsystem>.cpp:
//
//   void register_job_routes(RouteRegistry& routes) {
//     routes.add(Method::Get, "/api/job", handle_job);                  // reads SinceQuery
//     routes.add(Method::Post, "/api/start", handle_start, body_record(read_start_request));
//   }
//
// A route of the table that no subsystem has filled in answers 404 like any
// unknown path. Adding a handler for a path or method that the table lacks,
// or without the body check the table asks for, throws std::logic_error when
// the server starts (and so fails the route tests).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/server/api_state.h"
#include "backend/server/request_records.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vorpix {

enum class Method { Get, Post, Delete };

/// What a route reads from the request before its handler runs.
enum class RouteInput {
  none,            ///< nothing; a body, if sent, is not read
  path_capture,    ///< the rest of the path (/static/*path)
  since_query,     ///< SinceQuery
  log_name_query,  ///< LogNameQuery
  query_map,       ///< the query as a name -> value map (never refused)
  body_record,     ///< a JSON body that must fit a record
  null_or_record,  ///< a JSON body that is null or fits a record
  any_json,        ///< a JSON body of any shape (content type, size, syntax checked)
};

/// A request handler: its own copy of the state, the request, the answer.
using RouteHandler =
    std::function<void(const ApiState&, const httplib::Request&, httplib::Response&)>;

/// One method of one path of the fixed table.
struct RouteSpec {
  Method method;
  std::string_view path;
  RouteInput input;
};

/// The fixed table: every method of every path, in registration order.
const std::vector<RouteSpec>& route_table();

/// One filled-in route.
struct RouteEntry {
  RouteSpec route;
  RouteHandler handler;
  BodyCheck body_check;  ///< for body_record and null_or_record
};

/// The routes of one server, filled in by the subsystems' register functions.
class RouteRegistry {
 public:
  /// Fills in the handler of \p method on \p path; the table must hold the
  /// pair, and \p check must be given exactly when the table asks for a
  /// body record.
  void add(Method method, std::string_view path, RouteHandler handler, BodyCheck check = {});

  /// The entry for an exact path and method; none when not filled in.
  const RouteEntry* find(std::string_view path, Method method) const;
  /// True when some method of \p path is filled in.
  bool has_path(std::string_view path) const;
  /// The filled-in entries, in table order.
  std::vector<const RouteEntry*> entries() const;

 private:
  std::vector<RouteEntry> entries_;
};

/// Every route of every subsystem, as the server serves them.
RouteRegistry build_route_registry();

// The register functions, one per subsystem, each in its routes_*.cpp.
void register_server_routes(RouteRegistry& routes);           // /, /static, health, app update
void register_image_routes(RouteRegistry& routes);            // photo thumbnails and originals
void register_session_routes(RouteRegistry& routes);          // the culling session
void register_job_routes(RouteRegistry& routes);              // the analysis job and folders
void register_model_component_routes(RouteRegistry& routes);  // model components
void register_llm_routes(RouteRegistry& routes);              // AI provider settings
void register_watermark_routes(RouteRegistry& routes);        // watermark export

}  // namespace vorpix
