#pragma once
// An outside web server for client tests: HTTP or HTTPS on 127.0.0.1,
// serving files from memory with byte ranges, and answering with a scripted
// fault when a test asks for one (a dropped connection, a stall, a server
// that ignores ranges or names the wrong one, a 416, a 500, extra bytes, a
// slow but steady body).
// It records the Range header of every request, so a test can see what the
// client asked for. Link: vorpix_testing with PkgConfig::HTTPLIB.
//
//   vorpix::testing::WebServer web;                       // or WebServer(make_certificate(dir))
//   web.serve("/c/model.onnx", {.body = bytes});
//   web.serve("/c/big.onnx", {.body = bytes, .fault = Fault::drop, .fault_at = 4096});
//   fetch(web.url("/c/model.onnx"));
//   EXPECT_EQ(web.ranges_seen("/c/big.onnx"), (std::vector<std::string>{"", "bytes=4096-"}));

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorpix::testing {

enum class Fault {
  none,
  drop,          ///< the connection closes after fault_at body bytes of each answer
  stall,         ///< fault_at body bytes, then nothing until release_stalls() or the server stops
  ignore_range,  ///< a range request is answered 200 with the whole file
  wrong_range,   ///< a range request is answered 206 from one byte before the asked offset
  always_416,    ///< every answer is 416 with "bytes */size"
  status_500,    ///< every answer is 500
  extra_bytes,   ///< the whole file followed by fault_at more bytes
  chunked,       ///< no Content-Length: sent in chunks
  slow,          ///< the body at fault_at bytes a second, in steady pieces of 4 KiB
};

/// One file as the server answers it.
struct ServedFile {
  std::string body{};
  Fault fault = Fault::none;
  std::size_t fault_at = 0;
  std::string content_type = "application/octet-stream";
  /// How many answers the fault applies to; later ones are served plainly.
  int fault_times = 1 << 30;
};

/// A certificate and its key for 127.0.0.1, made by `openssl req -x509`.
struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

/// Makes a fresh self-signed certificate for IP 127.0.0.1 in \p dir; throws
/// when openssl cannot make one.
Certificate make_certificate(const std::filesystem::path& dir);

/// An httplib server on 127.0.0.1 with its accept loop on a thread of its
/// own: add the handlers, start(), and the destructor (or stop()) ends the
/// loop and joins it. httplib ignores a stop() that comes before its loop has
/// begun, so stop() waits for the loop to be running (or to have ended).
class ListeningServer {
 public:
  /// Plain HTTP, or HTTPS with \p tls; throws when the server cannot be made.
  explicit ListeningServer(const std::optional<Certificate>& tls = std::nullopt);
  ~ListeningServer();
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  /// The server, to add handlers (before requests arrive).
  httplib::Server& http() { return *server_; }
  /// Binds a free port on 127.0.0.1 and starts accepting; throws when it cannot bind.
  void start();
  /// Ends the accept loop and waits for the open requests; idempotent.
  void stop();
  /// "http://127.0.0.1:<port><path>" (https with a certificate).
  std::string url(std::string_view path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  int port_ = 0;
  bool tls_ = false;
};

class WebServer {
 public:
  /// Plain HTTP, or HTTPS with \p tls.
  explicit WebServer(std::optional<Certificate> tls = std::nullopt);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// "http://127.0.0.1:<port><path>" (https with a certificate).
  std::string url(std::string_view path) const;
  /// Answers GET \p path with \p file from now on (replacing an earlier one).
  void serve(const std::string& path, ServedFile file);
  /// The Range header of each GET of \p path so far ("" when none), in order.
  std::vector<std::string> ranges_seen(const std::string& path) const;
  /// Lets every stalled answer go on.
  void release_stalls();
  /// The underlying server, for handlers of a test's own (add before requests).
  httplib::Server& raw() { return listener_.http(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res);

  ListeningServer listener_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stalls_released_ = false;
  bool stopping_ = false;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, std::vector<std::string>> ranges_;
};

}  // namespace vorpix::testing
