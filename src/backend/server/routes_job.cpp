// Routes of the analysis job and the folder helpers.
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "backend/job/folder_listing.h"
#include "backend/job/folder_tools.h"
#include "backend/job/job_events.h"
#include "backend/job/job_runner.h"
#include "backend/job/start_request.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/platform/clock.h"
#include "backend/platform/launcher.h"
#include "backend/server/backend_names.h"
#include "backend/server/responses.h"
#include "backend/server/routes.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

// Gathers what a job needs from the server's state into one JobContext. The shared member is a
// handle to the same state the routes below lock, so whatever reads or writes job or session
// through it has to hold that state's mutex.
JobContext job_context_of(const ApiState& api) {
  JobContext ctx;
  ctx.shared = api.shared;
  ctx.model_components_dir = api.model_components_dir;
  ctx.provider_paths = api.provider_paths;
  ctx.jobs = api.jobs;
  ctx.memory = api.memory;
  ctx.body = api.job_body;
  return ctx;
}

// Copies the open session's folder while the lock is held, so callers can do slow file work on the
// copy without blocking other routes. No session gives nullopt, which is not the same as a session
// whose folder text is empty; handle_open_folder tests for both.
std::optional<std::string> session_folder(const ApiState& api) {
  std::lock_guard lock(api.shared->mutex);
  if (!api.shared->session) return std::nullopt;
  return api.shared->session->folder;
}

// Hands the parsed request and a fresh context to start_analysis_job and passes its error through
// unchanged. The success answer says only that the job was started; progress is read through
// /api/job.
void handle_start(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const StartRequest request = body_record_of(req, read_start_request);
  auto started = start_analysis_job(job_context_of(api), request);
  if (!started) return error_reply(res, started.error());
  nlohmann::ordered_json body;
  body["backend"] = std::string(kBackendKind);
  body["started"] = true;
  json_reply(res, body);
}

void handle_job(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  // A request without a since value is treated as since 0.
  const std::uint64_t since = since_query_of(req).since.value_or(0);
  nlohmann::json body;
  {
    // The progress and the cancel flag are read under one lock, so both describe the same moment.
    // The reply is built after the lock is released, from the local copy.
    std::lock_guard lock(api.shared->mutex);
    body = job_progress_json(api.shared->job, since, now_seconds());
    // A cancel that came while the job was past its last look at the flag
    // leaves it ending "done": the pages tell the two outcomes apart by this.
    body["cancel_requested"] = api.shared->job.cancel_requested;
  }
  json_reply(res, body);
}

// Works as handle_job does, but on the grouping progress, which is kept apart from the job in the
// shared state.
void handle_grouping_progress(const ApiState& api, const httplib::Request& req,
                              httplib::Response& res) {
  const std::uint64_t since = since_query_of(req).since.value_or(0);
  nlohmann::json body;
  {
    std::lock_guard lock(api.shared->mutex);
    body = grouping_progress_json(api.shared->grouping_progress, since);
  }
  json_reply(res, body);
}

void handle_skipped(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  // Starting from an empty array makes the answer [] rather than null when nothing was skipped.
  nlohmann::json list = nlohmann::json::array();
  {
    std::lock_guard lock(api.shared->mutex);
    // An open session's list wins over the job's; without a session the job's own list is shown.
    // The reference points into shared state, so the loop has to finish before the lock is
    // released.
    const auto& items =
        api.shared->session ? api.shared->session->skipped : api.shared->job.skipped;
    for (const auto& item : items) list.push_back(skipped_item_to_json(item));
  }
  json_reply(res, nlohmann::json{{"skipped", std::move(list)}});
}

// Only raises the flag and answers at once, without waiting for the job to stop. The answer is ok
// even when no job is running, so it does not prove that anything was cancelled.
void handle_cancel_job(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  {
    std::lock_guard lock(api.shared->mutex);
    api.shared->job.cancel_requested = true;
  }
  json_reply(res, nlohmann::json{{"ok", true}});
}

