#pragma once
// The per-folder analysis cache `.quorvel_infos.json`: the records of the
// last job that ran to completion on a folder, so that a later fast job can
// take over the records of photos whose files have not changed.
//
//   auto cached = load_info_cache(folder, listing.size(), stop);
//   if (cached.stopped()) return;   // a cancel while the file was read
//   auto [reused, to_analyse] =
//       reuse_cached_infos(listing, cached.value().value_or({}), "fast", "standard");
//   ...
//   (void)save_info_cache(folder, records);   // reused first, then the new ones
//   (void)save_session_info_cache(session, records);   // the same, kept in the session

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/job/folder_listing.h"
#include "backend/job/info_record.h"
#include "backend/session/file_ops.h"
#include "backend/session/session_state.h"
#include "core/stop_request.h"

namespace vorpix {

/// Name of the cache file inside the photo folder.
inline constexpr std::string_view kInfoCacheFileName = ".quorvel_infos.json";

/// The records as the cache file's text: one indented array, declared key
/// order, every field written (absent as null), no trailing newline.
std::string render_info_cache(const std::vector<InfoRecord>& records);

/// Reads a cache text strictly, one record at a time; any fault refuses the
/// whole text, as does a record larger than any photo's can be (16 MiB of
/// text, or 2^20 values and keys).
std::expected<std::vector<InfoRecord>, std::string> parse_info_cache(std::string_view text);

/// The most a cache file for \p photo_count photos can legitimately hold: a
/// generous allowance for each photo's record (an expert engine's, with its
/// embeddings, many faces and an AI review) and a fixed one for the rest.
std::uint64_t info_cache_byte_limit(std::size_t photo_count);

/// The folder's cache, or nothing when it is missing, unreadable, not UTF-8,
/// breaks any reading rule, is larger than info_cache_byte_limit() of the
/// \p photo_count photos it is for, or has holes (a file of any other size
/// is never taken into memory). The file is read in chunks and parsed
/// record by record, with \p stop asked between them; Stopped when it
/// answered true.
Stoppable<std::optional<std::vector<InfoRecord>>> load_info_cache(
    const std::filesystem::path& folder, std::size_t photo_count, const StopRequested& stop = {});

/// Writes the cache atomically (a temporary file renamed over the old one; a
/// failure leaves the old file as it was). Errors: "write infos tmp: " or
/// "rename infos: " with the system's text.
std::expected<void, std::string> save_info_cache(const std::filesystem::path& folder,
                                                 const std::vector<InfoRecord>& records);

/// save_info_cache() into the folder of the session the records were made
/// for, the outcome kept in the session: a failure as its `info_cache_error`
/// (the pages then know that the folder's cache holds other records, or
/// none), a success clears it.
std::expected<void, std::string> save_session_info_cache(SessionState& session,
                                                         const std::vector<InfoRecord>& records);

/// save_session_info_cache(), the file written through \p ops.
std::expected<void, std::string> save_session_info_cache(SessionState& session,
                                                         const std::vector<InfoRecord>& records,
                                                         FileOps& ops);

struct CacheReuse {
  std::vector<InfoRecord> reused;      ///< in listing order
  std::vector<PhotoEntry> to_analyse;  ///< in listing order
};

/// Splits the listing into photos whose cached record still holds (same path
/// text, same size, the same modification time as the record stores it, made
/// by \p engine with \p prescreen_strength) and photos to analyse. A reused record takes its
/// path and companions from the listing.
CacheReuse reuse_cached_infos(const std::vector<PhotoEntry>& listed,
                              const std::vector<InfoRecord>& cached, std::string_view engine,
                              std::string_view prescreen_strength);

}  // namespace vorpix
