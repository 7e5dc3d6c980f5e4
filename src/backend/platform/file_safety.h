// File: file_safety.h
//
// The operations every part of Vorpix uses to write, move and copy files in
// the user's folders. None of them ever replaces an existing file or writes
// through a symbolic link planted where a new file is to appear, and a failed
// copy leaves nothing behind.
//
//   VORPIX_ASSIGN_OR_RETURN(std::filesystem::path dst,
//                           vorpix::transfer_to_free_name(photo, folder / "winners", "IMG_7.JPG",
//                                                         vorpix::TransferMode::move));
//   // dst is ".../winners/IMG_7.JPG", or ".../winners/IMG_7_1.JPG" when that was taken;
//   // a failure reads "rename '...' -> '...': ...".
//
// Error texts carry the failed step, the path(s) and the system's text in the
// form "No such file or directory (os error 2)".
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/regular_file.h"

namespace vorpix {

/// The system's text for an errno value: "<message> (os error <n>)".
std::string os_error_text(int errnum);

/// The whole content of the file at \p path, or the system's text for why it
/// could not be opened or read. Only a regular file is read (open_regular_file()):
/// a folder fails with EISDIR's text, a pipe, device or socket at once with
/// "<path> is not a regular file".
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

/// lstat() of \p path: the entry itself, never what a link points to. Answers nothing when the
/// entry does not exist (ENOENT); any other failure (EACCES, ENOTDIR, ELOOP, ...) is an error,
/// so that a name is taken as free only when the system says it is.
std::expected<std::optional<struct stat>, std::string> lstat_path(
    const std::filesystem::path& path);

/// True when anything, a dangling symbolic link included, exists at \p path; false only on
/// ENOENT; an error text on any other failure of lstat().
std::expected<bool, std::string> path_exists_exactly(const std::filesystem::path& path);

/// Writes \p data to `<path>.tmp` (a stale temporary is unlinked first; the new one is created
/// with O_CREAT|O_EXCL|O_NOFOLLOW, so a link planted there is never followed), fsyncs it, renames
/// it over \p path and fsyncs the folder. \p mode is the new file's permission bits (before the
/// umask). On failure the temporary is removed and \p path keeps its old content.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode = 0644);

/// The part of write_file_atomic() that failed.
enum class AtomicWriteStage {
  temporary,  ///< `<path>.tmp` could not be made, written or made durable
  rename,     ///< the written temporary could not take the final name
};

struct AtomicWriteError {
  AtomicWriteStage stage = AtomicWriteStage::temporary;
  std::string text;  ///< as write_file_atomic() answers it
};

/// write_file_atomic(), telling which part failed.
std::expected<void, AtomicWriteError> write_file_atomic_staged(const std::filesystem::path& path,
                                                               std::string_view data,
                                                               mode_t mode = 0644);

/// Renames \p from to \p to unless something (a dangling link included) exists at \p to.
/// Uses renameat2(RENAME_NOREPLACE); on a file system that refuses the flag, link() + unlink().
/// Fails with EEXIST's text when \p to is taken, EXDEV's across file systems.
std::expected<void, std::string> rename_noreplace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

/// Copies the regular file \p from to \p to unless something exists at \p to. The data goes to
/// a temporary file in \p to's folder (copy_file_range, or read/write where that is refused),
/// is fsynced with the source's modification time and permission bits, and is then linked to
/// \p to. On any failure no file is left at \p to and no temporary remains.
std::expected<void, std::string> copy_noreplace(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

/// Moves \p from to \p to without replacing anything: rename_noreplace(), and across file
/// systems copy_noreplace() followed by unlinking the source once the copy is durable. If the
/// source cannot be unlinked the copy is removed again and the move fails.
std::expected<void, std::string> move_noreplace(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

enum class TransferMode { move, copy };

/// `name` split at its last dot: "IMG_7.JPG" -> {"IMG_7", "JPG"}; ".xmp" -> {".xmp", ""};
/// "notes" -> {"notes", ""}; "a.tar.gz" -> {"a.tar", "gz"}.
struct FileNameParts {
  std::string stem;
  std::string extension;  // without the dot; empty when there is none
};
FileNameParts split_file_name(std::string_view name);

/// The n-th alternative of \p name: n == 0 answers \p name itself, n >= 1 "stem_n.ext"
/// ("stem_n" when there is no extension).
std::string numbered_file_name(std::string_view name, unsigned n);

/// The first of `folder/name`, `folder/stem_1.ext`, `folder/stem_2.ext`, ... where nothing
/// exists now (lstat answers ENOENT). Only a hint: another writer may take it before it is
/// used; transfers use transfer_to_free_name(), which decides at transfer time.
std::expected<std::filesystem::path, std::string> first_free_path(
    const std::filesystem::path& folder, std::string_view name);

/// A name that is free on disk but spoken for (a caller's records still name it); such a
/// candidate is passed over without being tried.
using SpokenFor = std::function<bool(const std::filesystem::path&)>;

/// Moves or copies \p source into \p folder under the first free name of the sequence
/// name, stem_1.ext, stem_2.ext, ...: each candidate is tried with the no-replace operation
/// itself and the next one is taken only when that fails with EEXIST. Candidates that
/// \p spoken_for answers true for are skipped. Answers the path really used; any other failure
/// ends the attempt with its error text and transfers nothing.
std::expected<std::filesystem::path, std::string> transfer_to_free_name(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view name,
    TransferMode mode, const SpokenFor& spoken_for = {});

/// transfer_to_free_name() as one of the transfers of a request: a copy of a
/// file another program holds a lease on waits only as long as the request's
/// \p lease_wait lets it, then fails with the file named in use.
std::expected<std::filesystem::path, std::string> transfer_to_free_name(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view name,
    TransferMode mode, const SpokenFor& spoken_for, LeaseWait& lease_wait);

}  // namespace vorpix
