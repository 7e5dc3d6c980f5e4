// File: http_client.h
//
// The backend's one HTTP client (libcurl underneath). Every outgoing request
// goes through it: the app-update check, the model-component downloads and
// the language-model calls. It speaks only http and https (redirects too),
// never follows a redirect unless asked, caps what it reads, and reports a
// failure as a value with libcurl's own description of what went wrong.
//
// A JSON call with headers, a time-out and a size cap:
//
//   vorpix::HttpRequest req{.url = base_url + "/messages"};
//   req.method = vorpix::HttpMethod::post;
//   req.headers = {{"content-type", "application/json"}, {"x-api-key", key}};
//   req.body = body_json;
//   req.total_timeout = std::chrono::seconds(45);
//   req.max_body_bytes = 8 << 20;                 // redirects stay off by default
//   auto res = vorpix::http_fetch(req);
//   if (!res) return fail("request failed: " + res.error().text);
//   if (res->status >= 400) return fail(fmt::format("HTTP {} {}", res->status,
//                                                   vorpix::canonical_reason(res->status)));
//   use(res->body);
//
// A resumable download into a file, with progress and cancel:
//
//   vorpix::FileDownloadOptions opts;
//   opts.expected_size = entry.size_bytes;        // the file may not grow past it
//   opts.on_progress = [&](std::uint64_t have, std::optional<std::uint64_t> total) {
//     show(have, total);
//     return !cancel_requested();                 // false stops the transfer
//   };
//   auto got = vorpix::http_download_to_file(req, dest_part, opts);
//
// Nothing here throws: an exception thrown by a callback stops the transfer
// and comes back as an error of kind `callback`. The functions block the
// calling thread; several may run at once on different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorpix {

enum class HttpMethod { get, post };

/// One request. Only `url` is required; the defaults suit a small GET.
struct HttpRequest {
  std::string url;
  HttpMethod method = HttpMethod::get;
  /// Added as they stand ("name: value"); later ones do not replace earlier ones.
  std::vector<std::pair<std::string, std::string>> headers{};
  /// The request body (sent with POST; none sends an empty body).
  std::optional<std::string> body{};
  /// Time allowed to connect (TCP and TLS).
  std::chrono::milliseconds connect_timeout{15000};
  /// Time allowed for the whole exchange, from connecting to the last body
  /// byte; zero for no limit.
  std::chrono::milliseconds total_timeout{0};
  /// The transfer fails when no byte arrives for this long; zero for no limit.
  std::chrono::milliseconds stall_timeout{0};
  /// Follow 3xx answers (to http and https only, at most 10 times). Off by
  /// default: a redirect is then answered to the caller as it came.
  bool follow_redirects = false;
  /// The final answer's body may not be longer than this.
  std::uint64_t max_body_bytes = 16ull << 20;
  /// When set, TLS peers are checked against the certificates in this file
  /// instead of the system's store (tests trust their own certificate so).
  std::optional<std::filesystem::path> ca_file{};
};

/// The head of the final answer (the one whose body is read).
struct HttpHead {
  int status = 0;
  /// Every header line of that answer in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers{};

  /// The last header named \p name (compared without letter case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
  /// Content-Length when it is there and a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

/// A whole answer, body included.
struct HttpResponse : HttpHead {
  std::string body{};
};

enum class HttpErrorKind {
  setup,       ///< the client could not be made (libcurl refused to start)
  transport,   ///< bad or refused URL, connection, TLS, protocol or time-out failures
  stalled,     ///< no byte for stall_timeout
  too_large,   ///< the body grew past its cap
  cancelled,   ///< a progress callback said stop
  callback,    ///< a callback failed (its text) or threw
  file_open,   ///< the download's file could not be opened (the system's text)
  file_write,  ///< writing or finishing the download's file failed (the system's text)
};

/// A failed exchange.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  /// libcurl's error buffer (or its code's description), the system's text for
  /// file errors, or the callback's text.
  std::string text{};
  /// The final answer's head when it had arrived before the failure: a
  /// failure while reading the body, as opposed to while sending or
  /// connecting (a head of a followed redirect does not count).
  std::optional<HttpHead> head{};
};

/// What a streaming exchange does with the answer as it arrives.
struct HttpStreamHandlers {
  /// Called once with the final answer's head, before any body byte. Returning
  /// false ends the exchange there, successfully, without reading the body.
  std::function<bool(const HttpHead&)> on_head{};
  /// Called with every piece of the final answer's body; an error text stops
  /// the transfer (kind `callback`).
  std::function<std::expected<void, std::string>(std::string_view)> on_data{};
  /// Polled after every piece and, while waiting, about once a second; false
  /// stops the transfer (kind `cancelled`).
  std::function<bool()> keep_going{};
};

/// Sends \p request and hands the answer to \p handlers piece by piece. Answers
/// the final head when the exchange completed (or on_head ended it).
std::expected<HttpHead, HttpError> http_stream(const HttpRequest& request,
                                               const HttpStreamHandlers& handlers);

/// Sends \p request and reads the whole body (up to max_body_bytes; a longer
/// one fails with kind `too_large` and the head). Any status is an answer: the
/// caller decides what 4xx and 5xx mean.
std::expected<HttpResponse, HttpError> http_fetch(const HttpRequest& request);

/// How a file download goes.
struct FileDownloadOptions {
  /// The file's whole size when known (a manifest's size): the file may not
  /// grow past it, and a 416 answer finishes a file that already has it.
  std::optional<std::uint64_t> expected_size{};
  /// Ask for the rest of a file that already holds bytes ("Range: bytes=N-").
  bool resume = true;
  /// Called after every piece written, and about once a second while waiting,
  /// with the bytes the file holds and its expected size (expected_size, else
  /// what the answer announced); false stops the transfer (kind `cancelled`).
  std::function<bool(std::uint64_t file_bytes, std::optional<std::uint64_t> total)> on_progress{};
};

/// A finished download.
struct FileDownload {
  /// The final answer's head; a status of 400 or above means nothing of its
  /// body was written and the file is as it was.
  HttpHead head{};
  /// The bytes were appended to what the file held.
  bool resumed = false;
  /// The file's size afterwards.
  std::uint64_t file_bytes = 0;
  /// The expected size (option, or announced by the answer); none when unknown.
  std::optional<std::uint64_t> total{};
};

/// Downloads \p request's URL into \p file (created when missing). With
/// `resume`, a file that holds N > 0 bytes asks for "bytes=N-" and appends a
/// 206 answer whose Content-Range starts at N; a 200 answer, or a 206 that
/// starts elsewhere, starts the file over. A 416 answer finishes a file that
/// already has its whole size (expected_size, or the size the answer names),
/// otherwise the file starts over once without a range. The body is written
/// through a large buffer; nothing is kept in memory. A file that would grow
/// past expected_size fails with kind `too_large`; what was written stays.
std::expected<FileDownload, HttpError> http_download_to_file(const HttpRequest& request,
                                                             const std::filesystem::path& file,
                                                             const FileDownloadOptions& options);

/// The standard reason phrase of an HTTP status ("OK", "Not Found"); empty
/// for a status without one.
std::string_view canonical_reason(int status);

}  // namespace vorpix
