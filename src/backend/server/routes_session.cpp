// Routes of the culling session: each one reads its body record, takes the
// state lock, hands the session to the session's own action and answers what
// that action answers. File transfers and reversals run inside the action,
// under the lock, so no step can interleave with them; each request has file
// operations of its own, whose one bounded wait for leased files all its
// copies share.
#include <httplib.h>

#include <limits>
#include <mutex>

#include "backend/server/responses.h"
#include "backend/server/routes.h"
#include "backend/session/file_ops.h"
#include "backend/session/prescreen.h"
#include "backend/session/regroup.h"
#include "backend/session/steps.h"
#include "backend/session/undo.h"
#include "backend/session/view.h"
#include "core/shot_clustering.h"

namespace vorpix {
namespace {

struct ChooseRequest {
  std::string loser;
};
struct KickRequest {
  std::string side;
};
struct ReopenRequest {
  std::string group_id;
};
struct RestoreRequest {
  std::string group_id;
  std::string path;
};

std::expected<ChooseRequest, std::string> read_choose_request(const JsonValue& v) {
  JsonRecord rec(v, "ChooseRequest", {"loser"});
  ChooseRequest r;
  r.loser = rec.required("loser", read_json_string);
  return rec.finish(std::move(r));
}

std::expected<KickRequest, std::string> read_kick_request(const JsonValue& v) {
  JsonRecord rec(v, "KickRequest", {"side"});
  KickRequest r;
  r.side = rec.required("side", read_json_string);
  return rec.finish(std::move(r));
}

std::expected<ReopenRequest, std::string> read_reopen_request(const JsonValue& v) {
  JsonRecord rec(v, "ReopenRequest", {"group_id"});
  ReopenRequest r;
  r.group_id = rec.required("group_id", read_json_string);
  return rec.finish(std::move(r));
}

std::expected<RestoreRequest, std::string> read_restore_request(const JsonValue& v) {
  JsonRecord rec(v, "RestoreRequest", {"group_id", "path"});
  RestoreRequest r;
  r.group_id = rec.required("group_id", read_json_string);
  r.path = rec.required("path", read_json_string);
  return rec.finish(std::move(r));
}

std::expected<RegroupRequest, std::string> read_regroup_request(const JsonValue& v) {
  JsonRecord rec(v, "RegroupRequest", {"threshold_near", "threshold_far", "near_seconds"});
  RegroupRequest r;
  r.threshold_near = rec.nullable("threshold_near", read_json_i32);
  r.threshold_far = rec.nullable("threshold_far", read_json_i32);
  r.near_seconds = rec.nullable("near_seconds", read_json_i32);
  return rec.finish(std::move(r));
}

void handle_status(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  const auto& s = api.shared->session;
  json_reply(res, session_summary(s ? &*s : nullptr));
}

void handle_group(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, group_reply(api.shared->session, ops));
}

void handle_choose(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const ChooseRequest body = body_record_of(req, read_choose_request);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, apply_choose(api.shared->session, body.loser, ops));
}

void handle_kick(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const KickRequest body = body_record_of(req, read_kick_request);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, apply_kick(api.shared->session, body.side, ops));
}

void handle_undo(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, undo_last_step(api.shared->session, ops));
}

void handle_skip_group(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, skip_group(api.shared->session, ops));
}

void handle_reopen_group(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const ReopenRequest body = body_record_of(req, read_reopen_request);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, reopen_group(api.shared->session, body.group_id, ops));
}

void handle_winners(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  const auto& s = api.shared->session;
  nlohmann::json entries = s ? collect_winner_entries(s->groups) : nlohmann::json::array();
  const nlohmann::json body = {{"entries", entries}, {"winners", entries}};
  json_reply(res, body);
}

void handle_preview_groups(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  const auto& s = api.shared->session;
  nlohmann::json groups = nlohmann::json::array();
  if (s)
    for (auto& p : collect_group_previews(s->groups, false, s->photo_meta))
      groups.push_back(std::move(p));
  const nlohmann::json body = {{"groups", std::move(groups)}};
  json_reply(res, body);
}

void handle_auto_rejected(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  json_result_reply(res, list_auto_rejected(api.shared->session));
}

void handle_restore_rejected(const ApiState& api, const httplib::Request& req,
                             httplib::Response& res) {
  const RestoreRequest body = body_record_of(req, read_restore_request);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, restore_rejected(api.shared->session, body.group_id, body.path, ops));
}

void handle_confirm_prescreen(const ApiState& api, const httplib::Request&,
                              httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(
      res, confirm_prescreen(api.shared->session, api.shared->grouping_progress.all_paths, ops));
}

void handle_regroup(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const RegroupRequest body = body_record_of(req, read_regroup_request);
  std::lock_guard lock(api.shared->mutex);
  const std::vector<FastImageInfo> records = api.shared->analysed_photos;
  SystemFileOps ops;
  json_result_reply(res, regroup_session(
                             api.shared->session, records, body,
                             [](const std::vector<FastImageInfo>& photos, const ClusterOptions& o) {
                               return cluster_shots(photos, o);
                             },
                             ops));
}

}  // namespace

void register_session_routes(RouteRegistry& routes) {
  routes.add(Method::Get, "/api/status", handle_status);
  routes.add(Method::Get, "/api/group", handle_group);
  routes.add(Method::Post, "/api/choose", handle_choose, body_record(read_choose_request));
  routes.add(Method::Post, "/api/kick", handle_kick, body_record(read_kick_request));
  routes.add(Method::Post, "/api/undo", handle_undo);
  routes.add(Method::Post, "/api/skip_group", handle_skip_group);
  routes.add(Method::Post, "/api/reopen_group", handle_reopen_group,
             body_record(read_reopen_request));
  routes.add(Method::Get, "/api/winners", handle_winners);
  routes.add(Method::Get, "/api/auto_rejected", handle_auto_rejected);
  routes.add(Method::Post, "/api/restore_rejected", handle_restore_rejected,
             body_record(read_restore_request));
  routes.add(Method::Post, "/api/confirm_prescreen", handle_confirm_prescreen);
  routes.add(Method::Post, "/api/regroup", handle_regroup, body_record(read_regroup_request));
  routes.add(Method::Get, "/api/preview_groups", handle_preview_groups);
}

}  // namespace vorpix
