// Routes of the culling session: each one reads its body record, takes the
// state lock, hands the session to the session's own action and answers what
// that action answers. File transfers and reversals run inside the action,
// under the lock; each request has file operations of its own, whose one
// bounded wait for leased files all its copies share.
//
// A step that may bring files back (undo, reopen, restore, regroup) may
// first have to compare copies with their originals, which takes as long as
// the disk needs for their size: that compare runs between two locked
// sections, holding no lock, so that the status and the views answer
// meanwhile. Steps go one at a time through the session's step lock, held
// across both sections, so no other step acts on the session in between;
// the reversal then confirms that every compared file is still the one
// compared. A compare stops when the server stops, the page goes away or the
// session is replaced, and the step then changes nothing.
#include <httplib.h>

#include <cstdint>
#include <limits>
#include <mutex>

#include "backend/server/request_peer.h"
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

// The step's answer when its compare was stopped: nothing was changed.
SessionReply stopped_reply(const char* why) {
  return fail(ErrorKind::conflict, std::string(why) + "，这一步没有执行");
}

// Runs a step that may bring files back: looks (locked) for the copies it
// must compare, compares them holding no lock, then runs \p step (locked)
// with what was found. \p reverses names the groups the step brings back.
template <class Reverses, class Step>
void reversing_step(const ApiState& api, const httplib::Request& req, httplib::Response& res,
                    Reverses reverses, Step step) {
  SharedState& shared = *api.shared;
  std::lock_guard one_step(shared.session_steps);
  SystemFileOps ops;
  CopyCompares compares;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared.mutex);
    generation = shared.job.generation;
    if (shared.session)
      compares = copies_to_compare(*shared.session, reverses(*shared.session), ops);
  }
  // Asked under the state lock: the session compared for is gone.
  const auto replaced_since = [&] {
    return shared.job.generation != generation || !shared.session;
  };
  constexpr const char* kReplaced = "会话在比对文件时已关闭或更换";
  if (!compares.empty()) {
    const RequestPeer peer(req);
    bool replaced = false;
    const auto stop = [&] {
      if (*api.stopping || peer.gone()) return true;
      std::lock_guard lock(shared.mutex);
      replaced = replaced_since();
      return replaced;
    };
    if (!compare_copies(compares, ops, stop)) {
      const char* why = replaced ? kReplaced : *api.stopping ? "引擎正在退出" : "请求已取消";
      return json_result_reply(res, stopped_reply(why));
    }
  }
  std::lock_guard lock(shared.mutex);
  if (!compares.empty() && replaced_since())
    return json_result_reply(res, stopped_reply(kReplaced));
  json_result_reply(res, step(shared.session, ops, compares));
}

void handle_status(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(api.shared->mutex);
  const auto& s = api.shared->session;
  json_reply(res, session_summary(s ? &*s : nullptr));
}

void handle_group(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  // The view does not wait for a step under way: it shows the session as it
  // stands, and the pass that applies finished groups runs with the next
  // look or step.
  std::unique_lock one_step(api.shared->session_steps, std::try_to_lock);
  std::lock_guard lock(api.shared->mutex);
  if (!one_step.owns_lock()) return json_reply(res, group_view_as_it_stands(api.shared->session));
  SystemFileOps ops;
  json_result_reply(res, group_reply(api.shared->session, ops));
}

void handle_choose(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const ChooseRequest body = body_record_of(req, read_choose_request);
  std::lock_guard one_step(api.shared->session_steps);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, apply_choose(api.shared->session, body.loser, ops));
}

void handle_kick(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const KickRequest body = body_record_of(req, read_kick_request);
  std::lock_guard one_step(api.shared->session_steps);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, apply_kick(api.shared->session, body.side, ops));
}

void handle_undo(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  reversing_step(api, req, res, undo_reverses,
                 [](std::optional<SessionState>& session, FileOps& ops, const CopyCompares& c) {
                   return undo_last_step(session, ops, c);
                 });
}

void handle_skip_group(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  std::lock_guard one_step(api.shared->session_steps);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(res, skip_group(api.shared->session, ops));
}

void handle_reopen_group(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const ReopenRequest body = body_record_of(req, read_reopen_request);
  reversing_step(
      api, req, res, [&](const SessionState& s) { return reopen_reverses(s, body.group_id); },
      [&](std::optional<SessionState>& session, FileOps& ops, const CopyCompares& c) {
        return reopen_group(session, body.group_id, ops, c);
      });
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
  reversing_step(
      api, req, res, [&](const SessionState& s) { return restore_reverses(s, body.group_id); },
      [&](std::optional<SessionState>& session, FileOps& ops, const CopyCompares& c) {
        return restore_rejected(session, body.group_id, body.path, ops, c);
      });
}

void handle_confirm_prescreen(const ApiState& api, const httplib::Request&,
                              httplib::Response& res) {
  std::lock_guard one_step(api.shared->session_steps);
  std::lock_guard lock(api.shared->mutex);
  SystemFileOps ops;
  json_result_reply(
      res, confirm_prescreen(api.shared->session, api.shared->grouping_progress.all_paths, ops));
}

void handle_regroup(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const RegroupRequest body = body_record_of(req, read_regroup_request);
  reversing_step(api, req, res, regroup_reverses,
                 [&](std::optional<SessionState>& session, FileOps& ops, const CopyCompares& c) {
                   const std::vector<FastImageInfo> records = api.shared->analysed_photos;
                   return regroup_session(
                       session, records, body,
                       [](const std::vector<FastImageInfo>& photos, const ClusterOptions& o) {
                         return cluster_shots(photos, o);
                       },
                       ops, c);
                 });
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
