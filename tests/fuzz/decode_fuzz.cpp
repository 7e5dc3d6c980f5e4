// The decoders, chosen by the file's extension as for a photo in the user's
// folder, and the EXIF orientation that turns the result upright. The first
// byte of the input picks the extension; the rest is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "backend/imaging/orientation.h"
#include "backend/imaging/upright.h"

namespace {

constexpr const char* kExtensions[] = {".jpg", ".png",  ".tif", ".webp",
                                       ".bmp", ".heic", ".dng", ".nef"};
constexpr std::uint32_t kMaxSide = 256;

// One folder per process, so that replays and campaigns run side by side;
// removed at exit (the path is never destroyed before that).
const std::filesystem::path& work_folder() {
  static const std::filesystem::path* const folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorpix-fuzz-decode-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return new std::filesystem::path(pattern);
  }();
  static const int removed_at_exit = std::atexit([] { std::filesystem::remove_all(*folder); });
  (void)removed_at_exit;
  return *folder;
}

void check_fitted(const vorpix::DecodedImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      image.pixels.size() != std::size_t{image.width} * image.height * 3) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  const std::filesystem::path path =
      work_folder() / (std::string("photo") + kExtensions[data[0] % std::size(kExtensions)]);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() ||
      std::fclose(f) != 0) {
    std::abort();
  }

  // The in-place reader of a JPEG's orientation only answers when the full
  // reader would say the same.
  const std::uint32_t orientation = vorpix::imaging_internal::read_exif_orientation(path, file);
  if (orientation != vorpix::imaging_internal::read_exif_orientation(path)) std::abort();

  // As the analysis reads a photo (a JPEG in bands), and as an export does.
  if (auto upright = vorpix::decode_upright(path, kMaxSide)) check_fitted(upright->image);
  if (auto full = vorpix::decode_upright_full(path, kMaxSide)) {
    check_fitted(full->fitted.image);
    // Turned upright: the stored raster's sides, kept or swapped.
    const vorpix::DecodedImage& upright = full->full;
    const std::uint32_t sw = full->fitted.stored_width, sh = full->fitted.stored_height;
    if (upright.pixels.size() != std::size_t{upright.width} * upright.height * 3 ||
        !((upright.width == sw && upright.height == sh) ||
          (upright.width == sh && upright.height == sw))) {
      std::abort();
    }
  }
  std::filesystem::remove(path);
  return 0;
}
