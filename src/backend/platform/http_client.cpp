// The HTTP client over libcurl's easy interface.
#include "backend/platform/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "backend/platform/file_safety.h"
#include "error/propagate.h"
#include "text/ascii.h"

namespace vorpix {

namespace {

using Clock = std::chrono::steady_clock;

// Applies when the request follows redirects. One hop more makes libcurl fail the transfer, and
// that error carries no head, because a redirect with a target is never taken as the final answer.
constexpr long kMaxRedirects = 10;
// Downloads ask libcurl for large pieces: fewer writes, fewer callbacks.
constexpr long kDownloadBufferBytes = 512 * 1024;

// Called at the start of each exchange. Exchanges may start on several threads at once, so
// call_once lets one thread do the process-wide set-up while the others wait for it to finish.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The end also loses CR and LF, because libcurl hands over header lines with their line ending: "
// gzip\r\n" becomes "gzip". The result is a view into the caller's buffer.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts digits only, over the whole text. A sign, a space or trailing text such as "12x" gives
// none, and so does a number that does not fit in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "HTTP/1.1 206 Partial Content" -> 206; 0 when the line has no status.
int parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  // Three characters must follow the space. In "HTTP/2 200" the space is at 6, so the line needs
  // at least 10 characters and the digits are read from 7 to 9.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  const char* begin = line.data() + space + 1;
  const auto [end, ec] = std::from_chars(begin, begin + 3, status);
  return ec == std::errc() && end == begin + 3 ? status : 0;
}

// One exchange in flight: what the callbacks share.
struct Exchange {
  // Keeps references, not copies: the request and the handlers must outlive the transfer. perform
  // holds this object on its stack for the length of one blocking call.
  Exchange(const HttpRequest& request, const HttpStreamHandlers& handlers)
      : request(request), handlers(handlers) {}

  const HttpRequest& request;
  const HttpStreamHandlers& handlers;
  HttpHead pending;  // the head being received
  // True between a status line and the blank line that ends its head. Header lines outside that
  // span are ignored.
  bool in_head = false;
  // Set once the head that counts is complete. Its presence tells on_body that on_head has already
  // been offered the answer, and it is attached to later errors.
  std::optional<HttpHead> final_head;
  // Separates a deliberate stop by on_head from a real failure, since libcurl reports an aborted
  // write in both cases.
  bool stopped_at_head = false;
  // Never exceeds request.max_body_bytes, which keeps the subtraction in on_body from wrapping
  // around.
  std::uint64_t body_bytes = 0;
  std::optional<HttpError> failure;  // why a callback stopped the transfer
  // Starts at construction, so time spent connecting or waiting for the first header counts
  // towards the stall limit too.
  Clock::time_point last_activity = Clock::now();

  void fail(HttpErrorKind kind, std::string text) {
    // The first reason wins, so a later callback cannot replace the cause that stopped the
    // transfer.
    if (!failure) failure = HttpError{kind, std::move(text), std::nullopt};
  }

  // A head is the final one unless it is informational or a redirect that
  // libcurl is about to follow.
  bool is_final(const HttpHead& head) const {
    // Interim answers such as 100 or 103 are followed by another head on the same exchange.
    if (head.status < 200) return false;
    if (request.follow_redirects && head.status >= 300 && head.status < 400) {
      // With redirects on, a 302 with a Location is only a step on the way, while a 304 without
      // one is the final answer. With redirects off, this test is skipped and a 3xx is final.
      const auto location = head.header("Location");
      if (location && !trim_spaces(*location).empty()) return false;
    }
    return true;
  }

