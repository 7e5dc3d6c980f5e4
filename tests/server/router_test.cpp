// The router on a real httplib server with every route of the table filled
// in by a probe handler: check order (guard, 404/405, query, body), the
// refusals, and the token rules against every route.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "backend/server/responses.h"
#include "backend/server/router.h"
#include "backend/server/routes.h"
#include "json/json_read.h"

namespace vorpix {
namespace {

// The one token the test server accepts. The near misses in the tests, such as tok-12 and
// tok%2D123, are made from it.
constexpr const char* kToken = "tok-123";

struct Probe {
  std::string folder;
  std::uint64_t count = 0;
};

// Reads the record that stands for a request body in these tests. folder is required, while count
// falls back to 0. The order of the names also matters for the array form: ["/arr", 4] gives
// folder "/arr" and count 4.
std::expected<Probe, std::string> read_probe(const JsonValue& v) {
  JsonRecord rec(v, "Probe", {"folder", "count"});
  Probe p;
  p.folder = rec.required("folder", read_json_string);
  p.count = rec.defaulted("count", read_json_u64, std::uint64_t{0});
  return rec.finish(std::move(p));
}

// Answers what the handler saw, so a test can tell that it ran and with what.
void probe_handler(const ApiState&, const httplib::Request& req, httplib::Response& res) {
  // The path as sent, still percent-encoded and cut before the query. Without a question mark
  // find() gives npos and the whole target is kept.
  const std::string path(req.target.substr(0, req.target.find('?')));
  // One handler serves nearly every route, so it chooses by path which accessor to try and puts
  // what that gave into the answer.
  nlohmann::json seen{{"handler", path}, {"method", req.method}};
  if (path == "/api/job" || path == "/api/grouping_progress") {
    const auto q = since_query_of(req);
    // null stands for a parameter that was not sent, so a test can tell it from one that was sent
    // empty or as zero.
    seen["since"] = q.since ? nlohmann::json(*q.since) : nlohmann::json(nullptr);
  } else if (path == "/api/job_log") {
    const auto q = log_name_query_of(req);
    seen["name"] = q.name ? nlohmann::json(*q.name) : nlohmann::json(nullptr);
  } else if (path == "/api/image") {
    auto query = query_map_of(req);
    seen["path"] = query["path"];
  } else if (path == "/api/start") {
    // Uses the same reader that full_registry() puts into this route's body check.
    const Probe p = body_record_of(req, read_probe);
    seen["folder"] = p.folder;
    seen["count"] = p.count;
  } else if (path == "/api/peek_folder") {
    // Goes through text to become an nlohmann::json value. A key given twice is left with its last
    // value: {"a":2,"a":3} is seen as {"a":3}.
    seen["body"] = nlohmann::json::parse(body_json_of(req).dump());
  } else if (path.starts_with("/static/")) {
    seen["capture"] = static_path_capture_of(req);
  }
  json_reply(res, seen);
}

// Walks the route table itself, so a row added there gets a handler here without a change to this
// function. The kind of input decides the body check; rows of other kinds are added with an empty
// one.
RouteRegistry full_registry() {
  RouteRegistry routes;
  for (const auto& row : route_table()) {
    BodyCheck check;
    if (row.input == RouteInput::body_record) check = body_record(read_probe);
    if (row.input == RouteInput::null_or_record) check = null_or_body_record(read_probe);
    if (row.path == "/api/status") {
      routes.add(row.method, row.path,
                 [](const ApiState&, const httplib::Request&, httplib::Response& res) {
                   // Written before the throw on purpose, so that a test can see whether this text
                   // leaks into the error answer.
                   res.body = "half an answer";
                   throw std::runtime_error("boom");
                 });
      continue;
    }
    routes.add(row.method, row.path, probe_handler, std::move(check));
  }
  return routes;
}

// One keep-alive connection that sends a request and reads its whole
// response (headers and a Content-Length body), waiting up to a minute.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~RawConnection() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same one twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  std::string exchange(const std::string& request) {
    // The requests sent this way are short, so one send() is expected to take the whole text.
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would end
    // the test program.
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string out;
    char buf[4096];
    // Stops when the response is complete, not at the end of the stream: the server keeps the
    // connection open, so that end would not come.
    while (!complete(out)) {
      pollfd p{fd_, POLLIN, 0};
      // On a time-out or an error, what has arrived so far is returned, possibly nothing, and the
      // caller's check of the status line then fails.
      if (::poll(&p, 1, 60'000) <= 0) break;  // no answer
      const auto n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // The head ends at the first blank line, and a head without a Content-Length counts as having no
  // body. With the blank line found at offset 100 and a length of 26, the response is complete at
  // 130 bytes.
  static bool complete(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const auto at = response.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". A match behind the head belongs to the body and is
    // ignored, and stoul stops at the carriage return after the digits.
    if (at != std::string::npos && at < end) length = std::stoul(response.substr(at + 16));
    return response.size() >= end + 4 + length;
  }
  int fd_;
};

class RouterTest : public ::testing::Test {
 protected:
  // Routes and limits are set before the thread starts, so no request can meet a half-configured
  // server. Binding here rather than on the thread makes port_ known to the test body.
  void SetUp() override {
    ApiState state;
    state.token = kToken;
    state.shared = make_shared_state();
    install_router(server_, std::make_shared<const RouteRegistry>(full_registry()), state);
    server_.set_payload_max_length(kMaxRequestBodyBytes);
    // A request stuck waiting for a body must show as no answer, not as a
    // late one after the read time-out.
    server_.set_read_timeout(600, 0);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return; without it the join would wait for ever, and destroying
  // a thread not joined would end the program.
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  httplib::Client client(bool with_token = true) {
    httplib::Client c("127.0.0.1", port_);
    if (with_token) c.set_default_headers({{"X-Token", kToken}});
    // Much shorter than the server's 600 seconds, so a request that gets stuck fails here as a
    // missing result.
    c.set_read_timeout(10, 0);
    return c;
  }

  // Sends raw bytes and answers the raw response (one request per connection).
  std::string raw(const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::size_t sent = 0;
    // send() may take only part of a long text, so the loop goes on from where it stopped.
    while (sent < request.size()) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[4096];
    // Reads until the server closes, so a request passed in has to carry "Connection: close". On a
    // connection kept open the loop would sit in recv() after the answer had arrived.
    while (true) {
      const auto n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Sends with the method of a table row. The body counts only for a POST with a content type; for
// GET and DELETE, and for a POST without a type, it is left out.
httplib::Result send(httplib::Client& c, Method method, const std::string& path,
                     const std::string& body = {}, const std::string& type = {}) {
  switch (method) {
    case Method::Get:
      return c.Get(path);
    case Method::Post:
      return type.empty() ? c.Post(path) : c.Post(path, body, type);
    case Method::Delete:
      return c.Delete(path);
  }
  return c.Get(path);
}

// The wildcard row is a pattern and not a path one can ask for, so a sample file takes its place;
// other rows are used as they stand.
std::string concrete(std::string_view table_path) {
  return table_path == "/static/*path" ? "/static/app.js" : std::string(table_path);
}

// Rows that read JSON get a body that read_probe accepts. For the rest the text is empty, and the
// caller takes that as the sign to send no content type either.
std::string valid_body_for(const RouteSpec& row) {
  return row.input == RouteInput::body_record || row.input == RouteInput::null_or_record ||
                 row.input == RouteInput::any_json
             ? R"({"folder":"/p"})"
             : std::string{};
}

TEST_F(RouterTest, EveryRouteNeedsTheTokenExceptIndexAndStatic) {
  // Pins the size of the table, so a route added or removed has to be looked at here too: 25 GET,
  // 25 POST and 2 DELETE rows make 52.
  ASSERT_EQ(route_table().size(), 52u);
  auto anon = client(false);
  auto wrong = client(false);
  // A true prefix of the token: a comparison that stopped at the end of the shorter text would
  // accept it.
  wrong.set_default_headers({{"X-Token", "tok-12"}});
  auto good = client();
  for (const auto& row : route_table()) {
    const std::string path = concrete(row.path);
    const std::string body = valid_body_for(row);
    const std::string type = body.empty() ? "" : "application/json";
    SCOPED_TRACE(path);
    const bool exempt = path == "/" || path.starts_with("/static/");
    // No token and a wrong token must get the same refusal, word for word.
    for (auto* c : {&anon, &wrong}) {
      auto res = send(*c, row.method, path, body, type);
      ASSERT_TRUE(res);
      if (exempt) {
        EXPECT_EQ(res->status, 200);
      } else {
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(res->body, R"({"error":"forbidden token"})");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      }
    }
    // The same request with the right token, so the refusals above were due to the token and not
    // to the path or the body.
    auto res = send(good, row.method, path, body, type);
    ASSERT_TRUE(res);
    if (path == "/api/status") {
      // A handler that throws is answered as an internal error, its half
      // answer dropped, and the server goes on.
      EXPECT_EQ(res->status, 500);
      EXPECT_EQ(res->body, R"({"error":"internal error: boom"})");
      continue;
    }
    EXPECT_EQ(res->status, 200) << res->body;
    // The answer names the path the handler saw, which shows that the request reached the handler
    // as that route and not merely that something replied with 200.
    EXPECT_NE(res->body.find("\"handler\":\"" + path + "\""), std::string::npos) << res->body;
  }
}

TEST_F(RouterTest, TokenCandidatesFromHeaderAndQuery) {
  struct Case {
    const char* what;
    const char* target;
    std::optional<std::string> header_name;
    std::string header_value;
    int status;
  };
  // One good token, in the header or in the query, is enough, even when the other is wrong. The
  // query value is compared undecoded: tok%2D123 would decode to tok-123 and is still refused. Of
  // several token pieces the first one decides.
  const std::vector<Case> cases = {
      {"query only", "/api/desktop/health?token=tok-123", {}, "", 200},
      {"query second", "/api/desktop/health?a=1&token=tok-123", {}, "", 200},
      {"only the first token piece counts",
       "/api/desktop/health?token=bad&token=tok-123",
       {},
       "",
       403},
      {"piece without =", "/api/desktop/health?token&x=tok-123", {}, "", 403},
      {"percent-encoded value", "/api/desktop/health?token=tok%2D123", {}, "", 403},
      {"capitalised name", "/api/desktop/health?Token=tok-123", {}, "", 403},
      {"value keeps further =", "/api/desktop/health?token=tok-123=", {}, "", 403},
      {"lower-case header name", "/api/desktop/health", "x-token", "tok-123", 200},
      {"wrong header, right query", "/api/desktop/health?token=tok-123", "X-Token", "nope", 200},
      {"right header, wrong query", "/api/desktop/health?token=nope", "X-Token", "tok-123", 200},
      {"non-ASCII header is absent", "/api/desktop/health", "X-Token", "tok-123\xC3\xA9", 403},
      {"non-ASCII header, right query", "/api/desktop/health?token=tok-123", "X-Token", "\xC3\xA9",
       200},
      {"empty header", "/api/desktop/health", "X-Token", "", 403},
      {"index needs none", "/", {}, "", 200},
      {"static needs none", "/static/x.js", {}, "", 200},
      {"static without slash needs it", "/static", {}, "", 403},
      {"capitalised static needs it", "/Static/x.js", {}, "", 403},
      {"index.html needs it", "/index.html", {}, "", 403},
  };
  // Only the first X-Token header counts.
  EXPECT_TRUE(raw("GET /api/desktop/health HTTP/1.1\r\nHost: x\r\nX-Token: nope\r\n"
                  "X-Token: tok-123\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 403"));
  // The same two headers the other way round: the good one comes first, so the wrong one after it
  // changes nothing.
  EXPECT_TRUE(raw("GET /api/desktop/health HTTP/1.1\r\nHost: x\r\nX-Token: tok-123\r\n"
                  "X-Token: nope\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
  for (const auto& c : cases) {
    std::string request =
        std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // Without a name no header line is written at all, which is a different case from the "empty
    // header" one, where the line is there with no value.
    if (c.header_name) request += *c.header_name + ": " + c.header_value + "\r\n";
    request += "\r\n";
    // Sent as raw bytes, so that the target's encoding, the letter case of the header name and the
    // non-ASCII bytes reach the server exactly as written.
    const std::string answer = raw(request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << c.what << ": " << answer.substr(0, 40);
  }
}

TEST_F(RouterTest, UnknownPathsAndMethodsAfterTheGuard) {
  auto good = client();
  auto anon = client(false);
  // Paths are matched exactly: another letter case, a slash at the end or a doubled slash makes a
  // known path unknown.
  for (const std::string path : {"/api/nothing", "/API/job", "/api/job/", "/api//job"}) {
    auto res = good.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_TRUE(res->body.empty()) << path;
    auto refused = anon.Get(path);
    ASSERT_TRUE(refused);
    // Without the token even an unknown path is answered 403, as the guard runs before the route
    // is looked up.
    EXPECT_EQ(refused->status, 403) << path;
  }
  auto wrong_method = good.Delete("/api/job");
  ASSERT_TRUE(wrong_method);
  // The path is in the table, only not for DELETE, which makes this 405 and not 404.
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_TRUE(wrong_method->body.empty());
  auto wrong_method_anon = anon.Delete("/api/job");
  ASSERT_TRUE(wrong_method_anon);
  EXPECT_EQ(wrong_method_anon->status, 403);
  // Methods httplib keeps no handler list for go through the same checks.
  EXPECT_TRUE(
      raw("TRACE /api/job HTTP/1.1\r\nHost: x\r\nX-Token: tok-123\r\nConnection: close\r\n\r\n")
          .starts_with("HTTP/1.1 405"));
  // The same TRACE without the token: here too the guard comes before the method check.
  EXPECT_TRUE(raw("TRACE /api/job HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 403"));
  // HEAD is served by the GET handler.
  auto head = good.Head("/api/desktop/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(RouterTest, QueryRecords) {
  auto good = client();
  good.set_url_encode(false);  // send the targets byte for byte
  struct Case {
    std::string target;
    int status;
    std::string expect;  // a piece of the answer
  };
  // %2B7 decodes to "+7", which is read as 7, while a bare + in a query decodes to a space, and "
  // 7" is refused. 18446744073709551615 is 2^64 - 1, the largest value of the field, so one more
  // is an error and does not wrap round to 0.
  const std::vector<Case> cases = {
      {"/api/job?since=12", 200, R"("since":12)"},
      {"/api/job?token=x&other=1", 200, R"("since":null)"},
      {"/api/job?since=%2B7", 200, R"("since":7)"},
      {"/api/job?since=18446744073709551615", 200, R"("since":18446744073709551615)"},
      {"/api/job?since=18446744073709551616", 400, "Failed to deserialize query string: "},
      {"/api/job?since=-1", 400, "Failed to deserialize query string: "},
      {"/api/job?since=1.5", 400, "Failed to deserialize query string: "},
      {"/api/job?since=", 400, "Failed to deserialize query string: "},
      {"/api/job?since=+7", 400, "Failed to deserialize query string: "},
      {"/api/job?since=3&since=3", 400, "duplicate field `since`"},
      {"/api/grouping_progress?since=abc", 400, "Failed to deserialize query string: "},
      {"/api/job_log?name=a%20b+c.txt", 200, R"("name":"a b c.txt")"},
      {"/api/job_log?name=", 200, R"("name":"")"},
      {"/api/job_log", 200, R"("name":null)"},
      {"/api/job_log?name=a&name=b", 400, "duplicate field `name`"},
      // The image routes' map is never refused; a repeated name keeps its last value.
      {"/api/image?path=%2Fa&path=%2Fb&path", 200, R"("path":"")"},
      {"/api/image?path=%2Fa&path=%2Fb&w=x", 200, R"("path":"/b")"},
  };
  for (const auto& c : cases) {
    auto res = good.Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    EXPECT_NE(res->body.find(c.expect), std::string::npos) << c.target << " -> " << res->body;
    if (c.status == 400) {
      // Refused queries are answered as plain text, unlike the guard's refusal, which is JSON.
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, BodyRecordRefusals) {
  auto good = client();
  struct Case {
    std::string what;
    std::string body;
    std::string type;
    int status;
    std::string expect;
  };
  // The status tells which step refused: 415 for the content type, 400 for text that is not JSON,
  // 422 for JSON that does not fit the record. The "missing field" body {} gives 422 and not 400
  // because its syntax is in order.
  const std::vector<Case> cases = {
      {"text/plain", R"({"folder":"/p"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"charset parameter", R"({"folder":"/p"})", "application/json; charset=utf-8", 200,
       R"("folder":"/p")"},
      {"+json suffix", R"({"folder":"/p"})", "application/vnd.x+json", 200, R"("folder":"/p")"},
      {"empty body", "", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"not JSON", "{folder", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"missing field", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `folder`"},
      {"wrong type", R"({"folder":3})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type"},
      {"duplicate key", R"({"folder":"/a","folder":"/b"})", "application/json", 422,
       "duplicate field `folder`"},
      {"positional array", R"(["/arr", 4])", "application/json", 200,
       R"("count":4,"folder":"/arr")"},
      {"trailing text ignored", R"({"folder":"/p"} and more)", "application/json", 200,
       R"("folder":"/p")"},
      {"unknown keys ignored", R"({"folder":"/p","x":[1,2]})", "application/json", 200,
       R"("folder":"/p")"},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    auto res = c.type.empty() ? good.Post("/api/start") : good.Post("/api/start", c.body, c.type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_NE(res->body.find(c.expect), std::string::npos) << c.what << ": " << res->body;
    if (c.status != 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.what;
    }
  }
  // No content type at all.
  EXPECT_TRUE(raw("POST /api/start HTTP/1.1\r\nHost: x\r\nX-Token: tok-123\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}")
                  .starts_with("HTTP/1.1 415"));
  // The guard comes before every body check.
  auto anon = client(false);
  // Wrong in token, content type and syntax at once; the 403 shows which check comes first.
  auto refused = anon.Post("/api/start", "not json", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST_F(RouterTest, BodySizeLimit) {
  auto good = client();
  const std::string prefix = R"({"folder":"/p","pad":")";
  // The 2 taken off is the closing quote and brace, so prefix, padding and ending add up to
  // exactly the limit. "pad" is not a key of the record and is ignored, which lets the body grow
  // without changing what is read.
  std::string at_limit =
      prefix + std::string(kMaxRequestBodyBytes - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxRequestBodyBytes);
  auto ok = good.Post("/api/start", at_limit, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  std::string over = at_limit;
  // One byte more, put inside the padding string: the JSON stays valid, so its size is the only
  // thing left to refuse.
  over.insert(prefix.size(), "y");
  auto refused = good.Post("/api/start", over, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(refused->body.starts_with("Failed to buffer the request body: ")) << refused->body;
  // Routes without a body record do not look at the body, however large.
  auto undo = good.Post("/api/undo", over, "text/plain");
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->status, 200);
}

TEST_F(RouterTest, AnyShapeAndNullBodies) {
  auto good = client();
  // An array is accepted as it is, since this route takes JSON of any shape; only broken syntax,
  // as in "[1,", is refused.
  auto any = good.Post("/api/peek_folder", R"([1,{"a":2,"a":3}])", "application/json");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, 200);
  EXPECT_NE(any->body.find(R"("body":[1,{"a":3}])"), std::string::npos) << any->body;
  auto bad = good.Post("/api/peek_folder", "[1,", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // A key given twice does not excuse what follows it from the syntax check.
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  for (const std::string route : {"/api/peek_folder", "/api/start"}) {
    // The first body has stray text inside the object, the second a value nested 129 arrays deep.
    // On both routes the syntax error has to win over the repeated key, so the answer is 400 and
    // not 422 or 200.
    for (const std::string& body : {std::string(R"({"a":1,"a":2,"folder":"/photos" garbage)"),
                                    R"({"a":1,"a":2,"folder":)" + too_deep + "}"}) {
      auto broken = good.Post(route, body, "application/json");
      ASSERT_TRUE(broken);
      EXPECT_EQ(broken->status, 400) << route << " " << body;
      EXPECT_TRUE(broken->body.starts_with("Failed to parse the request body as JSON: "))
          << route << ": " << broken->body;
    }
  }
  // null is accepted in place of a record on this route. true is valid JSON too, but neither null
  // nor a record, so it passes the parser and is refused with 422.
  auto null_body = good.Post("/api/llm/test", "null", "application/json");
  ASSERT_TRUE(null_body);
  EXPECT_EQ(null_body->status, 200);
  auto not_record = good.Post("/api/llm/test", "true", "application/json");
  ASSERT_TRUE(not_record);
  EXPECT_EQ(not_record->status, 422);
}

TEST_F(RouterTest, RefusedRequestsLeaveTheConnectionUsable) {
  // A refusal drops the body it did not read, so the next request on the
  // same keep-alive connection is understood.
  auto good = client();
  good.set_keep_alive(true);
  // Left unread on the connection, these bytes would be taken for the start of the next request.
  const std::string big(300'000, 'z');
  auto refused = good.Post("/api/start", big, "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  auto missing = good.Post("/api/nothing", big, "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Over the limit: refused on the content type first, then on the size.
  const std::string huge(kMaxRequestBodyBytes + 1000, ' ');
  auto wrong_type = good.Post("/api/start", huge, "text/plain");
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 415);
  auto too_big = good.Post("/api/start", huge, "application/json");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  // After four refusals in a row a small valid request must still be read from its own first byte.
  auto next = good.Post("/api/start", R"({"folder":"/after"})", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->body.find("/after"), std::string::npos);
}

TEST_F(RouterTest, RequestsWithoutALengthHaveNoBody) {
  // Neither Content-Length nor Transfer-Encoding: the body is empty and the
  // answer comes at once, whatever it is, on a connection the client keeps
  // open. (The server's read time-out is set far beyond the wait here, so
  // a server waiting for the end of the stream shows as no answer at all.)
  const std::string head = "Host: x\r\nX-Token: tok-123\r\n";
  struct Case {
    std::string request;
    std::string status;
    std::string expect;
  };
  // The cases follow the order of the checks: token, path, method, content type and last the body.
  // With a JSON content type the empty body gets as far as the parser, which gives 400.
  const std::vector<Case> cases = {
      {"POST /api/undo HTTP/1.1\r\n" + head, "200", R"("handler":"/api/undo")"},
      {"POST /api/undo HTTP/1.1\r\nHost: x\r\n", "403", "forbidden token"},
      {"POST /api/nothing HTTP/1.1\r\n" + head, "404", ""},
      {"DELETE /api/undo HTTP/1.1\r\n" + head, "405", ""},
      {"POST /api/start HTTP/1.1\r\n" + head, "415", "Content-Type"},
      {"POST /api/start HTTP/1.1\r\n" + head + "Content-Type: application/json\r\n", "400",
       "Failed to parse the request body as JSON: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A connection for each case, used twice: once for the request without a length and once for
    // the one that follows it.
    RawConnection conn(port_);
    const std::string answer = conn.exchange(c.request + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    // The 404 and 405 cases expect an empty text, which is found in any answer, so for them only
    // the status line counts.
    EXPECT_NE(answer.find(c.expect), std::string::npos) << answer;
    // Nothing of the connection was taken for a body: the next request on it
    // is understood.
    const std::string next = conn.exchange("GET /api/desktop/health HTTP/1.1\r\n" + head + "\r\n");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200")) << next;
    EXPECT_NE(next.find(R"("handler":"/api/desktop/health")"), std::string::npos) << next;
  }
}

TEST_F(RouterTest, StaticCaptureIsDecoded) {
  auto anon = client(false);
  auto res = anon.Get("/static/css/a%20b.css");
  ASSERT_TRUE(res);
  // %20 has become a space, while the slash inside the capture stays, so one wildcard covers
  // folders below /static/ as well.
  EXPECT_NE(res->body.find(R"("capture":"css/a b.css")"), std::string::npos) << res->body;
  // %FF decodes to a byte that cannot occur in UTF-8, so the capture is refused with 400 and the
  // handler gives no answer.
  auto invalid = anon.Get("/static/%FF.js");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
}

// add() accepts a route only if path, method and kind of input agree with a row of the table, and
// only once. A mistake in wiring up the handlers thus ends in a logic_error when the registry is
// filled, not in a wrong answer later.
TEST(RouteRegistryTest, RefusesWhatTheTableDoesNotHold) {
  RouteRegistry routes;
  const auto noop = [](const ApiState&, const httplib::Request&, httplib::Response&) {};
  // First a path the table does not have, then one it has under another method.
  EXPECT_THROW(routes.add(Method::Get, "/api/nothing", noop), std::logic_error);
  EXPECT_THROW(routes.add(Method::Post, "/api/job", noop), std::logic_error);
  // /api/start takes a body record, so adding it without a body check is refused. The next call is
  // the reverse: a check on a route that takes no record.
  EXPECT_THROW(routes.add(Method::Post, "/api/start", noop), std::logic_error);
  EXPECT_THROW(routes.add(Method::Get, "/api/job", noop, body_record(read_probe)),
               std::logic_error);
  // Accepted, which shows that the refusals above had other causes. The same call again is then
  // refused for the repetition alone.
  routes.add(Method::Get, "/api/job", noop);
  EXPECT_THROW(routes.add(Method::Get, "/api/job", noop), std::logic_error);
}

TEST(RouteRegistryTest, TableCounts) {
  int get = 0, post = 0, del = 0;
  // A set, so a path listed under two methods counts once: 52 rows with 48 different paths leave
  // four rows that repeat a path.
  std::set<std::string_view> paths;
  for (const auto& row : route_table()) {
    paths.insert(row.path);
    (row.method == Method::Get ? get : row.method == Method::Post ? post : del)++;
  }
  EXPECT_EQ(paths.size(), 48u);
  EXPECT_EQ(get, 25);
  EXPECT_EQ(post, 25);
  EXPECT_EQ(del, 2);
}

}  // namespace
}  // namespace vorpix
