/*
 * Turns a camera make into a logo picture ready to be laid on a frame, and lists the logo folder
 * for the pages. The make is matched against a fixed rule table to find a file, whose bytes are
 * checked and decoded to RGBA, cut to the columns that will be visible and then scaled. Failures
 * along this path come back as an empty optional, so a caller simply draws no logo. The listing is
 * separate: it judges files by name and type and does not decode them.
 */
#include "backend/watermark/brand_logos.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/platform/file_safety.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

// Both views point at string literals, so they stay valid for the whole run.
struct MakeRule {
  std::string_view keyword;
  std::string_view file;
};

// Keywords must be lower case, because they are searched for in the lower-cased make. Order counts
// when several keywords occur in one make: the earlier rule wins if its file exists.
constexpr MakeRule kMakeRules[] = {
    {"fuji", "fujifilm.png"},
    {"fujifilm", "fujifilm.png"},
    {"canon", "canon.png"},
    {"nikon", "nikon.png"},
    {"sony", "sony.png"},
    {"leica", "leica_logo.png"},
    {"hasselblad", "hasselblad.png"},
    {"olympus", "olympus_blue_gold.png"},
    {"om digital", "olympus_blue_gold.png"},
    {"om system", "olympus_blue_gold.png"},
    {"panasonic", "panasonic.png"},
    {"pentax", "pentax.png"},
    {"ricoh", "ricoh.png"},
    {"apple", "apple.png"},
    {"xiaomi", "xmage.png"},
};

// Failed reads of the logo folder in a row after which its listing ends.
constexpr int kMaxListingFailures = 8;

// A logo is a small picture; a file that claims more pixels than this is not
// decoded at all.
constexpr std::uint64_t kMaxLogoPixels = 40'000'000;

// A check that fails counts as "not there", so the search moves on to the next candidate.
bool exists_exactly(const std::filesystem::path& path) {
  auto taken = path_exists_exactly(path);
  return taken && *taken;
}

// The PNG file as RGBA, 8 bits a channel; none when it is not a PNG.
std::optional<RgbaImage> decode_png(const std::string& bytes) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // 24 bytes cover the 8-byte signature, the chunk length and type, and the width and height at
  // offsets 16 and 20, so the reads below stay inside the buffer.
  if (bytes.size() < 24 || !std::string_view(bytes).starts_with(kSignature)) return std::nullopt;
  // PNG numbers are big-endian. They are widened to 64 bits so that the product of two 32-bit
  // sizes cannot overflow.
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 8 | p[3];
  };
  // Tested on the header alone, before the decoder reserves memory for the pixels; 8000 x 5000 is
  // exactly the limit and still passes.
  if (be32(16) * be32(20) > kMaxLogoPixels) return std::nullopt;  // IHDR width x height
  try {
    // Wraps the bytes without copying them, so they must outlive the decoding; imdecode only reads
    // them, which is why the const_cast is acceptable.
    const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    cv::Mat image = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
    if (image.empty()) return std::nullopt;
    // 65535 / 257 = 255, so the full 16-bit range maps onto the full 8-bit range.
    if (image.depth() == CV_16U) image.convertTo(image, CV_8U, 1.0 / 257.0);
    if (image.depth() != CV_8U) return std::nullopt;
    cv::Mat rgba;
    // OpenCV decodes colour as BGR, while canvases are RGBA; pictures without alpha become opaque.
    switch (image.channels()) {
      case 1:
        cv::cvtColor(image, rgba, cv::COLOR_GRAY2RGBA);
        break;
      case 3:
        cv::cvtColor(image, rgba, cv::COLOR_BGR2RGBA);
        break;
      case 4:
        cv::cvtColor(image, rgba, cv::COLOR_BGRA2RGBA);
        break;
      default:
        return std::nullopt;
    }
    RgbaImage out{static_cast<std::uint32_t>(rgba.cols), static_cast<std::uint32_t>(rgba.rows), {}};
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    // Copied row by row, which also holds if the matrix pads its rows.
    for (int y = 0; y < rgba.rows; ++y) {
      std::copy_n(rgba.ptr<std::uint8_t>(y), std::size_t{out.width} * 4,
                  &out.pixels[std::size_t(y) * out.width * 4]);
    }
    return out;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// Gives the text after the last dot: "logo.png.bak" yields "bak". A name whose only dot comes
// first, such as ".png", has no extension and so is not listed as a logo.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::filesystem::path logo_folder(const std::filesystem::path& root) {
  return root / "assets" / "logos";
}

