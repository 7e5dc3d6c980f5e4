// Request dispatch: guard, route, inputs, handler.
#include "backend/server/router.h"

#include <httplib.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "backend/server/responses.h"
#include "backend/server/token_guard.h"
#include "text/utf8.h"

namespace vorpix {

namespace {

// The closing slash is part of the prefix, so "/static" alone is looked up as an ordinary path.
constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kStaticRoute = "/static/*path";

// Names are compared case-sensitively. No value means that the registry cannot serve the method,
// which ends in 405 on a known path.
std::optional<Method> method_of(std::string_view name) {
  // HEAD is answered by the GET handler (httplib leaves the body out).
  if (name == "GET" || name == "HEAD") return Method::Get;
  if (name == "POST") return Method::Post;
  if (name == "DELETE") return Method::Delete;
  return std::nullopt;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for -1 before they
// calculate with the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads and drops whatever body the client sent, so that the connection
// stays usable for its next request. Our own answer is written afterwards.
void drain_body(const httplib::ContentReader* reader, httplib::Response& res) {
  if (reader == nullptr) return;
  (*reader)([](const char*, std::size_t) { return true; });
  // In httplib -1 means that no status has been set. A failed read can leave an error code here,
  // which would otherwise go out with a handler that sets no status itself.
  res.status = -1;
}

// Forgets whatever a failed handler had put into its answer.
void clear_response(httplib::Response& res) {
  // The status stays as it is because the error_reply that follows sets it. A header left behind,
  // such as a cache or image header, would be sent along with the error.
  res.headers.clear();
  res.body.clear();
}

// One const instance serves all requests, possibly on several threads at once, so a call must not
// change its members.
struct Dispatcher {
  std::shared_ptr<const RouteRegistry> routes;
  ApiState state;

  void operator()(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader) const {
    // A request that announces neither a length nor a transfer coding has no
    // body (what `curl -X POST` sends); reading one would wait for the end of
    // the stream, holding the answer until the read time-out.
    if (reader != nullptr && !req.has_header("Content-Length") &&
        !req.has_header("Transfer-Encoding")) {
      // From here on a null reader means that there is no body to receive: drain_body returns at
      // once and read_body falls back to req.body.
      reader = nullptr;
    }
    // The guard comes before the route lookup, so a request it refuses gets the same 403 for known
    // and unknown paths.
    if (!require_token(state.token, req)) {
      drain_body(reader, res);
      return error_reply(res, ErrorKind::forbidden, "forbidden token");
    }

    const std::string_view raw_path = request_path_of_target(req.target);
    // Every path under /static/ takes the single table row for static files; the rest of the path
    // is looked at later, in the input step.
    const std::string_view route_path =
        raw_path.starts_with(kStaticPrefix) ? kStaticRoute : raw_path;
    // The registry is asked, not the table, so a table row that nobody filled in also ends here.
    if (!routes->has_path(route_path)) {
      drain_body(reader, res);
      return empty_reply(res, 404);
    }
    const auto method = method_of(req.method);
    const RouteEntry* entry = method ? routes->find(route_path, *method) : nullptr;
    if (entry == nullptr) {
      drain_body(reader, res);
      std::string allow;
      // Collects the methods filled in for this path, in table order. With all three on
      // /api/llm/provider the header reads "GET,HEAD,POST,DELETE"; HEAD goes with GET because
      // method_of sends both to the same handler.
      for (const auto* other : routes->entries()) {
        if (other->route.path != route_path) continue;
        if (!allow.empty()) allow += ",";
        allow += other->route.method == Method::Get    ? "GET,HEAD"
                 : other->route.method == Method::Post ? "POST"
                                                       : "DELETE";
      }
      empty_reply(res, 405);
      res.set_header("Allow", allow);
      return;
    }

    std::string body;
    // This step only decides whether the input is acceptable. The decoded path or query is thrown
    // away, and the handler reads it again from the request, as static_path_capture_of does.
    switch (entry->route.input) {
      case RouteInput::path_capture:
        if (!static_path_capture(raw_path)) {
          drain_body(reader, res);
          return text_reply(res, "Invalid URL: path is not valid UTF-8", 400);
        }
        drain_body(reader, res);
        break;
      case RouteInput::since_query:
        if (auto q = read_since_query(query_of_target(req.target)); !q) {
          drain_body(reader, res);
          return refuse_query(res, q.error());
        }
        drain_body(reader, res);
        break;
      case RouteInput::log_name_query:
        if (auto q = read_log_name_query(query_of_target(req.target)); !q) {
          drain_body(reader, res);
          return refuse_query(res, q.error());
        }
        drain_body(reader, res);
        break;
      case RouteInput::none:
      case RouteInput::query_map:
        drain_body(reader, res);
        break;
      case RouteInput::body_record:
      case RouteInput::null_or_record:
      case RouteInput::any_json: {
        // The type is checked before the body is kept, so a body of the wrong type is drained
        // without being stored.
        if (!req.has_header("Content-Type") ||
            !is_json_content_type(req.get_header_value("Content-Type"))) {
          drain_body(reader, res);
          return refuse_content_type(res);
        }
        // On failure read_body has already written the answer, and nothing may be added to it.
        if (!read_body(req, res, reader, body)) return;
        auto doc = parse_json_document(body, JsonParseMode::prefix);
        // A syntax error refuses all three JSON inputs. Any other parse error refuses only the
        // record inputs below; for any_json the request still goes on to the handler.
        if (!doc && doc.error().kind == JsonErrorKind::syntax) {
          return refuse_body_syntax(res, doc.error().message);
        }
        if (entry->route.input != RouteInput::any_json) {
          if (!doc) return refuse_body_data(res, doc.error().message);
          // The check can be called without a test because RouteRegistry::add refuses a record
          // route that lacks one. The document is known to be valid here, since the line above
          // returned otherwise.
          if (auto fits = entry->body_check(doc->root()); !fits) {
            return refuse_body_data(res, fits.error());
          }
        }
        break;
      }
    }

    const ApiState call_state = state;
    if (body.empty()) return run_handler(*entry, call_state, req, res);
    // The request is const, so a received body travels in a copy of it, where the handler finds it
    // as req.body. Requests without a body skip this copy.
    httplib::Request with_body = req;
    with_body.body = std::move(body);
    run_handler(*entry, call_state, with_body, res);
  }

  // Receives the whole body, up to the limit; answers the refusal itself
  // and false when it cannot.
  static bool read_body(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader, std::string& body) {
    if (reader == nullptr) {
      body = req.body;
      return true;
    }
    bool too_long = false;
    const bool ok = (*reader)([&](const char* data, std::size_t size) {
      // The size is tested before the append, so the buffer never grows past the limit, and a body
      // of exactly the limit is accepted. With a limit of 10, chunks of 6 and 4 pass, while 6 and
      // 5 stop at the second. Returning false makes httplib stop reading, and too_long tells this
      // stop from a broken connection.
      if (body.size() + size > kMaxRequestBodyBytes) {
        too_long = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (ok) {
      res.status = -1;
      return true;
    }
    // A 413 can also come from httplib's own payload limit, in which case too_long is still false.
    if (too_long || res.status == 413) {
      refuse_body_buffer(res, 413, "length limit exceeded");
    } else {
      refuse_body_buffer(res, 400, "error reading a body from connection");
    }
    return false;
  }

  // No exception leaves this function. A handler may throw after writing part of its answer, so
  // both branches clear that part before they write the error.
  static void run_handler(const RouteEntry& entry, const ApiState& state,
                          const httplib::Request& req, httplib::Response& res) {
    try {
      entry.handler(state, req, res);
    } catch (const std::exception& e) {
      clear_response(res);
      error_reply(res, ErrorKind::internal, std::string("internal error: ") + e.what());
    } catch (...) {
      clear_response(res);
      error_reply(res, ErrorKind::internal, "internal error");
    }
  }
};

}  // namespace

// A path that ends right after the prefix gives an empty text, not none. Only the prefix and the
// encoding are judged here: "%2e%2e" comes out as ".." and "%2F" as a slash, so the caller must
// check the result as a path.
std::optional<std::string> static_path_capture(std::string_view raw_path) {
  if (!raw_path.starts_with(kStaticPrefix)) return std::nullopt;
  const std::string_view rest = raw_path.substr(kStaticPrefix.size());
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An incomplete or malformed escape is kept as it stands: "100%" and "%zz" come out unchanged.
    // A valid one becomes one byte, so "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
        hex_value(rest[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      // Steps over the two digits, so decoded text is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  // Tested after decoding because one character can be spread over several escapes: "%C3%A9" is a
  // valid é, while "%FF" alone is refused.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string static_path_capture_of(const httplib::Request& req) {
  auto capture = static_path_capture(request_path_of_target(req.target));
  // The dispatcher has already tried the same decoding, so this throws only when called for a
  // request of another route; run_handler would then answer 500.
  if (!capture) throw std::logic_error("static capture read on a request the router refused");
  return *capture;
}

// The handlers below share ownership of one dispatcher, which keeps the registry and state alive
// as long as the server holds them. Install them before the server starts to listen.
void install_router(httplib::Server& server, std::shared_ptr<const RouteRegistry> routes,
                    ApiState state) {
  auto dispatch =
      std::make_shared<const Dispatcher>(Dispatcher{std::move(routes), std::move(state)});
  // httplib matches its own patterns on the decoded path; this one takes
  // every path (new lines included) so that our router decides alone.
  const std::string any = "[\\s\\S]*";
  const auto with_reader = [dispatch](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    (*dispatch)(req, res, &reader);
  };
  const auto without_reader = [dispatch](const httplib::Request& req, httplib::Response& res) {
    (*dispatch)(req, res, nullptr);
  };
  // httplib also uses the GET handlers for HEAD. OPTIONS, PUT and PATCH are registered although
  // method_of does not know them, so that they too pass the guard and get our 404 or 405.
  server.Get(any, without_reader);
  server.Options(any, without_reader);
  server.Post(any, with_reader);
  server.Put(any, with_reader);
  server.Patch(any, with_reader);
  server.Delete(any, with_reader);
  // Methods httplib has no handler list for (CONNECT, TRACE, ...) would get
  // its bare 404; answer them here, guard first, like every other request.
  server.set_pre_routing_handler([dispatch](const httplib::Request& req, httplib::Response& res) {
    static constexpr std::string_view kListed[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                   "PATCH", "DELETE", "OPTIONS"};
    for (const auto name : kListed) {
      // Listed methods must continue to the handlers above; answering them here would pass no
      // reader, and their bodies would go unread.
      if (req.method == name) return httplib::Server::HandlerResponse::Unhandled;
    }
    (*dispatch)(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  // run_handler already catches what a handler throws. This covers exceptions from the rest of the
  // dispatch, such as a failed allocation while the body is being collected.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        clear_response(res);
        error_reply(res, ErrorKind::internal, "internal error");
      });
}

}  // namespace vorpix
