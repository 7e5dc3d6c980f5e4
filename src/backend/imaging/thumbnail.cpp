#include "backend/imaging/thumbnail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "backend/imaging/decode_claim.h"
#include "backend/imaging/display_decode.h"
#include "backend/imaging/jpeg_encode.h"
#include "backend/platform/file_safety.h"
#include "backend/platform/regular_file.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

constexpr std::string_view kCacheSalt = "thumb-cache-v3-raw-display-wic-first";

// No thumbnail we make comes near this; a bigger file in the cache folder
// was not made by us and is not read into memory.
constexpr std::uint64_t kMaxCacheFileBytes = std::uint64_t{256} << 20;

// The file a thumbnail is made from, as far as the cache can tell: a photo
// replaced by another one under the same name (the next card copied in with
// its own times kept) differs in its size or in its modification time.
struct SourceFile {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  // Only compared within one request, to see the photo change while it is
  // decoded; never stored (inode numbers need not survive a remount).
  dev_t device = 0;
  ino_t inode = 0;

  bool same_file_as(const SourceFile& o) const {
    return size == o.size && mtime_seconds == o.mtime_seconds &&
           mtime_nanoseconds == o.mtime_nanoseconds && device == o.device && inode == o.inode;
  }
};

std::optional<SourceFile> source_file_of(const std::filesystem::path& photo) {
  struct stat st {};
  if (::stat(photo.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return SourceFile{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                    st.st_dev, st.st_ino};
}

// Every cached thumbnail carries, in a JPEG comment segment, the size and the
// modification time (to the nanosecond) of the file it was made from; it is
// answered only while the photo still has both. The mark lives inside the
// cache file itself, so it is written and replaced in one rename with the
// picture it describes, on any file system. The segment is the whole marker:
// FF FE, its big-endian length, the text.
std::string source_mark(const SourceFile& source) {
  const std::string text = fmt::format("vorpix thumbnail source size={} mtime={}.{:09}",
                                       source.size, source.mtime_seconds, source.mtime_nanoseconds);
  const std::size_t length = text.size() + 2;
  std::string segment = "\xFF\xFE";
  segment.push_back(static_cast<char>((length >> 8) & 0xFF));
  segment.push_back(static_cast<char>(length & 0xFF));
  return segment + text;
}

// Where the mark stands in a JPEG: right after the start of image and the
// JFIF segment that must follow it, when there is one. Nothing when the bytes
// do not begin like a JPEG or the JFIF segment runs past \p jpeg.
std::optional<std::size_t> mark_offset(std::string_view jpeg) {
  if (!jpeg.starts_with("\xFF\xD8")) return std::nullopt;
  std::size_t at = 2;
  if (jpeg.substr(at, 2) == "\xFF\xE0") {
    if (jpeg.size() < at + 4) return std::nullopt;
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8) |
        static_cast<unsigned char>(jpeg[at + 3]);
    if (length < 2) return std::nullopt;
    at += 2 + length;
    if (at > jpeg.size()) return std::nullopt;
  }
  return at;
}

// The encoder's JPEG with the source's mark in it.
std::optional<std::string> marked_jpeg(std::string jpeg, const SourceFile& source) {
  const auto at = mark_offset(jpeg);
  if (!at) return std::nullopt;
  jpeg.insert(*at, source_mark(source));
  return jpeg;
}

// Reads up to \p n bytes into \p out; answers how many were read.
std::size_t read_some(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// A whole cached thumbnail of \p source: a regular file (never followed
// through a link), of a size we could have written, marked for exactly this
// source and ending where a JPEG ends. Anything else (another photo's
// thumbnail, an unmarked file of an earlier version, a cut-off file, a
// folder, a pipe, a link) is a miss and is made again. The mark is checked on
// the file's head before the rest is read.
std::optional<std::string> read_cache(const std::filesystem::path& path, const SourceFile& source) {
  const auto file = open_regular_file(path, LinkPolicy::refuse);
  if (!file || file->size() == 0 || file->size() > kMaxCacheFileBytes) return std::nullopt;
  const std::string mark = source_mark(source);
  std::string bytes(static_cast<std::size_t>(file->size()), '\0');
  const std::size_t head = std::min<std::size_t>(bytes.size(), 4096);
  if (read_some(file->fd(), bytes.data(), head) != head) return std::nullopt;
  const auto at = mark_offset(std::string_view(bytes).substr(0, head));
  if (!at || std::string_view(bytes).substr(0, head).substr(*at, mark.size()) != mark) {
    return std::nullopt;
  }
  if (read_some(file->fd(), bytes.data() + head, bytes.size() - head) != bytes.size() - head) {
    return std::nullopt;
  }
  if (bytes.size() < *at + mark.size() + 2 || !bytes.ends_with("\xFF\xD9")) return std::nullopt;
  return bytes;
}

// Writes the cache file so that no reader ever sees a part of it: the bytes
// go to a name of their own (durably, through the platform's atomic writer)
// and are then renamed over the cache file, whatever stands there. Two
// requests for the same thumbnail each write their own file; the later
// rename wins, whole, and its mark tells which file it was made from.
void write_cache(const std::filesystem::path& path, std::string_view jpeg) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  std::random_device rd;
  const std::filesystem::path staged =
      path.parent_path() /
      fmt::format(".{}.{:08x}{:08x}.part", path.filename().string(), rd(), rd());
  if (!write_file_atomic(staged, jpeg, 0644)) return;
  std::filesystem::rename(staged, path, ec);
  if (ec) std::filesystem::remove(staged, ec);
}

}  // namespace

