/*
 * Runs an in-process HTTP or HTTPS server whose answers go wrong in the way a test asked for.
 * ListeningServer owns the httplib server and its accept thread; WebServer puts one route on it
 * and sends each request under /files/ through answer(), which notes the Range header, picks the
 * stored file and shapes status, headers and body. Requests run on httplib's threads, so the
 * files, the noted ranges and the two release flags share one mutex. Stalled and slow bodies wait
 * on released_, which release_stalls() and the destructor signal.
 */
#include "support/web_server.h"

#include "support/run_program.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vorpix::testing {

namespace {

// "bytes=N-" -> N; none for any other form.
std::optional<std::size_t> range_start(const std::string& value) {
  if (!value.starts_with("bytes=") || !value.ends_with("-")) return std::nullopt;
  // For "bytes=4096-", 11 characters long, this takes 4 characters from position 6: "4096". A
  // closed range such as "bytes=0-99" was turned away above and gets the whole file.
  const std::string digits = value.substr(6, value.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

}  // namespace

Certificate make_certificate(const std::filesystem::path& dir) {
  Certificate c{dir / "cert.pem", dir / "key.pem"};
  const int status =
      run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   c.key.string(), "-out", c.cert.string()},
                  /*quiet=*/true);
  if (status != 0) throw std::runtime_error("openssl req -x509 failed (is openssl installed?)");
  return c;
}

ListeningServer::ListeningServer(const std::optional<Certificate>& tls) : tls_(tls.has_value()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test web server cannot start");
}

ListeningServer::~ListeningServer() {
  stop();
}

void ListeningServer::start() {
  // Binding happens on the caller's thread, so the port is known and url() is usable as soon as
  // start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test web server cannot bind");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Lets stop() leave its wait when the loop returned by itself and will never be seen running.
    loop_ended_ = true;
  });
}

void ListeningServer::stop() {
  // Covers a server that was never started as well as a second stop().
  if (!thread_.joinable()) return;
  while (!server_->is_running() && !loop_ended_) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

std::string ListeningServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

WebServer::WebServer(std::optional<Certificate> tls) : listener_(tls) {
  listener_.http().Get(R"(/files/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    answer(req, res);
  });
  listener_.start();
}

WebServer::~WebServer() {
  {
    std::lock_guard lock(mutex_);
    // The flag must be set before listener_.stop(), which waits for open requests: a stalled body
    // would otherwise never return. Stopping here, not in the member's destructor, also matters,
    // because listener_ is declared first and so destroyed last, after the mutex and maps its
    // handlers use.
    stopping_ = true;
  }
  released_.notify_all();
  listener_.stop();
}

std::string WebServer::url(std::string_view path) const {
  return listener_.url(path);
}

void WebServer::serve(const std::string& path, ServedFile file) {
  // The only route covers /files/, so any other path could never be answered from files_.
  if (!path.starts_with("/files/")) throw std::logic_error("served paths start with /files/");
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

std::vector<std::string> WebServer::ranges_seen(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = ranges_.find(path);
  return it == ranges_.end() ? std::vector<std::string>{} : it->second;
}

void WebServer::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    stalls_released_ = true;
  }
  released_.notify_all();
}

void WebServer::answer(const httplib::Request& req, httplib::Response& res) {
  // httplib would cut the body to the asked range itself; every answer here
  // is shaped by hand, faults included.
  const_cast<httplib::Request&>(req).ranges.clear();
  const std::string range = req.get_header_value("Range");
  ServedFile file;
  Fault fault = Fault::none;
  {
    std::lock_guard lock(mutex_);
    // Noted before the lookup, so requests that end in a 404 are recorded too.
    ranges_[req.path].push_back(range);
    const auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    file = it->second;
    if (it->second.fault_times > 0) {
      fault = file.fault;
      // Counts down on the stored entry, not on the copy: with fault_times = 1 the first answer is
      // faulty and the next one plain.
      --it->second.fault_times;
    }
  }
  const std::size_t size = file.body.size();
  if (fault == Fault::status_500) {
    res.status = 500;
    res.set_content("server fault", "text/plain");
    return;
  }
  if (fault == Fault::always_416) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }

  std::string body = file.body;
  const auto start = range.empty() ? std::nullopt : range_start(range);
  if (start && fault != Fault::ignore_range) {
    std::size_t from = *start;
    // An empty file ends here for every start, 0 included.
    if (from >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // Asked for 4096, it serves from 4095; asked for 0, where nothing lies before, it serves from
    // 1. Content-Range names the shifted start truthfully.
    if (fault == Fault::wrong_range) from = from > 0 ? from - 1 : 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size));
    body = body.substr(from);
  } else {
    res.status = 200;
  }
  // Added after Content-Range was written, so a 206 still names the real size while its body runs
  // past it.
  if (fault == Fault::extra_bytes) body += std::string(file.fault_at, 'X');

  if (fault == Fault::chunked) {
    res.set_chunked_content_provider(
        file.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(4096, body.size() - offset);
          return sink.write(body.data() + offset, n);
        });
    return;
  }
  if (fault == Fault::slow) {
    // A rate of 0 would divide by zero below.
    const std::size_t rate = std::max<std::size_t>(file.fault_at, 1);
    res.set_content_provider(
        body.size(), file.content_type,
        [this, body, rate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          const std::size_t n = std::min<std::size_t>(4096, body.size() - offset);
          // At 65536 bytes a second, a 4096-byte piece waits 62500 microseconds.
          const auto pause = std::chrono::microseconds(n * 1000000 / rate);
          std::unique_lock lock(mutex_);
          // The wait gives up the mutex, so other requests go on. Only stopping_ ends it early;
          // release_stalls() does not speed up a slow body.
          if (released_.wait_for(lock, pause, [this] { return stopping_; })) return false;
          lock.unlock();
          return sink.write(body.data() + offset, n);
        });
    return;
  }
  if (fault != Fault::drop && fault != Fault::stall) {
    res.set_content(body, file.content_type);
    return;
  }
  // Counted from the start of this answer's body, after the range cut: with fault_at 4096, a
  // client resuming at 4096 gets as far as 8192. A fault_at at or past the end sends the whole
  // body.
  const std::size_t cut = std::min(file.fault_at, body.size());
  res.set_content_provider(
      body.size(), file.content_type,
      [this, body, cut, fault](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < cut) return sink.write(body.data() + offset, cut - offset);
        if (fault == Fault::drop) return false;  // closes the connection mid-body
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stalls_released_ || stopping_; });
        if (stopping_) return false;
        lock.unlock();
        return sink.write(body.data() + offset, body.size() - offset);
      });
}

}  // namespace vorpix::testing
