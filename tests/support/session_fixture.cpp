/*
 * Supports session tests from set-up to final check. It builds session states from relative names,
 * takes snapshots of a folder's files to compare before and after an operation, and checks a state
 * for contradictions. ScriptedFileOps sits between the code under test and the real file
 * operations: a hook that returns a text makes the call fail with it, while an unset hook or an
 * empty text lets the real work go ahead.
 */
#include "support/session_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorpix::testing {

std::string read_text_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, so photos can be compared as strings.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
bool is_state_file(const std::filesystem::path& p) {
  const auto name = p.filename().string();
  return name == ".quorvel_state.json" || name == ".quorvel_state.json.tmp";
}
}  // namespace

std::map<std::string, std::string> folder_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // The state file and its temporary sibling are left out, so saving a session doesn't show up
    // as a change to the folder.
    if (!e.is_regular_file() || is_state_file(e.path())) continue;
    out[std::filesystem::relative(e.path(), root).string()] = read_text_file(e.path());
  }
  return out;
}

// Drops the names but keeps repeats: two files with equal bytes count twice. A move or rename
// leaves the result unchanged, while a lost or duplicated file alters it.
std::multiset<std::string> folder_contents(const std::filesystem::path& root) {
  std::multiset<std::string> out;
  for (auto& [rel, content] : folder_files(root)) out.insert(content);
  return out;
}

std::expected<bool, std::string> ScriptedFileOps::exists(const std::filesystem::path& path) {
  return system_file_ops().exists(path);
}

std::expected<std::optional<FileIdentity>, std::string> ScriptedFileOps::identify(
    const std::filesystem::path& path) {
  return system_file_ops().identify(path);
}

std::expected<void, std::string> ScriptedFileOps::create_folders(
    const std::filesystem::path& folder) {
  if (fail_create) {
    if (auto why = fail_create(folder); !why.empty()) return std::unexpected(why);
  }
  return system_file_ops().create_folders(folder);
}

std::expected<std::filesystem::path, std::string> ScriptedFileOps::transfer_to_free_name(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view name,
    bool move, const SpokenFor& spoken_for) {
  // Counted before the hook is asked, so refused attempts are included.
  ++transfers;
  if (fail_transfer) {
    if (auto why = fail_transfer(source); !why.empty()) return std::unexpected(why);
  }
  return system_file_ops().transfer_to_free_name(source, folder, name, move, spoken_for);
}

std::expected<void, std::string> ScriptedFileOps::remove_file(const std::filesystem::path& path) {
  if (fail_remove) {
    if (auto why = fail_remove(path); !why.empty()) return std::unexpected(why);
  }
  return system_file_ops().remove_file(path);
}

std::expected<void, FolderRefusal> ScriptedFileOps::look_at_folder(
    const std::filesystem::path& folder, FolderUse use) {
  if (fail_look) {
    // The second field is true when the folder is missing or is not a directory, so a scripted
    // refusal still reflects what is on disk.
    if (auto why = fail_look(folder); !why.empty())
      return std::unexpected(FolderRefusal{why, !std::filesystem::is_directory(folder)});
  }
  // Runs the base class's version on this object, unlike the calls that forward to
  // system_file_ops().
  return FileOps::look_at_folder(folder, use);
}

std::expected<ByteCompare, std::string> ScriptedFileOps::same_bytes(
    const std::filesystem::path& copy, const std::filesystem::path& original,
    const StopAsked& stop) {
  ++compares;
  if (fail_compare) {
    // The hook is given the copy's path, not the original's.
    if (auto why = fail_compare(copy); !why.empty()) return std::unexpected(why);
  }
  return FileOps::same_bytes(copy, original, stop);
}

SessionState make_session(const SessionTempDir& dir,
                          const std::vector<std::vector<std::string>>& groups,
                          const std::string& mode) {
  SessionState s;
  s.folder = dir.str();
  s.mode = mode;
  for (const auto& g : groups) {
    std::vector<std::string> paths;
    for (const auto& rel : g) paths.push_back(dir.str(rel));
    s.groups.push_back(new_group_state(std::move(paths)));
  }
  return s;
}

// Returns the first broken rule as text, or an empty string when none is found. Groups are checked
// in order, and the session's own index comes last.
std::string session_invariant_violation(const SessionState& s) {
  for (std::size_t gi = 0; gi < s.groups.size(); ++gi) {
    const GroupState& g = s.groups[gi];
    const std::string where = "group " + std::to_string(gi) + ": ";
    if (g.applied && !g.finished) return where + "applied but not finished";
    if (g.finished && !g.pending.empty()) return where + "finished with pending photos";
    // The rules below hold for unfinished groups only; a finished one may have a winner.
    if (g.finished) continue;
    if (g.winner) return where + "unfinished with a winner";
    for (const auto& p : g.images) {
      // Each image must be in exactly one place: pending, left, right, losers or extra winners. A
      // photo shown on the left that is also among the losers gives 2, and one dropped from all
      // five gives 0; both are reported.
      int places = static_cast<int>(std::count(g.pending.begin(), g.pending.end(), p)) +
                   (g.left && *g.left == p) + (g.right && *g.right == p) +
                   static_cast<int>(std::count(g.losers.begin(), g.losers.end(), p)) +
                   static_cast<int>(std::count(g.extra_winners.begin(), g.extra_winners.end(), p));
      if (places != 1) return where + p + " is in " + std::to_string(places) + " places";
    }
  }
  // An index equal to the number of groups is allowed: with 3 groups, 3 passes and 4 fails.
  if (s.current_group > s.groups.size()) return "current_group past the end";
  return {};
}

std::vector<std::string> paths_named_by_two_groups(const SessionState& s) {
  std::map<std::string, std::set<std::size_t>> owners;
  for (std::size_t i = 0; i < s.groups.size(); ++i) {
    // A session holding just this group makes session_named_paths answer for it alone, which ties
    // each path to an index.
    SessionState one;
    one.groups = {s.groups[i]};
    // Indices are kept in a set, so a path that one group names twice still has one owner and
    // isn't reported.
    for (const auto& p : session_named_paths(one)) owners[p].insert(i);
  }
  std::vector<std::string> shared;
  for (const auto& [path, groups] : owners)
    if (groups.size() > 1) shared.push_back(path);
  return shared;
}

}  // namespace vorpix::testing
