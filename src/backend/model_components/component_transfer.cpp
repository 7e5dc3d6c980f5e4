/*
 * Fills a part file beside the destination, from an HTTP server or a local file, and renames it
 * once the transfer is through. Both routes use a Reporter to write progress and look for
 * requests, and both return a pause or cancel as an ordinary outcome, while failures come back as
 * text that names the step. Nothing here deletes the part file when a transfer stops early: a
 * later download can continue from it, whereas a later copy empties it first.
 */
#include "backend/model_components/component_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/model_components/component_records.h"
#include "backend/platform/file_safety.h"
#include "backend/platform/http_client.h"
#include "backend/platform/regular_file.h"
#include "error/propagate.h"
#include "text/path_text.h"

namespace vorpix {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This is also how far a copy can run between two looks at the control file, since it checks once
// per block.
constexpr std::size_t kCopyBlockBytes = 256 * 1024;

// Writes the progress state and reads the control file, each at most once
// per interval: the pages poll the state a few times a second, and a pause
// may wait that long, but a gigabyte arrives in tens of thousands of pieces.
class Reporter {
 public:
  // Keeps a reference to the progress, so the caller's object has to outlive the reporter.
  Reporter(const TransferProgress& progress, std::chrono::milliseconds interval)
      : p_(progress), interval_(interval) {}

  // Writes the state when due (or when \p force); the writer's text on failure.
  std::expected<void, std::string> progress(std::uint64_t file_bytes, std::uint64_t expected,
                                            bool force = false) {
    const auto now = Clock::now();
    // A skipped write counts as success. The first call writes whatever the clock says, because
    // last_write_ holds no real time until then. At 150 ms, calls at 0, 100 and 160 ms write, skip
    // and write.
    if (!force && wrote_ && now - last_write_ < interval_) return {};
    wrote_ = true;
    last_write_ = now;
    InstallState state = install_state_running(p_.id, p_.current, p_.done, p_.total);
    // The run's count includes the files before this one: with 1000 bytes done earlier and 400 of
    // this file, bytes_done is 1400 and current_file_bytes_done is 400.
    state.bytes_done = saturating_add(p_.bytes_done, file_bytes);
    state.bytes_total = p_.bytes_total;
    state.current_file_bytes_done = file_bytes;
    state.current_file_bytes_total = expected;
    return write_install_state(p_.state_file, state);
  }

  // The request in the control file, read when due (the first time always).
  ControlRequest control() {
    const auto now = Clock::now();
    // Between two reads the answer is none even if a request was found before, so a caller that
    // goes on after a request has to remember it.
    if (read_ && now - last_read_ < interval_) return ControlRequest::none;
    read_ = true;
    last_read_ = now;
    return read_control_request(p_.control_file);
  }

 private:
  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Subtracting from the maximum cannot wrap, so the test is sound for all inputs; a sum that
    // would overflow stays at the maximum instead of turning into a small number.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }

  const TransferProgress& p_;
  std::chrono::milliseconds interval_;
  bool wrote_ = false;
  bool read_ = false;
  Clock::time_point last_write_;
  Clock::time_point last_read_;
};

FileTransferOutcome stopped_by(ControlRequest request) {
  // Everything but cancel becomes paused, so this may be called only when there is a request. The
  // byte count is 0 even if the part file holds data.
  return {request == ControlRequest::cancel ? TransferEnd::cancelled : TransferEnd::paused, 0};
}

std::string status_text(int status, const std::string& url) {
  return fmt::format("HTTP status {} {} for url ({})", status, canonical_reason(status), url);
}

std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write() may take fewer bytes than offered, so the loop advances by what was taken: if 100000
    // of 262144 bytes go out, the next call offers the other 162144. An interrupted call is simply
    // repeated.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Closes the descriptor on every way out of the copy. It must not be copied, as both objects would
// then close the same number; setting fd to -1 gives up ownership.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ControlRequest read_control_request(const fs::path& control_file) {
  const InstallControl control = read_install_control(control_file);
  if (control.cancel_requested) return ControlRequest::cancel;
  if (control.pause_requested) return ControlRequest::pause;
  return ControlRequest::none;
}

fs::path part_file_path(const fs::path& destination) {
  // The suffix is added to the full name, so a.onnx becomes a.onnx.part. Staying in the same
  // folder lets the final rename work without moving data.
  return destination.parent_path() / (destination.filename().string() + ".part");
}

