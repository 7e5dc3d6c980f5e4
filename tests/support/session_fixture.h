// Test helpers for the culling session: scratch photo folders with files of
// distinct contents, a look at what a folder holds, and file operations that
// fail on demand.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/session/file_ops.h"
#include "backend/session/session_state.h"
#include "support/temp_dir.h"

namespace vorpix::testing {

using SessionTempDir = TempDir;

/// The whole content of \p path; throws when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

/// Relative path -> content of every regular file under \p root, the
/// session's state file and its temporary left out.
std::map<std::string, std::string> folder_files(const std::filesystem::path& root);

/// The contents of every regular file under \p root (state file left out),
/// with repetitions.
std::multiset<std::string> folder_contents(const std::filesystem::path& root);

/// The real file operations, except where a rule says a call must fail.
class ScriptedFileOps : public FileOps {
 public:
  /// Called with the source (transfers) or the path (removals); a non-empty
  /// answer makes the call fail with that text instead of running.
  std::function<std::string(const std::filesystem::path&)> fail_transfer;
  std::function<std::string(const std::filesystem::path&)> fail_remove;
  /// The same for the folders to create.
  std::function<std::string(const std::filesystem::path&)> fail_create;
  /// The same for the look at a folder (as a read-only one answers it); the
  /// folder counts as missing unless a folder is there.
  std::function<std::string(const std::filesystem::path&)> fail_look;
  /// The same for the compare of a copy with its original (as a copy in use
  /// by another program answers it), called with the copy.
  std::function<std::string(const std::filesystem::path&)> fail_compare;
  int transfers = 0;
  int compares = 0;

  std::expected<bool, std::string> exists(const std::filesystem::path& path) override;
  std::expected<std::optional<FileIdentity>, std::string> identify(
      const std::filesystem::path& path) override;
  std::expected<void, std::string> create_folders(const std::filesystem::path& folder) override;
  std::expected<std::filesystem::path, std::string> transfer_to_free_name(
      const std::filesystem::path& source, const std::filesystem::path& folder,
      std::string_view name, bool move, const SpokenFor& spoken_for) override;
  std::expected<void, std::string> remove_file(const std::filesystem::path& path) override;
  std::expected<void, FolderRefusal> look_at_folder(const std::filesystem::path& folder,
                                                    FolderUse use) override;
  std::expected<ByteCompare, std::string> same_bytes(const std::filesystem::path& copy,
                                                     const std::filesystem::path& original,
                                                     const StopAsked& stop = {}) override;
};

/// A session over \p folder whose groups are \p groups (paths relative to the folder).
SessionState make_session(const SessionTempDir& dir,
                          const std::vector<std::vector<std::string>>& groups,
                          const std::string& mode = "copy");

/// Checks the invariants every group keeps; answers the first one broken,
/// or the empty text.
std::string session_invariant_violation(const SessionState& session);

/// The paths that more than one group names (its photos, decided places and
/// move log), in order; empty when every path belongs to one group at most.
std::vector<std::string> paths_named_by_two_groups(const SessionState& session);

}  // namespace vorpix::testing
