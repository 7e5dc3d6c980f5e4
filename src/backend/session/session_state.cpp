#include "backend/session/session_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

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

// Old path -> the path the file came back to.
using Renames = std::unordered_map<std::string, std::string>;

void rename_in(std::vector<std::string>& list, const Renames& renames) {
  for (auto& p : list)
    if (auto it = renames.find(p); it != renames.end()) p = it->second;
}

void rename_in(std::optional<std::string>& value, const Renames& renames) {
  if (!value) return;
  if (auto it = renames.find(*value); it != renames.end()) *value = it->second;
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

template <class V>
void rename_keys(std::map<std::string, V>& map, const Renames& renames) {
  for (const auto& [from, to] : renames) rename_key(map, from, to);
}

void rename_in_group(GroupState& g, const Renames& renames) {
  rename_in(g.images, renames);
  rename_in(g.pending, renames);
  rename_in(g.left, renames);
  rename_in(g.right, renames);
  rename_in(g.losers, renames);
  rename_in(g.winner, renames);
  rename_in(g.extra_winners, renames);
  rename_in(g.auto_rejected, renames);
  rename_keys(g.auto_reject_reasons, renames);
  rename_in(g.manual_restored, renames);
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

void rename_returned_paths(SessionState& session, const std::vector<ReturnedPath>& renames) {
  std::map<std::size_t, Renames> by_group;
  for (const auto& r : renames)
    if (r.from != r.to && r.position < session.groups.size())
      by_group[r.position].emplace(r.from, r.to);
  if (by_group.empty()) return;
  std::unordered_map<std::string, std::vector<GroupState*>> snapshots_of;
  for (auto& snap : session.undo_history) snapshots_of[snap.group.id].push_back(&snap.group);

  // The group's own names first, in the group and its snapshots. A path that
  // is not one of the group's photos is a companion of one of them.
  Renames photos;
  std::map<std::size_t, Renames> companions_by_group;
  for (const auto& [position, group_renames] : by_group) {
    GroupState& group = session.groups[position];
    const std::unordered_set<std::string> images(group.images.begin(), group.images.end());
    for (const auto& [from, to] : group_renames)
      (images.contains(from) ? photos : companions_by_group[position]).emplace(from, to);
    rename_in_group(group, group_renames);
    if (auto it = snapshots_of.find(group.id); it != snapshots_of.end())
      for (GroupState* snap : it->second) rename_in_group(*snap, group_renames);
  }

  // The entries keyed by a photo follow it; a companion is renamed in the
  // list of its own photo, found under the photo's new name.
  rename_keys(session.companions, photos);
  rename_keys(session.photo_meta, photos);
  for (const auto& [position, companions] : companions_by_group)
    for (const auto& p : session.groups[position].images)
      if (auto it = session.companions.find(p); it != session.companions.end())
        rename_in(it->second, companions);
  if (photos.empty()) return;
  rename_in(session.prescreen_rejected, photos);
  rename_keys(session.prescreen_reject_reasons, photos);
  rename_in(session.prescreen_restored, photos);

  auto renamed = [&](const std::string& p) -> const std::string& {
    auto it = photos.find(p);
    return it == photos.end() ? p : it->second;
  };
  PathPairScores scores;
  for (auto& [pair, n] : session.verified_pair_scores) {
    const std::string& a = renamed(pair.first);
    const std::string& b = renamed(pair.second);
    scores[a < b ? std::make_pair(a, b) : std::make_pair(b, a)] = n;
  }
  session.verified_pair_scores = std::move(scores);

  // Keep the alias chain flat: anything that pointed at a photo's old name
  // now points at its new one.
  for (auto& [old_path, now] : session.returned_paths) now = renamed(now);
  for (const auto& [from, to] : photos) session.returned_paths[from] = to;
}

std::string photo_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace vorpix