std::expected<FileTransferOutcome, std::string> download_component_file(
    const std::string& url, const fs::path& destination, const TransferProgress& progress,
    const TransferTimings& timings, const std::optional<fs::path>& ca_file) {
  const auto fail = [](std::string text) {
    return std::unexpected("download component file failed: " + std::move(text));
  };
  const fs::path part = part_file_path(destination);
  Reporter reporter(progress, timings.report_interval);

  HttpRequest request{.url = url};
  request.connect_timeout = timings.connect_timeout;
  request.stall_timeout = timings.stall_timeout;
  request.follow_redirects = true;
  request.ca_file = ca_file;
  FileDownloadOptions options;
  options.expected_size = progress.size_bytes;
  ControlRequest stop = ControlRequest::none;
  // A failed state write and a stop request both end the transfer by returning false. This text
  // tells them apart afterwards, which is why it is checked before the error kind.
  std::optional<std::string> state_error;
  std::uint64_t expected = progress.size_bytes.value_or(0);
  options.on_progress = [&](std::uint64_t have, std::optional<std::uint64_t> total) {
    // The manifest's size takes precedence over the server's total; 0 stands for a size that
    // neither gives.
    if (!progress.size_bytes) expected = total.value_or(0);
    if (auto written = reporter.progress(have, expected); !written) {
      state_error = written.error();
      return false;
    }
    // The first request seen stays: libcurl may call once more after the
    // transfer was stopped, between two reads of the control file. A cancel
    // seen later still wins over a pause.
    const ControlRequest seen = reporter.control();
    // After a pause, a later none leaves it a pause and a later cancel replaces it; after a
    // cancel, a later pause changes nothing.
    if (seen == ControlRequest::cancel || stop == ControlRequest::none) {
      if (seen != ControlRequest::none) stop = seen;
    }
    return stop == ControlRequest::none;
  };

  auto got = http_download_to_file(request, part, options);
  if (!got) {
    const HttpError& e = got.error();
    if (state_error) return fail(*state_error);
    switch (e.kind) {
      case HttpErrorKind::cancelled: {
        // A cancel that came after a pause was seen still wins.
        if (read_control_request(progress.control_file) == ControlRequest::cancel) {
          stop = ControlRequest::cancel;
        }
        return stopped_by(stop);
      }
      case HttpErrorKind::stalled: {
        // A waiting pause or cancel comes before the failure.
        const ControlRequest late = read_control_request(progress.control_file);
        if (late != ControlRequest::none) return stopped_by(late);
        return fail(fmt::format(
            "download stalled: no data received for {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(timings.stall_timeout).count()));
      }
      case HttpErrorKind::setup:
        return fail("create download client failed: " + e.text);
      case HttpErrorKind::file_open:
        return fail("create component temp file failed: " + e.text);
      case HttpErrorKind::file_write:
        return fail("write component temp file failed: " + e.text);
      case HttpErrorKind::too_large:
        return fail(fmt::format("server sent more than the expected {} bytes",
                                progress.size_bytes.value_or(0)));
      case HttpErrorKind::transport:
      case HttpErrorKind::callback:
        break;
    }
    // Without a response head the request never got an answer. With one, a status of 400 or more
    // explains the failure better than the transport's text; otherwise the body broke off.
    if (!e.head) return fail("request failed: " + e.text);
    if (e.head->status >= 400)
      return fail("server returned error: " + status_text(e.head->status, url));
    return fail("read response body failed: " + e.text);
  }
  const int status = got->head.status;
  // A completed request can still carry an error status. The 416 case arises when a part file of
  // 400000 bytes asks for the range from 400000 on and nothing is left to send.
  if (status < 200 || status >= 300) {
    // Only a 416 that found the part file complete finishes without a body.
    if (status != 416 || !got->resumed) {
      return fail("server returned error: " + status_text(status, url));
    }
  }
  if (!progress.size_bytes) expected = got->total.value_or(got->file_bytes);
  // Forced, since the last regular write may be older than the final bytes. If it fails, the part
  // file keeps its name and the destination is not touched.
  if (auto written = reporter.progress(got->file_bytes, expected, true); !written) {
    return fail(written.error());
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    return fail("activate component file failed: " + os_error_text(errno));
  }
  return FileTransferOutcome{TransferEnd::completed, got->file_bytes};
}

std::expected<FileTransferOutcome, std::string> copy_component_file(
    const fs::path& source, const fs::path& destination, const TransferProgress& progress,
    const TransferTimings& timings) {
  const auto read_failed = [](std::string text) {
    return std::unexpected("read component file failed: " + std::move(text));
  };
  // A FIFO must not hold the run (and its lock) in open() until some writer
  // appears: it is refused at once like every other non-file.
  auto opened = open_regular_file(source);
  if (!opened) return read_failed(std::move(opened.error().text));
  Fd in{opened->release()};
  const fs::path part = part_file_path(destination);
  // Truncating discards what an earlier run left, as a copy always starts at byte 0. The source is
  // opened first, so a refused source leaves an existing part file as it was.
  Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) {
    return std::unexpected("create component temp file failed: " + os_error_text(errno));
  }
  Reporter reporter(progress, timings.report_interval);
  const std::uint64_t expected = progress.size_bytes.value_or(0);
  std::vector<char> block(kCopyBlockBytes);
  std::uint64_t copied = 0;
  for (;;) {
    // Looking before the read means that a request already waiting at the start stops the copy
    // before any data is written.
    if (const ControlRequest stop = reporter.control(); stop != ControlRequest::none) {
      return stopped_by(stop);
    }
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(os_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows past its size (or is larger) is never copied whole.
    if (progress.size_bytes && static_cast<std::uint64_t>(n) > *progress.size_bytes - copied) {
      return read_failed(fmt::format("{} holds more than the expected {} bytes", path_text(source),
                                     *progress.size_bytes));
    }
    VORPIX_RETURN_IF_ERROR(write_all(out.fd, block.data(), static_cast<std::size_t>(n)),
                           "write component temp file failed: " + _);
    copied += static_cast<std::uint64_t>(n);
    VORPIX_RETURN_IF_ERROR(reporter.progress(copied, expected));
  }
  // The data is flushed before the rename, so the final name does not appear ahead of its bytes.
  // close() can report a write error too; the exchange keeps the destructor from closing again,
  // and if fsync fails the destructor does the closing.
  if (::fsync(out.fd) != 0 || ::close(std::exchange(out.fd, -1)) != 0) {
    return std::unexpected("write component temp file failed: " + os_error_text(errno));
  }
  VORPIX_RETURN_IF_ERROR(reporter.progress(copied, expected, true));
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    return std::unexpected("activate component file failed: " + os_error_text(errno));
  }
  return FileTransferOutcome{TransferEnd::completed, copied};
}

}  // namespace vorpix
