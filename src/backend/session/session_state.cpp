#include "backend/session/session_state.h"

#include <openssl/rand.h>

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

template <class V>
void rename_key(std::map<std::string, V>& map, const std::string& from, const std::string& to) {
  auto node = map.extract(from);
  if (node.empty()) return;
  node.key() = to;
  map.insert_or_assign(to, std::move(node.mapped()));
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

}  // namespace

void rename_session_path(SessionState& session, const std::string& from, const std::string& to) {
  if (from == to) return;
  for (auto& g : session.groups) rename_in_group(g, from, to);
  for (auto& snap : session.undo_history) rename_in_group(snap.group, from, to);
  rename_in(session.prescreen_rejected, from, to);
  rename_key(session.prescreen_reject_reasons, from, to);
  rename_in(session.prescreen_restored, from, to);
  rename_key(session.companions, from, to);
  for (auto& [photo, list] : session.companions) rename_in(list, from, to);
  rename_key(session.photo_meta, from, to);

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