void handle_reset_session(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  {
    std::lock_guard lock(api.shared->mutex);
    // Called with the state lock already held, so no other route that takes the lock can see a
    // half-reset state.
    reset_job_state(*api.shared);
  }
  json_reply(res, nlohmann::json{{"ok", true}});
}

void handle_peek_folder(const ApiState&, const httplib::Request& req, httplib::Response& res) {
  const nlohmann::ordered_json body = body_json_of(req);
  // This route is registered without a record reader, so the body is checked by hand. The order
  // matters: body is const, and indexing a const JSON object by a key it lacks is undefined, so
  // contains has to come before the lookup. An empty string passes and goes on to peek_folder.
  if (!body.is_object() || !body.contains("folder") || !body["folder"].is_string()) {
    return error_reply(res, ErrorKind::bad_input, "缺少 folder");
  }
  json_reply(res, peek_folder(body["folder"].get<std::string>()));
}

void handle_open_folder(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  // Without a session, or with an empty folder text, nothing is opened and the answer is still ok.
  if (auto folder = session_folder(api); folder && !folder->empty()) {
    // An absolute path never reads as an option of the opener; whether the
    // file manager starts does not change the answer.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*folder, ec);
    // With the working directory /home, a folder "-n" is passed as "/home/-n". If the path cannot
    // be made absolute, the launch is skipped.
    if (!ec) (void)open_with_default_app(absolute.native());
  }
  json_reply(res, nlohmann::json{{"ok", true}});
}

void handle_browse_folder(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  // Two things can be absent: the picker handle itself, and the function it points to. The handle
  // has to be tested first because the second test dereferences it.
  if (!api.folder_picker || !*api.folder_picker) {
    return error_reply(res, ErrorKind::unavailable,
                       "当前运行环境不支持系统选择对话框，请手动粘贴照片文件夹路径。");
  }
  // The picker runs inside this request and with no state lock held, so an open dialog does not
  // block the routes that need the lock.
  const FolderPickerResult picked = (*api.folder_picker)();
  if (!picked)
    return error_reply(res, ErrorKind::internal, "打开选择对话框失败: " + picked.error());
  // The result has three outcomes: an error, a success holding no path, and a success holding one.
  // The middle one is a cancelled dialog, answered as ok with cancelled set rather than as a
  // failure.
  if (!*picked) return json_reply(res, nlohmann::json{{"cancelled", true}, {"ok", true}});
  json_reply(res, nlohmann::json{{"folder", path_text(**picked)}, {"ok", true}});
}

// One route serves two purposes: with a name it returns that log as text, without one it lists the
// logs. The name is trimmed first, so a name of blanks alone also gives the listing. The session
// check comes before either, since both work on the session's folder.
void handle_job_log(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  std::string name(trim_unicode(log_name_query_of(req).name.value_or("")));
  auto folder = session_folder(api);
  if (!folder) return error_reply(res, ErrorKind::bad_input, "no session");
  if (name.empty()) return json_result_reply(res, list_job_logs(*folder));
  auto bytes = read_job_log(*folder, name);
  if (!bytes) return error_reply(res, bytes.error());
  text_reply(res, std::move(*bytes));
}

}  // namespace

// Binds each path to its handler. The reader given for /api/start is the one handle_start parses
// with, so the two have to change together.
void register_job_routes(RouteRegistry& routes) {
  routes.add(Method::Post, "/api/start", handle_start, body_record(read_start_request));
  routes.add(Method::Post, "/api/reset_session", handle_reset_session);
  routes.add(Method::Post, "/api/cancel_job", handle_cancel_job);
  routes.add(Method::Get, "/api/job", handle_job);
  routes.add(Method::Get, "/api/grouping_progress", handle_grouping_progress);
  routes.add(Method::Get, "/api/skipped", handle_skipped);
  routes.add(Method::Post, "/api/peek_folder", handle_peek_folder);
  routes.add(Method::Post, "/api/open_folder", handle_open_folder);
  routes.add(Method::Post, "/api/browse_folder", handle_browse_folder);
  routes.add(Method::Get, "/api/job_log", handle_job_log);
}

}  // namespace vorpix