  // A missing keep_going counts as consent. A refusal is recorded as `cancelled` before the
  // callback returns its stop value, so perform can tell it from a network failure.
  bool poll_keep_going() {
    if (handlers.keep_going && !handlers.keep_going()) {
      fail(HttpErrorKind::cancelled, "transfer cancelled");
      return false;
    }
    return true;
  }
};

// libcurl calls this once per header line, for each head of the exchange. Returning anything but
// the full length aborts the transfer. Exceptions are turned into a recorded failure here because
// they must not unwind through libcurl's C frames.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  try {
    ex->last_activity = Clock::now();
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // Each status line starts a fresh head, so headers of an interim answer or a followed
      // redirect do not mix with those of the next one.
      ex->pending = HttpHead{};
      ex->pending.status = parse_status_line(line);
      ex->in_head = true;
      return length;
    }
    // Trailer fields after a chunked body arrive through this callback as well. They come after
    // the head was closed and are dropped.
    if (!ex->in_head) return length;
    if (line == "\r\n" || line == "\n") {
      ex->in_head = false;
      if (!ex->is_final(ex->pending)) return length;
      // From here on the head lives in final_head, and it is stored before on_head runs, so an
      // error still carries the head if that handler throws.
      ex->final_head = std::move(ex->pending);
      if (ex->handlers.on_head && !ex->handlers.on_head(*ex->final_head)) {
        ex->stopped_at_head = true;
        return 0;
      }
      return length;
    }
    // The line "X-A: one" followed by " two" is stored as a single value, "one two". A folded line
    // with no header before it falls through to the colon test.
    if ((line.front() == ' ' || line.front() == '\t') && !ex->pending.headers.empty()) {
      // A folded continuation of the previous header's value.
      auto& value = ex->pending.headers.back().second;
      value += ' ';
      value += trim_spaces(line);
      return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      ex->pending.headers.emplace_back(std::string(trim_spaces(line.substr(0, colon))),
                                       std::string(trim_spaces(line.substr(colon + 1))));
    }
    return length;
  } catch (const std::exception& e) {
    ex->fail(HttpErrorKind::callback, e.what());
  } catch (...) {
    ex->fail(HttpErrorKind::callback, "header handler failed");
  }
  return 0;
}

// Receives the body in pieces of libcurl's choosing. The order is cap check, count, handler,
// cancel poll; any return other than the full length stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  try {
    ex->last_activity = Clock::now();
    if (!ex->final_head) {
      // A body without a head we saw (cannot happen over HTTP/1.1 or 2):
      // take the head libcurl has, so the caller still gets one.
      ex->final_head = HttpHead{};
      if (ex->handlers.on_head && !ex->handlers.on_head(*ex->final_head)) {
        ex->stopped_at_head = true;
        return 0;
      }
    }
    // Subtracting avoids the overflow that body_bytes + length could have with a very large cap.
    // With a cap of 10 and 8 bytes read, a piece of 2 passes and a piece of 3 is refused whole,
    // before the handler sees it.
    if (length > ex->request.max_body_bytes - ex->body_bytes) {
      ex->fail(HttpErrorKind::too_large,
               fmt::format("response body exceeds {} bytes", ex->request.max_body_bytes));
      return 0;
    }
    ex->body_bytes += length;
    if (ex->handlers.on_data) {
      auto written = ex->handlers.on_data(std::string_view(data, length));
      if (!written) {
        // The handler's failure gets kind `callback` here. http_download_to_file changes the kind
        // afterwards for its own write and size errors.
        ex->fail(HttpErrorKind::callback, std::move(written).error());
        return 0;
      }
    }
    // Polled after the piece was delivered, so a cancelled transfer has still handed over
    // everything counted in body_bytes.
    return ex->poll_keep_going() ? length : 0;
  } catch (const std::exception& e) {
    ex->fail(HttpErrorKind::callback, e.what());
  } catch (...) {
    ex->fail(HttpErrorKind::callback, "body handler failed");
  }
  return 0;
}

// libcurl calls this during the transfer and also while nothing arrives, which makes it the place
// to notice silence and to poll for cancellation. A non-zero return aborts. The byte counters are
// unused, since the other two callbacks record activity.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    const auto stall = ex->request.stall_timeout;
    // A limit of zero turns the check off. As it runs only when libcurl calls, a stall is noticed
    // somewhat after the limit, not exactly on it.
    if (stall.count() > 0 && Clock::now() - ex->last_activity > stall) {
      ex->fail(HttpErrorKind::stalled,
               fmt::format("no data received for {} ms", static_cast<long long>(stall.count())));
      return 1;
    }
    return ex->poll_keep_going() ? 0 : 1;
  } catch (const std::exception& e) {
    ex->fail(HttpErrorKind::callback, e.what());
  } catch (...) {
    ex->fail(HttpErrorKind::callback, "progress handler failed");
  }
  return 1;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Runs one blocking exchange for all the public functions: it builds the header list, sets the
