// What one decode of one photo really holds, beside what its claim says it
// will: the peak resident memory of this process (VmHWM, reset through
// /proc/self/clear_refs just before) above its resident memory before the
// decode, for one use of the photo, in a process of its own so that nothing
// of an earlier decode is left in it.
//
//   decode_memory_probe USE FILE [SIDE]
//   decode_memory_probe --claim-cost FILE [N]            (what reading the claim costs)
//   bench/imaging/decode_memory_probe.sh [PHOTO_DIR]      (every use of every photo)
//
// USE is one of: fitted (the fast analysis of the photo, features
// included), full_and_fitted (the expert engines' decode and working
// image), display_fitted (a thumbnail of SIDE pixels, 1600 by default),
// display_full (the AI review's decode and its JPEG), export (the frame
// export of the photo, template C_full), export_D (template D_full),
// preview (the frame preview); the frames' claims are the frame's
// (frame_memory_claim). Prints one line:
//   use file width height file_bytes claim_bytes peak_bytes
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/expert_vision/working_image.h"
#include "backend/imaging/decode_claim.h"
#include "backend/imaging/display_decode.h"
#include "backend/imaging/jpeg_encode.h"
#include "backend/imaging/thumbnail.h"
#include "backend/imaging/upright.h"
#include "backend/job/expert_stages.h"
#include "backend/job/fast_analysis.h"
#include "backend/job/review_request.h"
#include "backend/watermark/frame_render.h"
#include "backend/watermark/preview.h"
#include "bench_child.h"

namespace fs = std::filesystem;
using namespace vorpix;

using vorpix::bench::reset_peak;
using vorpix::bench::status_bytes;

namespace {

bool run(std::string_view use, const fs::path& file, std::uint32_t side) {
  if (use == "fitted") {
    const PhotoEntry entry{file, {}, file};
    return analyze_photo_fast_with_features(entry, "standard", true).has_value();
  }
  if (use == "full_and_fitted") {
    auto decoded = decode_upright_full(file, kFastAnalysisSide);
    if (!decoded) return false;
    const PhotoEntry entry{file, {}, file};
    auto fast = analyze_upright_photo(entry, "standard", false, std::move(decoded->fitted));
    const WorkingImage working(decoded->full, kExpertWorkingSide);
    return fast.has_value() && working.image().width > 0;
  }
  if (use == "display_fitted") {
    auto image = decode_display_image(file, true, side);
    return image && encode_jpeg(*image, 75).has_value();
  }
  if (use == "display_full") {
    auto image = decode_display_image(file, false, 0);
    return image && review_image_data_url(*image).has_value();
  }
  const fs::path logos = VORPIX_SOURCE_ROOT;
  if (use == "export") return render_watermark_jpeg(logos, file, "C_full", false, 0).has_value();
  if (use == "export_D") return render_watermark_jpeg(logos, file, "D_full", false, 0).has_value();
  if (use == "preview")
    return render_watermark_jpeg(logos, file, "C_full", true, kPreviewMaxSide).has_value();
  std::fprintf(stderr, "unknown use %.*s\n", static_cast<int>(use.size()), use.data());
  std::exit(2);
}

DecodeUse claim_use(std::string_view use) {
  if (use == "fitted") return DecodeUse::fitted;
  if (use == "full_and_fitted") return DecodeUse::full_and_fitted;
  if (use == "display_fitted") return DecodeUse::display_fitted;
  return DecodeUse::display_full;
}

}  // namespace

// Thread CPU time, steady on a busy machine.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What one admission's claim costs the analysis of a photo, beside that
// analysis itself, both in thread CPU time (the claim is also paid in wall
// time for its few reads, from the page cache here).
int claim_cost(const fs::path& file, int n) {
  const double t0 = thread_seconds();
  std::uint64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += decode_memory_claim(file, DecodeUse::fitted, 2048).bytes;
  const double claim = (thread_seconds() - t0) / n;
  const PhotoEntry entry{file, {}, file};
  const double t1 = thread_seconds();
  const bool ok = analyze_photo_fast_with_features(entry, "standard", true).has_value();
  const double analysis = thread_seconds() - t1;
  std::printf(
      "figure: claim of %s: %.1f us a photo (%llu bytes), the photo's analysis %.1f ms: "
      "%.4f%% of it%s\n",
      file.filename().c_str(), claim * 1e6,
      static_cast<unsigned long long>(sum / static_cast<std::uint64_t>(n)), analysis * 1e3,
      100.0 * claim / analysis, ok ? "" : " (the analysis failed)");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--claim-cost")
    return claim_cost(argv[2], argc > 3 ? std::atoi(argv[3]) : 2000);
  if (argc < 3) {
    std::fprintf(stderr, "usage: decode_memory_probe USE FILE [SIDE]\n");
    return 2;
  }
  const std::string_view use = argv[1];
  const fs::path file = argv[2];
  std::uint32_t side = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))
                                : kDefaultThumbnailWidth;
  if (use == "fitted" || use == "full_and_fitted") side = kFastAnalysisSide;
  if (use == "preview") side = kPreviewMaxSide;
  const bool framed = use.starts_with("export") || use == "preview";
  const std::uint64_t claim =
      framed ? frame_memory_claim(file, use == "preview", use == "preview" ? side : 0)
             : decode_memory_claim(file, claim_use(use), side).bytes;
  const DecodeClaim declared = decode_memory_claim(file, DecodeUse::display_full);
  const std::uint64_t before = status_bytes("VmRSS");
  reset_peak();
  const bool ok = run(use, file, side);
  const std::uint64_t peak = status_bytes("VmHWM");
  std::printf(
      "%s %s %llu %llu %llu %llu %llu%s\n", argv[1], file.filename().c_str(),
      static_cast<unsigned long long>(declared.width),
      static_cast<unsigned long long>(declared.height),
      static_cast<unsigned long long>(fs::file_size(file)), static_cast<unsigned long long>(claim),
      static_cast<unsigned long long>(peak > before ? peak - before : 0), ok ? "" : " failed");
  return ok ? 0 : 1;
}
