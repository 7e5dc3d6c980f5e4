#pragma once
// Private to the imaging folder: libheif runs in a child process, the HEIF
// worker (heif_worker/worker_main.cpp), which the operating system holds to
// a memory limit and a processor time set from what the check in front of
// it (check_heif_claims) found the file to claim. The worker is killed when
// its caller stops wanting the answer (a cancel, a deadline) or after a
// bound of its own; whatever becomes of it, it is reaped before these
// return and its failure is a text, so a photo that exhausts its limits is
// refused while everything else goes on.
//
//   auto claim = check_heif_claims(file, label);
//   auto image = decode_heif_in_child(
//       file, label, claim->primary,
//       heif_child_limits(claim->held_bytes, file.size(), claim->items), control);
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"
#include "backend/platform/regular_file.h"

namespace vorpix::imaging_internal {

/// What a worker may take; heif_child_limits() gives them for a file.
struct HeifChildLimits {
  /// Its data segment and private writable mappings (RLIMIT_DATA): the
  /// rasters, libheif's buffers, thread stacks.
  std::uint64_t memory_bytes = 0;
  /// Processor time of all its threads together (RLIMIT_CPU), at least 1.
  std::uint32_t cpu_seconds = 0;
  /// How long it may run when its caller has no deadline.
  std::chrono::milliseconds wall{0};
  /// How long it may go without using processor time: it is stuck then
  /// (libde265 waits for ever for a decoding thread it could not start; a
  /// read may hang on a file system gone away), while a busy machine still
  /// gives every runnable process some time within it.
  std::chrono::milliseconds stall{0};
};

/// What libheif, its codecs and the worker hold besides what the claim
/// counts: their writable data, the stacks of the decoding threads, malloc's
/// arenas and the bookkeeping of the items and their properties.
inline constexpr std::uint64_t kHeifWorkerSlackBytes = std::uint64_t{64} << 20;

/// The limits of a worker for a file of \p file_bytes and \p items items
/// whose decode claims \p claim_bytes: the claim, the file's size (libheif
/// holds the bytes of its metadata items from the moment it opens the file)
/// and the slack; a processor time that a legal photo of that size and of
/// that many items needs, with room to spare.
HeifChildLimits heif_child_limits(std::uint64_t claim_bytes, std::uint64_t file_bytes,
                                  std::uint64_t items);

/// How a worker is started; the tests set these.
struct HeifChildStart {
  /// The program; none: heif_worker_path().
  std::optional<std::filesystem::path> worker = {};
  /// Called with the worker's process id once it runs, from the caller's
  /// thread.
  std::function<void(pid_t)> started = {};
};

/// Decodes the primary image of \p file (already checked by
/// check_heif_claims(), which walked from item \p primary) in a worker held
/// to \p limits. The errors are libheif's texts as decode_heif_here() gives
/// them, or say why the worker gave no image: past its memory limit or its
/// processor time, cancelled, past the deadline, killed, crashed, or not
/// found.
std::expected<DecodedImage, std::string> decode_heif_in_child(
    const RegularFile& file, std::string_view label, std::uint32_t primary,
    const HeifChildLimits& limits, const DecodeControl& control, const HeifChildStart& start = {});

/// The Exif block of the primary image of \p file, whole, read by libheif in
/// a worker held to \p limits; none when libheif finds none. Fails as
/// decode_heif_in_child() does, or with libheif's text.
std::expected<std::optional<std::string>, std::string> read_heif_exif_in_child(
    const RegularFile& file, std::string_view label, const HeifChildLimits& limits,
    const DecodeControl& control, const HeifChildStart& start = {});

/// The Exif block of a HEIF file's primary image from its TIFF header on
/// (the block's leading offset followed): the file checked by
/// check_heif_claims(), then read in a worker. None when it has no block or
/// the block's offset points past its end; the error when the check refuses
/// the file or the worker fails.
std::expected<std::optional<std::string>, std::string> heif_exif_tiff(const RegularFile& file,
                                                                      const DecodeControl& control);

/// The worker program: in the installed tree beside the running program
/// (../lib/vorpix/vorpix-heif-worker), else the one this build made. The
/// error names where it was looked for.
std::expected<std::filesystem::path, std::string> heif_worker_path();

}  // namespace vorpix::imaging_internal