// options, lets the three callbacks fill `ex`, then turns the outcome into a head or an error.
// HTTP error statuses are not failures here; a 404 comes back as a head.
std::expected<HttpHead, HttpError> perform(const HttpRequest& request,
                                           const HttpStreamHandlers& handlers, long buffer_size) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{HttpErrorKind::setup, "curl_easy_init failed", {}});
  CURL* h = curl.get();

  Exchange ex(request, handlers);
  // libcurl writes its message here during the transfer, so the buffer must live as long as the
  // transfer does. It starts empty so that an unwritten message can be recognised.
  char detail[CURL_ERROR_SIZE] = {};
  std::vector<std::string> lines;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    // A caller that sets its own Expect header keeps it; the suppressing line below is then left
    // out.
    if (equal_ignoring_ascii_case(name, "Expect")) has_expect = true;
    // libcurl sends "name;" as a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // A large POST would otherwise wait for a "100 Continue" many servers never send.
  if (!has_expect && request.method == HttpMethod::post) lines.emplace_back("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : lines) {
    // Appending keeps the list's head, except for the first element.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    // A failed append leaves the existing list untouched, and the unique_ptr still frees it.
    if (head == nullptr) {
      return std::unexpected(HttpError{HttpErrorKind::setup, "out of memory for headers", {}});
    }
    // Only the first append hands over ownership. Resetting on later ones with the same head would
    // free the list while it is in use.
    if (!headers) headers.reset(head);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // Limits both the first URL and each redirect target, so an answer cannot lead the client to
  // file: or another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for time-outs, which would not suit exchanges running on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // For libcurl, zero here means its own default connect time-out, whereas zero for the total
  // time-out below means no limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Without this, a proxy's reply to CONNECT would reach on_header, and its 200 would be taken for
  // the final answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // The progress callback is off by default in libcurl. Without this line neither the stall limit
  // nor cancellation while waiting would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Zero keeps libcurl's default buffer size; only file downloads pass a size.
  if (buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer_size);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == HttpMethod::post) {
    // libcurl reads the body from the request itself, which outlives the transfer.
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body contain NUL bytes; otherwise libcurl would measure it as a C
    // string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (request.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
    // Clears the default certificate directory, so that it cannot add trust beyond the given file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode code = curl_easy_perform(h);
  // Checked before the result code: when a callback stops the transfer, libcurl reports only a
  // generic write or abort error, while the real reason is in ex.failure.
  if (ex.failure) {
    ex.failure->head = ex.final_head;
    return std::unexpected(std::move(*ex.failure));
  }
  // Must come before the code test, because ending at the head makes libcurl return an error
  // although the caller asked for it.
  if (ex.stopped_at_head && ex.final_head) return std::move(*ex.final_head);
  if (code != CURLE_OK) {
    // The buffer holds the more specific message when libcurl wrote one; the code's general
    // description is the fallback.
    std::string text = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code);
    return std::unexpected(HttpError{HttpErrorKind::transport, std::move(text), ex.final_head});
  }
  // The transfer succeeded but no final head passed through on_header. The caller still gets the
  // status libcurl knows, without headers.
  if (!ex.final_head) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.final_head = HttpHead{};
    ex.final_head->status = static_cast<int>(status);
  }
  return std::move(*ex.final_head);
}

