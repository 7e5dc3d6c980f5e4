// File: file_ops.h
//
// The file operations the session performs on the user's folder, behind one
// small interface so that a test can make a particular transfer fail (tests
// run as root, where permissions make nothing fail). The real operations are
// the no-replace ones of platform/file_safety.h: no transfer ever replaces a
// file, and a failed copy leaves nothing behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/file_safety.h"
#include "backend/session/session_state.h"

namespace vorpix {

/// Why a look foresees that files can neither go into nor leave a folder.
struct FolderRefusal {
  std::string reason;    ///< the system's text
  bool missing = false;  ///< no folder is there: it would have to be made first
};

/// What a look at a folder asks: whether files can be put into it, or
/// whether files can also leave it (an append-only folder takes new entries
/// and lets none go).
enum class FolderUse { put_in, take_out };

/// A file as a byte compare relied on it: which file it is, and when its
/// status last changed. Every write moves that time on, also when a tool
/// puts the modification time back afterwards, so an equal stamp later
/// means the bytes read are still the file's.
struct FileStamp {
  FileIdentity identity;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// What a compare of a copy with its original found: whether the bytes
/// agree, and both files as they were read, so that the caller can confirm
/// later (under its lock) that neither has changed since.
struct ByteCompare {
  bool same = false;
  FileStamp copy;
  FileStamp original;
};

/// Asked between the chunks of a long compare; true: stop now.
using StopAsked = std::function<bool()>;

/// The text of a compare that stopped because it was asked to.
inline constexpr const char* kCompareStopped = "the compare was stopped";

class FileOps {
 public:
  virtual ~FileOps() = default;

  /// True when anything (a dangling link included) exists at \p path; false
  /// only when the system says there is nothing; an error text otherwise.
  virtual std::expected<bool, std::string> exists(const std::filesystem::path& path) = 0;

  /// Creates \p folder and any missing parents.
  virtual std::expected<void, std::string> create_folders(const std::filesystem::path& folder) = 0;

  /// What sits at \p path (the entry itself, never what a link points at);
  /// nothing when the system says there is nothing; an error text otherwise.
  virtual std::expected<std::optional<FileIdentity>, std::string> identify(
      const std::filesystem::path& path) = 0;

  /// Moves (\p move true: a rename) or copies \p source into \p folder under
  /// the first free name of name, stem_1.ext, stem_2.ext, ..., each decided
  /// at the moment it is tried; names \p spoken_for answers true for are not
  /// free. Answers the path used.
  virtual std::expected<std::filesystem::path, std::string> transfer_to_free_name(
      const std::filesystem::path& source, const std::filesystem::path& folder,
      std::string_view name, bool move, const SpokenFor& spoken_for) = 0;

  /// Deletes the file (never a folder) at \p path.
  virtual std::expected<void, std::string> remove_file(const std::filesystem::path& path) = 0;

  /// A look that changes nothing: whether entries can be added to \p folder
  /// (and, for FolderUse::take_out, removed from it), or, when it is
  /// missing, whether create_folders could make it (the nearest folder above
  /// it may be written). It foresees what the file system, the permissions
  /// and the folder's own flags refuse (an immutable folder takes nothing
  /// and lets nothing go, an append-only one lets nothing go), not every
  /// failure: the transfer itself still decides. The real look unless a test
  /// overrides it.
  virtual std::expected<void, FolderRefusal> look_at_folder(const std::filesystem::path& folder,
                                                            FolderUse use);

  /// Writes one of the work files kept in the photo folder (the analysis
  /// cache) as write_file_atomic_staged() does: a temporary renamed over the
  /// old file. The real write unless a test overrides it.
  virtual std::expected<void, AtomicWriteError> write_work_file(const std::filesystem::path& path,
                                                                std::string_view data);

  /// Whether the regular file at \p copy holds exactly the bytes of the one
  /// at \p original: sizes first, then both read in chunks, up to the first
  /// difference, however large they are. A link at \p copy is not followed.
  /// A file that changed while it was read (or so shortly before that its
  /// stamp cannot tell) does not count as the same. \p stop is asked before
  /// every chunk: when it answers true the compare ends with
  /// kCompareStopped. No open waits: a file another program holds a lease
  /// on cannot be compared now, and that is an error like any other read
  /// that fails. Takes as long as the disk needs, so call it holding no
  /// lock. The real compare unless a test overrides it.
  virtual std::expected<ByteCompare, std::string> same_bytes(const std::filesystem::path& copy,
                                                             const std::filesystem::path& original,
                                                             const StopAsked& stop = {});

  /// The stamp of what sits at \p path (the entry itself, or with \p follow
  /// what a link there points at); nothing when the system says nothing is
  /// there; an error text otherwise.
  virtual std::expected<std::optional<FileStamp>, std::string> stamp(
      const std::filesystem::path& path, bool follow);

  /// Why the file at \p path cannot be moved or deleted because of a flag
  /// of its own (immutable, append-only); nothing when it has neither, and
  /// nothing when its flags cannot be read (the transfer itself decides
  /// then). Opens nothing where the system tells the flags with the file's
  /// status. The real look unless a test overrides it.
  virtual std::optional<std::string> flag_refusal(const std::filesystem::path& path);
};

/// The operations on the real file system for one request (a step, an undo,
/// a regroup, a job's hand-over): its copies share one bounded wait for the
/// files other programs hold leases on (LeaseWait, platform/regular_file.h),
/// so that a step over many such photos, taken under the state lock, answers
/// in the time one of them may cost and names every one of them in use. Make
/// one for each request.
///
///   SystemFileOps ops;
///   apply_choose(session, "right", ops);
class SystemFileOps final : public FileOps {
 public:
  std::expected<bool, std::string> exists(const std::filesystem::path& path) override;
  std::expected<void, std::string> create_folders(const std::filesystem::path& folder) override;
  std::expected<std::optional<FileIdentity>, std::string> identify(
      const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, std::string> transfer_to_free_name(
      const std::filesystem::path& source, const std::filesystem::path& folder,
      std::string_view name, bool move, const SpokenFor& spoken_for) override;
  std::expected<void, std::string> remove_file(const std::filesystem::path& path) override;

 private:
  LeaseWait lease_wait_;
};

/// The operations on the real file system outside any request (a test's own
/// look at the disk): they keep nothing, so every copy of a leased file may
/// take the whole wait. A request makes a SystemFileOps of its own.
FileOps& system_file_ops();

}  // namespace vorpix
