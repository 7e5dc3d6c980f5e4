// Routes of the photo decoding subsystem: thumbnails and original files of
// the open session's folder, and nothing outside it.
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "backend/imaging/memory_budget.h"
#include "backend/imaging/path_scope.h"
#include "backend/imaging/thumbnail.h"
#include "backend/job/info_cache.h"
#include "backend/platform/regular_file.h"
#include "backend/platform/work_file.h"
#include "backend/server/responses.h"
#include "backend/server/routes.h"
#include "backend/session/state_file.h"

namespace vorpix {
namespace {

// The file's bytes up to the size it had when it was opened, the size it
// was admitted at: a file that grows meanwhile (a copy still being written)
// is answered as it was then, never read on past its admission.
std::expected<std::string, std::string> read_admitted_bytes(const RegularFile& file) {
  std::string bytes(static_cast<std::size_t>(file.size()), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string file_too_large_text(std::uint64_t bytes, std::uint64_t largest) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  return fmt::format("内存不足: 读取这个文件需要 {} MiB，超过可用的 {} MiB",
                     (bytes + kMiB - 1) / kMiB, largest / kMiB);
}

// The checks both routes share, in order; answers the photo path when the
// request may go on, or nothing after replying.
std::optional<std::filesystem::path> checked_photo_path(
    const ApiState& api, const std::map<std::string, std::string>& query, httplib::Response& res) {
  const auto it = query.find("path");
  if (it == query.end()) {
    error_reply(res, ErrorKind::bad_input, "缺少 path");
    return std::nullopt;
  }
  std::optional<std::string> folder;
  {
    std::lock_guard lock(api.shared->mutex);
    if (api.shared->session) folder = api.shared->session->folder;
  }
  if (!folder) {
    error_reply(res, ErrorKind::forbidden, "没有活跃会话，不允许访问文件");
    return std::nullopt;
  }
  const std::string& text = it->second;
  // The text must name a place inside the folder, and so must what it
  // resolves to: a link inside the folder may not lead out of it.
  if (!path_within_folder(*folder, text) || !resolved_within_folder(*folder, text)) {
    error_reply(res, ErrorKind::forbidden, "路径不在会话文件夹内");
    return std::nullopt;
  }
  return std::filesystem::path(text);
}

void handle_image(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const auto query = query_map_of(req);
  const auto photo = checked_photo_path(api, query, res);
  if (!photo) return;
  const auto slot = api.image_requests->try_take();
  if (!slot) return error_reply(res, ErrorKind::unavailable, kImageRequestsBusyText);
  const auto w = query.find("w");
  const std::uint32_t width = parse_thumbnail_width(
      w == query.end() ? std::nullopt : std::optional<std::string_view>(w->second));
  auto jpeg =
      thumbnail_jpeg(*photo, query.at("path"), width, api.memory.get(), image_request_control(req));
  // A photo that only waited too long for memory may be shown when asked
  // again: the page is told so, not that the photo cannot be read.
  if (!jpeg && jpeg.error().busy)
    return error_reply(res, ErrorKind::unavailable, jpeg.error().text);
  if (!jpeg) return unreadable_image_placeholder(res);
  no_cache_response(res, std::move(*jpeg), "image/jpeg");
}

// The most \p file can hold when it is one of our own work files at the top
// of the session's folder (the pages read the state file and the analysis
// cache through this route), from what the session can have made of it;
// nothing for any other file.
std::optional<WorkFileLimit> work_file_limit(const ApiState& api,
                                             const std::filesystem::path& file) {
  std::lock_guard lock(api.shared->mutex);
  if (!api.shared->session) return std::nullopt;
  const SessionState& session = *api.shared->session;
  const std::filesystem::path asked = file.lexically_normal();
  const std::filesystem::path folder(session.folder);
  if (asked == (folder / kSessionStateFileName).lexically_normal())
    return WorkFileLimit{.max_bytes = state_file_byte_limit(session)};
  if (asked == (folder / kInfoCacheFileName).lexically_normal()) {
    std::size_t photos = 0;
    for (const GroupState& g : session.groups) photos += g.images.size();
    return WorkFileLimit{.max_bytes = info_cache_byte_limit(photos)};
  }
  return std::nullopt;
}

// The file is answered whole from memory: it is admitted into the budget by
// its size first, so that a file larger than can be held (a sparse one of
// 100 GiB, say) is refused with the reason instead of failing its
// allocation, and the bytes stay counted until the answer has been sent.
void handle_image_original(const ApiState& api, const httplib::Request& req,
                           httplib::Response& res) {
  const auto query = query_map_of(req);
  const auto photo = checked_photo_path(api, query, res);
  if (!photo) return;
  const auto slot = api.image_requests->try_take();
  if (!slot) return error_reply(res, ErrorKind::unavailable, kImageRequestsBusyText);
  // Only a regular file is read, and one that is not is refused at once.
  auto file = open_regular_file(*photo);
  if (!file) return empty_reply(res, 404);
  // One of our own work files is read no larger than the session can have
  // made it and never sparse; one beyond that is answered as any file that
  // cannot be read, and the pages take it as no file.
  const auto work_limit = work_file_limit(api, *photo);
  if (work_limit && file->size() > work_limit->max_bytes) return empty_reply(res, 404);
  auto held = api.memory->admit(file->size(), image_request_control(req));
  if (!held) {
    const Refused& refused = held.error();
    return error_reply(res, ErrorKind::unavailable,
                       refused.why == AdmissionRefusal::too_large
                           ? file_too_large_text(refused.bytes, refused.largest)
                           : refused.text);
  }
  auto hold = std::make_shared<MemoryBudget::Hold>(std::move(*held));
  if (work_limit) {
    auto text = read_work_file(*photo, *work_limit);
    if (!text) return empty_reply(res, 404);
    return no_cache_response_keeping(res, std::move(*text), "application/octet-stream",
                                     std::move(hold));
  }
  auto bytes = read_admitted_bytes(*file);
  if (!bytes) return empty_reply(res, 404);
  no_cache_response_keeping(res, std::move(*bytes), "application/octet-stream", std::move(hold));
}

}  // namespace

void register_image_routes(RouteRegistry& routes) {
  routes.add(Method::Get, "/api/image", handle_image);
  routes.add(Method::Get, "/api/image_original", handle_image_original);
}

}  // namespace vorpix