// A file descriptor that closes itself.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  // The source is left at -1, so each descriptor has one owner and is closed once.
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~FileHandle() { reset(); }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports a failure of the close itself.
  std::expected<void, std::string> close_checked() {
    // Gives up the descriptor before closing it. Even if close fails, the destructor will not
    // close the same number again, which by then might belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// write may accept fewer bytes than given, so the loop continues with the rest; an interrupted
// call is simply repeated. After an error, part of the data may already be in the file.
std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A missing file, one that cannot be examined and anything but a regular file count as empty,
// which makes the download start from the beginning.
std::uint64_t file_size_or_zero(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// "bytes 100-199/200" -> {100, 200}; "bytes */200" -> {none, 200}.
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> complete;
};
// "bytes 100-199/200" loses its 6-character prefix, then splits at the slash into "100-199" and
// "200", and the span at its dash. A malformed part rejects the whole value, so callers never act
// on half a range.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_spaces(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange out;
  const std::string_view span = trim_spaces(value.substr(0, slash));
  const std::string_view complete = trim_spaces(value.substr(slash + 1));
  if (complete != "*") {
    out.complete = parse_decimal(complete);
    if (!out.complete) return std::nullopt;
  }
  if (span != "*") {
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    out.first = parse_decimal(span.substr(0, dash));
    // The end of the range must be a valid number but is not kept; callers need only the start and
    // the whole size.
    if (!out.first || !parse_decimal(span.substr(dash + 1))) return std::nullopt;
  }
  return out;
}

std::optional<ContentRange> content_range_of(const HttpHead& head) {
  const auto value = head.header("Content-Range");
  return value ? parse_content_range(*value) : std::nullopt;
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    // No early exit: the loop runs on so that a later header of the same name replaces an earlier
    // one.
    if (equal_ignoring_ascii_case(key, name)) found = value;
  }
  return found;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
  const auto value = header("Content-Length");
  return value ? parse_decimal(trim_spaces(*value)) : std::nullopt;
}

std::expected<HttpHead, HttpError> http_stream(const HttpRequest& request,
                                               const HttpStreamHandlers& handlers) {
  return perform(request, handlers, 0);
}

std::expected<HttpResponse, HttpError> http_fetch(const HttpRequest& request) {
  std::string body;
  HttpStreamHandlers handlers;
  handlers.on_data = [&body](std::string_view piece) -> std::expected<void, std::string> {
    // on_body checks the cap before this runs, so the string never grows past max_body_bytes.
    body.append(piece);
    return {};
  };
  VORPIX_ASSIGN_OR_RETURN(HttpHead head, perform(request, handlers, 0));
  HttpResponse response;
  // Moves the head into the base part of the response; the body is a separate member and is filled
  // next.
  static_cast<HttpHead&>(response) = std::move(head);
  response.body = std::move(body);
  return response;
}

