#include "backend/session/session_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

namespace vorpix {

std::string new_group_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without the system's random source no identifier can be trusted to be
    // unique; this is not something a session can recover from.
    throw std::runtime_error("random source unavailable");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

GroupState new_group_state(std::vector<std::string> images) {
  GroupState g;
  g.id = new_group_id();
  g.images = std::move(images);
  if (g.images.size() == 1) {
    g.winner = g.images.front();
    g.finished = true;
  } else if (g.images.size() >= 2) {
    g.left = g.images[0];
    g.right = g.images[1];
    g.pending.assign(g.images.begin() + 2, g.images.end());
  }
  return g;
}

void set_verified_pair_score(SessionState& session, const std::string& a, const std::string& b,
                             std::uint32_t matches) {
  auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
  session.verified_pair_scores[std::move(key)] = matches;
}

namespace {

void rename_in(std::vector<std::string>& list, const std::string& from, const std::string& to) {
  for (auto& p : list)
    if (p == from) p = to;
}

void rename_in(std::optional<std::string>& value, const std::string& from, const std::string& to) {
  if (value && *value == from) *value = to;
}

// Moves the entry of `from` to `to`; an entry already under `to` belongs to
// another file and is never replaced (the old key is then kept).
template <class V>
void rename_key(std::map<std::string, V>& map, const std::string& from, const std::string& to) {
  if (map.contains(to)) return;
  auto node = map.extract(from);
  if (node.empty()) return;
  node.key() = to;
  map.insert(std::move(node));
}

void rename_in_group(GroupState& g, const std::string& from, const std::string& to) {
  rename_in(g.images, from, to);
  rename_in(g.pending, from, to);
  rename_in(g.left, from, to);
  rename_in(g.right, from, to);
  rename_in(g.losers, from, to);
  rename_in(g.winner, from, to);
  rename_in(g.extra_winners, from, to);
  rename_in(g.auto_rejected, from, to);
  rename_key(g.auto_reject_reasons, from, to);
  rename_in(g.manual_restored, from, to);
}

void add_group_paths(const GroupState& g, std::unordered_set<std::string>& out) {
  for (const auto* list :
       {&g.images, &g.pending, &g.losers, &g.extra_winners, &g.auto_rejected, &g.manual_restored}) {
    out.insert(list->begin(), list->end());
  }
  for (const auto* one : {&g.left, &g.right, &g.winner}) {
    if (*one) out.insert(**one);
  }
  for (const auto& e : g.move_log) {
    out.insert(e.src);
    out.insert(e.dst);
  }
}

}  // namespace

std::unordered_set<std::string> session_named_paths(const SessionState& session) {
  std::unordered_set<std::string> out;
  for (const auto& g : session.groups) add_group_paths(g, out);
  for (const auto& snap : session.undo_history) add_group_paths(snap.group, out);
  for (const auto& [photo, list] : session.companions) {
    out.insert(photo);
    out.insert(list.begin(), list.end());
  }
  out.erase(std::string());
  return out;
}

void rename_returned_path(SessionState& session, std::size_t position, const std::string& from,
                          const std::string& to) {
  if (from == to || position >= session.groups.size()) return;
  GroupState& group = session.groups[position];
  const bool photo =
      std::find(group.images.begin(), group.images.end(), from) != group.images.end();
  rename_in_group(group, from, to);
  for (auto& snap : session.undo_history)
    if (snap.group.id == group.id) rename_in_group(snap.group, from, to);

  if (!photo) {
    // A companion: it is listed under one of this group's photos.
    for (const auto& p : group.images)
      if (auto it = session.companions.find(p); it != session.companions.end())
        rename_in(it->second, from, to);
    return;
  }
  rename_key(session.companions, from, to);
  rename_key(session.photo_meta, from, to);
  rename_in(session.prescreen_rejected, from, to);
  rename_key(session.prescreen_reject_reasons, from, to);
  rename_in(session.prescreen_restored, from, to);

  PathPairScores scores;
  for (auto& [pair, n] : session.verified_pair_scores) {
    std::string a = pair.first == from ? to : pair.first;
    std::string b = pair.second == from ? to : pair.second;
    scores[a < b ? std::make_pair(a, b) : std::make_pair(b, a)] = n;
  }
  session.verified_pair_scores = std::move(scores);

  // Keep the alias chain flat: anything that pointed at `from` now points at `to`.
  for (auto& [old_path, now] : session.returned_paths)
    if (now == from) now = to;
  session.returned_paths[from] = to;
}

std::string photo_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace vorpix