std::uint32_t parse_thumbnail_width(std::optional<std::string_view> text) {
  if (!text) return kDefaultThumbnailWidth;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultThumbnailWidth;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return kDefaultThumbnailWidth;
  return value;
}

std::filesystem::path thumbnail_cache_path(const std::filesystem::path& folder,
                                           std::string_view path_text, std::uint32_t width) {
  const std::array<unsigned char, 4> w = {static_cast<unsigned char>(width & 0xFF),
                                          static_cast<unsigned char>((width >> 8) & 0xFF),
                                          static_cast<unsigned char>((width >> 16) & 0xFF),
                                          static_cast<unsigned char>((width >> 24) & 0xFF)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kCacheSalt.data(), kCacheSalt.size());
  EVP_DigestUpdate(ctx, path_text.data(), path_text.size());
  EVP_DigestUpdate(ctx, w.data(), w.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  std::string name;
  for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", digest[static_cast<std::size_t>(i)]);
  return folder / "_quorvel" / "thumbs" / (name + ".jpg");
}

std::expected<std::string, ThumbnailFailure> thumbnail_jpeg(const std::filesystem::path& photo,
                                                            std::string_view path_text,
                                                            std::uint32_t width,
                                                            MemoryBudget* budget,
                                                            const DecodeControl& control) {
  const std::optional<SourceFile> source = source_file_of(photo);
  std::optional<std::filesystem::path> cache;
  if (photo.has_parent_path()) cache = thumbnail_cache_path(photo.parent_path(), path_text, width);

  if (cache && source) {
    if (auto bytes = read_cache(*cache, *source)) return std::move(*bytes);
  }

  // Held until the JPEG is made; the cached answer above took nothing.
  auto held = admit_decode(budget, photo, DecodeUse::display_fitted, width, control);
  if (!held) {
    return std::unexpected(ThumbnailFailure{std::move(held.error().text),
                                            held.error().why != AdmissionRefusal::too_large});
  }
  auto image = decode_display_image(photo, true, width, control);
  if (!image) return std::unexpected(ThumbnailFailure{std::move(image.error())});
  auto encoded = encode_jpeg(*image, 75);
  if (!encoded) return std::unexpected(ThumbnailFailure{std::move(encoded.error())});
  std::string jpeg = std::move(*encoded);
  image = DecodedImage{};
  // The mark names the photo as it was before the decoding; when it changed
  // meanwhile the picture may be of either file, or of neither, and is not
  // kept.
  if (!cache || !source) return jpeg;
  const std::optional<SourceFile> after = source_file_of(photo);
  if (!after || !after->same_file_as(*source)) return jpeg;
  std::optional<std::string> marked = marked_jpeg(jpeg, *source);
  if (!marked || marked->size() > kMaxCacheFileBytes) return jpeg;
  write_cache(*cache, *marked);
  return std::move(*marked);
}

}  // namespace vorpix
