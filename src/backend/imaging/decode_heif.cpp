// HEIC/HEIF: the primary image as RGB, decoded by libheif in a worker
// process held to the file's claim (heif_child.h), and whether this machine
// can decode HEVC-coded images at all.
#include "backend/imaging/system_codec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <libheif/heif.h>

#include "backend/imaging/heif_child.h"
#include "backend/imaging/heif_items.h"
#include "backend/platform/file_safety.h"
#include "backend/platform/regular_file.h"

namespace vorpix {

std::expected<DecodedImage, std::string> decode_heif(const std::filesystem::path& path,
                                                     std::string_view label,
                                                     const DecodeControl& control) {
  // The worker reads the photo through our descriptor, checked to be a
  // regular file, so a pipe in the photo's place cannot hold it.
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(fmt::format("打开 {} 文件失败: {}", label, file.error().text));
  // The check is the worker's limits and a quick refusal of what it can
  // tell libheif would take too much for; the limits are the safety.
  auto claim = imaging_internal::check_heif_claims(*file, label);
  if (!claim) return std::unexpected(std::move(claim.error()));
  return imaging_internal::decode_heif_in_child(
      *file, label, claim->primary,
      imaging_internal::heif_child_limits(claim->held_bytes, file->size(), claim->items), control);
}

std::expected<std::uint64_t, std::string> heif_decode_bytes(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error().text);
  auto claim = imaging_internal::check_heif_claims(*file, "HEIC/HEIF");
  if (!claim) return std::unexpected(std::move(claim.error()));
  // The worker is held to its limit, and our copy of its pixels is made
  // once it has ended, within what the claim counts for it.
  return imaging_internal::heif_child_limits(claim->held_bytes, file->size(), claim->items)
      .memory_bytes;
}

std::expected<std::optional<std::string>, std::string> read_heif_exif_block(
    std::string_view file, const DecodeControl& control) {
  // The worker reads files: the bytes go into a memory file of their own.
  const int memfd = ::memfd_create("vorpix-heif-bytes", MFD_CLOEXEC);
  if (memfd < 0)
    return std::unexpected(fmt::format("cannot hold the file: {}", os_error_text(errno)));
  std::size_t at = 0;
  while (at < file.size()) {
    const ssize_t n = ::write(memfd, file.data() + at, file.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(memfd);
      return std::unexpected(fmt::format("cannot hold the file: {}", os_error_text(err)));
    }
    at += static_cast<std::size_t>(n);
  }
  auto opened = open_regular_file(fmt::format("/proc/self/fd/{}", memfd));
  ::close(memfd);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return imaging_internal::heif_exif_tiff(*opened, control);
}

std::expected<bool, std::string> heif_decoder_available() {
  return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
}

}  // namespace vorpix
