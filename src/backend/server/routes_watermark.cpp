// Routes of the watermark frames: templates and logos, the preview, and the
// export with its status, cancel and output folder.
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "backend/platform/clock.h"
#include "backend/platform/launcher.h"
#include "backend/server/request_records.h"
#include "backend/server/responses.h"
#include "backend/server/routes.h"
#include "backend/watermark/brand_logos.h"
#include "backend/watermark/export_job.h"
#include "backend/watermark/frame_templates.h"
#include "backend/watermark/preview.h"
#include "backend/watermark/watermark_config.h"

namespace vorpix {
namespace {

// Answers from the installed logos and the built-in template list alone; it reads no shared job
// state and so takes no lock.
void handle_templates(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  nlohmann::json logos = nlohmann::json::array();
  for (const LogoView& logo : list_logos(api.backend_dir))
    logos.push_back(nlohmann::json(logo_view_json(logo)));
  nlohmann::json templates = nlohmann::json::array();
  for (const WatermarkTemplate& row : watermark_templates())
    templates.push_back(nlohmann::json(template_view(row)));
  json_reply(res, nlohmann::json{{"logos", logos}, {"templates", templates}});
}

void handle_preview(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const WatermarkConfig config = watermark_config_from_json(body_json_of(req));
  // A preview decodes a photo and may wait for memory: it takes one of the
  // image requests' slots, and its wait ends at the request's deadline.
  const auto slot = api.image_requests->try_take();
  if (!slot) return error_reply(res, ErrorKind::unavailable, kImageRequestsBusyText);
  // The slot is a local, so it stays taken while the preview is made and its answer written, and
  // is given back on return.
  json_result_reply(res, watermark_preview(api.shared, api.backend_dir, config, api.memory.get(),
                                           image_request_control(req)));
}

void handle_start(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const WatermarkConfig config = watermark_config_from_json(body_json_of(req));
  // An export runs on after this request is answered, so it gets the shared handle to the memory
  // budget, where the preview makes do with a raw pointer. The clock goes in as a function, not as
  // a reading, so the export can ask for the time itself.
  auto started =
      start_watermark_export(api.shared, api.backend_dir, config, now_seconds, api.memory);
  if (!started) return error_reply(res, started.error());
  json_reply(res, {{"ok", true}, {"out_dir", started->out_dir}, {"total", started->total}});
}

void handle_status(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  nlohmann::json view;
  {
    // The view is built under the lock so that its fields belong to one moment. The reply is
    // written after the lock is released and does not hold up whoever else needs the state.
    std::lock_guard lock(api.shared->mutex);
    view = watermark_status_view(api.shared->watermark, now_seconds());
  }
  json_reply(res, view);
}

void handle_cancel(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  // An ok here says that the cancel was requested, not that the export has ended; the status route
  // shows its progress.
  if (!request_watermark_cancel(*api.shared))
    return error_reply(res, ErrorKind::bad_input, "没有运行中的水印任务");
  json_reply(res, {{"ok", true}});
}

void handle_open_out_dir(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::optional<std::string> out_dir;
  {
    std::lock_guard lock(api.shared->mutex);
    // Copied out under the lock, so the file system checks and the launcher below run without
    // holding it.
    out_dir = api.shared->watermark.out_dir;
  }
  if (!out_dir) return error_reply(res, ErrorKind::bad_input, "没有可打开的输出目录");
  std::error_code ec;
  // A relative folder is resolved against the process's working directory: "out" under "/home/x"
  // becomes "/home/x/out". Both calls report through ec instead of throwing, and a folder that
  // cannot be examined is answered like one that does not exist.
  const std::filesystem::path folder = std::filesystem::absolute(*out_dir, ec);
  if (ec || !std::filesystem::exists(folder, ec))
    return error_reply(res, ErrorKind::bad_input, "输出目录不存在");
  if (auto opened = open_with_default_app(folder.native()); !opened) {
    return error_reply(res, ErrorKind::internal, "打开失败: " + opened.error());
  }
  json_reply(res, {{"ok", true}});
}

}  // namespace

// Preview and start are Post because they read their configuration from the request body.
void register_watermark_routes(RouteRegistry& routes) {
  routes.add(Method::Get, "/api/watermark/templates", handle_templates);
  routes.add(Method::Post, "/api/watermark/preview", handle_preview);
  routes.add(Method::Post, "/api/watermark/start", handle_start);
  routes.add(Method::Get, "/api/watermark/status", handle_status);
  routes.add(Method::Post, "/api/watermark/cancel", handle_cancel);
  routes.add(Method::Post, "/api/watermark/open_out_dir", handle_open_out_dir);
}

}  // namespace vorpix