std::optional<std::filesystem::path> brand_logo_file(const std::filesystem::path& root,
                                                     std::string_view make) {
  const std::filesystem::path folder = logo_folder(root);
  const std::string lowered = utf8_lower(make);
  for (const MakeRule& rule : kMakeRules) {
    // The keyword may stand anywhere in the make, so "NIKON CORPORATION" matches "nikon". An empty
    // make matches no rule and goes to the fallback.
    if (lowered.find(rule.keyword) == std::string::npos) continue;
    const std::filesystem::path file = folder / rule.file;
    if (exists_exactly(file)) return file;
  }
  const std::filesystem::path fallback = folder / "default.png";
  if (exists_exactly(fallback)) return fallback;
  return std::nullopt;
}

// With a limit of 2560, a 400 x 100 logo for height 46 has scale 0.46 and becomes 184 x 46 from
// all 400 columns. A 2000 x 1 stripe for height 286 would be 572000 wide, so it becomes 2560 x 286
// from its first 9 columns.
LogoPlan plan_logo(std::uint32_t width, std::uint32_t height, std::uint32_t target_height,
                   std::uint32_t max_width) {
  max_width = std::max(max_width, 1u);
  if (target_height == 0 || height == 0) {
    const std::uint32_t kept = std::min(width, max_width);
    return {kept, height, kept};
  }
  const float scale = static_cast<float>(target_height) / static_cast<float>(height);
  const float scaled = std::round(static_cast<float>(width) * scale);
  // Compared as floats before any cast, since the scaled width may be too large for 32 bits.
  if (scaled <= static_cast<float>(max_width)) {
    return {static_cast<std::uint32_t>(std::max(scaled, 1.0f)), target_height, width};
  }
  // The columns that, scaled alike, fill max_width.
  const double columns = std::ceil(static_cast<double>(max_width) / scale);
  // A logo of width 0 has already returned above, so the lower bound of the clamp does not exceed
  // the upper one.
  const auto kept = static_cast<std::uint32_t>(std::clamp(columns, 1.0, double(width)));
  return {max_width, target_height, kept};
}

std::optional<RgbaImage> load_brand_logo(const std::filesystem::path& root, std::string_view make,
                                         std::uint32_t target_height, std::uint32_t max_width) {
  const auto file = brand_logo_file(root, make);
  if (!file) return std::nullopt;
  const auto bytes = read_file_bytes(*file);
  if (!bytes) return std::nullopt;
  auto logo = decode_png(*bytes);
  if (!logo) return logo;
  const LogoPlan plan = plan_logo(logo->width, logo->height, target_height, max_width);
  // Cutting comes before scaling, so the oversized picture is never built.
  if (plan.source_columns < logo->width) {
    RgbaImage left{plan.source_columns, logo->height, {}};
    const std::size_t row_bytes = std::size_t{left.width} * 4;
    left.pixels.resize(row_bytes * left.height);
    for (std::size_t y = 0; y < left.height; ++y) {
      std::copy_n(&logo->pixels[y * logo->width * 4], row_bytes, &left.pixels[y * row_bytes]);
    }
    *logo = std::move(left);
  }
  // A logo that already has the planned size skips the resampling.
  if (plan.width == logo->width && plan.height == logo->height) return logo;
  return resize_lanczos3(*logo, plan.width, plan.height);
}

std::vector<LogoView> list_logos(const std::filesystem::path& root) {
  std::vector<LogoView> logos;
  // The folder is closed on every way out; a null handle is not passed to closedir.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(logo_folder(root).c_str()), ::closedir);
  if (!dir) return logos;
  int failures_in_a_row = 0;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      // An entry the folder cannot give (a failing disk or share) is left
      // out and the listing goes on; a folder that keeps failing ends it.
      if (errno == 0 || ++failures_in_a_row > kMaxListingFailures) break;
      continue;
    }
    // Only failures in a row count: eight are tolerated and the ninth ends the listing.
    failures_in_a_row = 0;
    const std::string raw_name = entry->d_name;
    if (utf8_lower(extension_of(raw_name)) != "png") continue;
    struct stat info {};
    // Looks the name up in the folder already open and follows links: a link to a regular file is
    // listed, a dangling one is left out.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, 0) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // JSON text must be UTF-8, and nlohmann's dump throws on other bytes by default. Such a file
    // stays in the list with empty names but its real size.
    const bool readable = is_valid_utf8(raw_name);
    const std::string stem(raw_name.substr(0, raw_name.size() - 4));
    // Rounded to a tenth of a kilobyte: 1536 bytes give 1.5, 768 give 0.8 and 51 give 0.0.
    logos.push_back({readable ? stem : std::string(), readable ? raw_name : std::string(),
                     std::round(static_cast<double>(info.st_size) / 1024.0 * 10.0) / 10.0});
  }
  std::sort(logos.begin(), logos.end(),
            [](const LogoView& a, const LogoView& b) { return a.file < b.file; });
  return logos;
}

nlohmann::ordered_json logo_view_json(const LogoView& logo) {
  nlohmann::ordered_json view;
  view["name"] = logo.name;
  view["file"] = logo.file;
  view["size_kb"] = logo.size_kb;
  return view;
}

}  // namespace vorpix