// Each round chooses a Plan when the final head arrives, inside perform, and acts on it after
// perform returns. The file is opened for the body only from on_head and only for an acceptable
// 2xx answer, so a 404 does not truncate what is there.
std::expected<FileDownload, HttpError> http_download_to_file(const HttpRequest& request,
                                                             const std::filesystem::path& file,
                                                             const FileDownloadOptions& options) {
  const auto file_error = [](HttpErrorKind kind, std::string text, HttpHead head) {
    return std::unexpected(HttpError{kind, std::move(text), std::move(head)});
  };
  std::uint64_t have = options.resume ? file_size_or_zero(file) : 0;
  // A file already past its size (the size changed since it was started) has
  // nothing to resume: it starts over.
  if (options.expected_size && have > *options.expected_size) have = 0;

  // Two rounds at most: a ranged request whose answer does not fit the file
  // (a 416 for a file of the wrong size, a range that starts elsewhere) is
  // asked once more from the start.
  for (int round = 0; round < 2; ++round) {
    const bool ranged = have > 0;
    // Works on a copy, because the Range header differs between rounds and must not pile up in the
    // caller's request.
    HttpRequest req = request;
    // The caller's body cap does not apply to files; expected_size, when given, is the limit,
    // enforced in on_data below.
    req.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    if (ranged) req.headers.emplace_back("Range", fmt::format("bytes={}-", have));

    enum class Plan { none, write, finished, restart };
    Plan plan = Plan::none;
    bool append = false;
    FileHandle out;
    std::uint64_t file_bytes = 0;
    std::optional<std::uint64_t> total = options.expected_size;
    std::optional<std::string> open_error;

    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
      if (ranged && head.status == 416) {
        const auto range = content_range_of(head);
        if (!total && range) total = range->complete;
        plan = total && *total == have ? Plan::finished : Plan::restart;
        return false;
      }
      if (head.status == 206) {
        const auto range = content_range_of(head);
        // The answer must begin exactly where the file ends. With 100 bytes held, "bytes
        // 100-199/200" fits, while "bytes 0-199/200" or a missing start would put bytes in the
        // wrong place. Without a range request, a 206 must start at 0.
        if (!range || range->first != (ranged ? have : 0)) {
          plan = Plan::restart;
          return false;
        }
        append = ranged;
        if (!total && range->complete) total = range->complete;
      } else if (head.status < 200 || head.status >= 300) {
        return false;  // nothing of an error or redirect body goes into the file
      }
      // A 200 answer to a ranged request carries the whole file, so counting starts again at 0 and
      // the open below truncates the old bytes.
      file_bytes = append ? have : 0;
      if (!total) {
        // Content-Length covers only this answer's body: with 100 bytes held and 100 announced,
        // the total is 200.
        if (const auto length = head.content_length()) total = file_bytes + *length;
      }
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
      out = FileHandle(::open(file.c_str(), flags, 0644));
      if (!out.is_open()) {
        open_error = os_error_text(errno);
        // Returning false makes perform succeed with the head, so the failure travels in
        // open_error and is tested before the plan.
        return false;
      }
      plan = Plan::write;
      return true;
    };
    std::optional<std::string> write_error;
    bool over_size = false;
    handlers.on_data = [&](std::string_view piece) -> std::expected<void, std::string> {
      // The first comparison guards the unsigned subtraction in the second. With 100 expected and
      // 90 held, a piece of 10 is written and one of 11 is refused whole.
      if (options.expected_size && (file_bytes > *options.expected_size ||
                                    piece.size() > *options.expected_size - file_bytes)) {
        over_size = true;
        return std::unexpected(
            fmt::format("file grows past its expected {} bytes", *options.expected_size));
      }
      if (auto written = write_all(out.get(), piece); !written) {
        write_error = written.error();
        return std::unexpected(std::move(written).error());
      }
      file_bytes += piece.size();
      return {};
    };
    handlers.keep_going = [&] {
      // Until writing begins, file_bytes is not meaningful for the existing file, so the size
      // found at the start of the round is reported.
      return !options.on_progress ||
             options.on_progress(plan == Plan::write ? file_bytes : have, total);
    };

    auto head = perform(req, handlers, kDownloadBufferBytes);
    if (!head) {
      HttpError error = std::move(head).error();
      // on_body labels each handler failure `callback`; these flags restore the specific kind
      // while keeping the text and the head.
      if (write_error) error.kind = HttpErrorKind::file_write;
      if (over_size) error.kind = HttpErrorKind::too_large;
      return std::unexpected(std::move(error));
    }
    if (open_error) return file_error(HttpErrorKind::file_open, *open_error, std::move(*head));

    switch (plan) {
      case Plan::restart: {
        // Emptied now and not left to the next round, which opens the file only for a good answer.
        // If that round fails, the unsuitable bytes are gone and a later call will not try to
        // resume from them.
        FileHandle emptied(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!emptied.is_open()) {
          return file_error(HttpErrorKind::file_open, os_error_text(errno), std::move(*head));
        }
        // The next round then sends no Range header. If that was the last round, the loop ends and
        // the error after it is returned.
        have = 0;
        continue;
      }
      case Plan::finished:
        return FileDownload{std::move(*head), true, have, total};
      // Reached for answers outside 2xx, apart from a 416 to a ranged request: the caller reads
      // the status from the head.
      case Plan::none:
        return FileDownload{std::move(*head), false, have, total};
      case Plan::write:
        break;
    }
    // Writes may sit in the system's cache and fail only when flushed. Syncing and then checking
    // the close brings such an error out before the download is reported as done.
    if (::fsync(out.get()) != 0) {
      return file_error(HttpErrorKind::file_write, os_error_text(errno), std::move(*head));
    }
    if (auto closed = out.close_checked(); !closed) {
      return file_error(HttpErrorKind::file_write, closed.error(), std::move(*head));
    }
    return FileDownload{std::move(*head), append, file_bytes, total};
  }
  return std::unexpected(
      HttpError{HttpErrorKind::transport, "the server's ranges never fit the file", {}});
}

// The views point at string literals, so they stay valid for the whole run and can be kept without
// copying.
std::string_view canonical_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace vorpix
