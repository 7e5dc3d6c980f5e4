// Times the fast measures and the colour histogram of one photo reduced to
// 2048 pixels, next to the full-size decode of its source JPEG, on one core.
//
//   quality_bench [SOURCE.jpg]     (default: a 6000 x 4000 photo made by
//                                   make_photo.sh in the temp folder)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>

#include <turbojpeg.h>
#include <opencv2/core.hpp>

#include "backend/imaging/decode.h"
#include "backend/imaging/gray.h"
#include "backend/imaging/resample.h"
#include "backend/quality/color_histogram.h"
#include "backend/quality/fast_features.h"
#include "backend/quality/fast_measures_internal.h"

// POSIX leaves this declaration to the program. make_photo passes it to posix_spawn, so the script
// runs with this process's environment.
extern char** environ;

namespace {

// The bare library decode of the whole JPEG to RGB, for reference next to
// the program's own decode (which also reads the file and its metadata).
double bare_turbojpeg_ms(const std::filesystem::path& path) {
  // The file is read into memory before any clock starts, so the figure holds decoding alone. A
  // file that cannot be opened leaves the buffer empty, the header call then fails and the result
  // is -1.
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  tjhandle tj = tjInitDecompress();
  if (!tj) return -1.0;
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) != 0) {
    tjDestroy(tj);
    return -1.0;
  }
  // The cast makes the product 64 bits wide on the usual 64-bit platforms before the other factors
  // come in. A 6000 x 4000 photo needs 72,000,000 bytes, allocated once and reused by all five
  // decodes.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto a = std::chrono::steady_clock::now();
    // The 0 after the width is the pitch, which tells TurboJPEG that rows are packed at w * 3
    // bytes, as the buffer was sized.
    tjDecompress2(tj, bytes.data(), bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    const auto b = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(b - a).count());
  }
  tjDestroy(tj);
  return best;
}

// Calls f the given number of times, sorts the times and returns the middle one, so one slow run
// does not move the result: five runs give t[2]. An even count gives the upper of the two middle
// times. At least one run is needed.
double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    const auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

bool make_photo(const std::filesystem::path& out, int w, int h) {
  // These strings must be named variables, since argv keeps bare pointers into them until the
  // spawn call has used them.
  const std::string o = out.string(), ws = std::to_string(w), hs = std::to_string(h);
  char* argv[] = {const_cast<char*>("/bin/sh"),  const_cast<char*>(VORPIX_PHOTO_SCRIPT),
                  const_cast<char*>(o.c_str()),  const_cast<char*>(ws.c_str()),
                  const_cast<char*>(hs.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number directly, and a nonzero one means there is no child to
  // wait for.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // Success needs a normal exit with status 0; a script ended by a signal counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorpix;
  cv::setNumThreads(1);  // as inside the analysis pool: one photo per core
  std::filesystem::path source;
  if (argc > 1) {
    source = argv[1];
  } else {
    source = std::filesystem::temp_directory_path() / "vorpix_quality_bench_6000x4000.jpg";
    // A photo from an earlier run is used again as long as the file exists, so the script normally
    // runs just once.
    if (!std::filesystem::exists(source) && !make_photo(source, 6000, 4000)) {
      std::fprintf(stderr, "could not make %s\n", source.c_str());
      return 1;
    }
  }

  // Declared outside the lambda so that the last decode survives the timing and serves as the
  // input of everything below.
  std::expected<DecodedImage, std::string> full;
  const double decode = median_ms(5, [&] { full = decode_image(source); });
  if (!full) {
    std::fprintf(stderr, "decode failed: %s\n", full.error().c_str());
    return 1;
  }
  // The longer side becomes 2048 and the other follows: 6000 x 4000 gives a scale of 0.3413 and
  // 2048 x 1365. A smaller source is scaled up to the same length.
  const double scale = 2048.0 / std::max(full->width, full->height);
  const auto w = static_cast<std::uint32_t>(std::lround(full->width * scale));
  const auto h = static_cast<std::uint32_t>(std::lround(full->height * scale));
  DecodedImage photo;
  const double reduce = median_ms(3, [&] { photo = resize_rgb8(*full, w, h); });

  QualityMetrics m;
  const double measures = median_ms(15, [&] { m = compute_fast_features(photo, 1); });
  std::optional<std::vector<float>> hist;
  const double histogram = median_ms(15, [&] { hist = compute_color_histogram(photo); });

  // Where the time goes, stage by stage, on the same working images.
  using namespace quality_internal;
  // The grey images are made once, outside the clocks, so that the later stages are timed on ready
  // input and not on the conversions before them.
  const GrayImage gray = rgb_to_gray8(photo);
  const GrayImage fitted = shrink_gray_to_fit(gray, 768, 768);
  GrayImageF64 g(fitted.width, fitted.height);
  for (std::size_t i = 0; i < fitted.pixels.size(); ++i) g.data[i] = fitted.pixels[i];
  struct Stage {
    const char* name;
    std::function<void()> run;
  };
  // Writes to a volatile must be carried out, which keeps the optimiser from dropping a stage
  // whose result nobody reads.
  volatile double sink = 0.0;
  const std::vector<Stage> stages = {
      {"grey conversion", [&] { sink = rgb_to_gray8(photo).pixels[0]; }},
      {"fit into 768", [&] { sink = shrink_gray_to_fit(gray, 768, 768).pixels[0]; }},
      {"exposure", [&] { sink = exposure_stats(g).entropy; }},
      {"blur score + gradient", [&] { sink = blur_score(g) + gradient_energy(g); }},
      {"spectrum", [&] { sink = spectrum_measures(g).motion_anisotropy; }},
      {"edge width", [&] { sink = edge_width(g, fitted.pixels).value_or(0); }},
      {"saliency + subject",
       [&] {
         // Without a saliency map the subject measures are skipped, and the stage's time is that
         // of the map attempt alone.
         if (auto map = saliency_map(g)) {
           SalientMap s(*map);
           sink =
               salient_sharpness(g, s).value_or(0) + focus_ratio(g, s).value_or(0) + composition(s);
         }
       }},
      {"zones + tonal range",
       [&] { sink = zone_maxima(g).overexposed + tonal_range(g).value_or(0); }},
      {"horizon tilt", [&] { sink = horizon_tilt(fitted.pixels, g.width, g.height).value_or(0); }},
      {"noise (fit 384) + cast",
       [&] {
         // This stage's time includes its own reduction from the working-size grey image, while
         // the cast is measured on the colour photo.
         const GrayImage small = shrink_gray_to_fit(gray, 384, 384);
         sink = noise_ratio_of(small.pixels, small.width, small.height).value_or(0) +
                color_cast_distance(photo.pixels, photo.width, photo.height).value_or(0);
       }},
  };

  std::printf("source            %s (%u x %u)\n", source.c_str(), full->width, full->height);
  const double bare = bare_turbojpeg_ms(source);
  std::printf("full decode       %8.2f ms  (decode_image, median of 5)\n", decode);
  std::printf("bare TurboJPEG    %8.2f ms  (best of 5)\n", bare);
  std::printf("reduce to %ux%u %8.2f ms\n", w, h, reduce);
  std::printf("fast measures     %8.2f ms  (%.1f%% of the decode)\n", measures,
              100.0 * measures / decode);
  std::printf("colour histogram  %8.2f ms\n", histogram);
  std::printf("measures + hist   %8.2f ms  (%.1f%% of the decode, %.1f%% of bare TurboJPEG)\n",
              measures + histogram, 100.0 * (measures + histogram) / decode,
              100.0 * (measures + histogram) / bare);
  // The stages run only here, nine times each, after the totals above were measured.
  for (const auto& s : stages) std::printf("  %-22s %7.2f ms\n", s.name, median_ms(9, s.run));
  // With 12 ms of measures, 3 ms of histogram and a bare decode of 100 ms the share is 15.0%. The
  // goal is tested on the unrounded value, so 24.96 prints as 25.0 and is still met.
  const double share = 100.0 * (measures + histogram) / bare;
  std::printf(
      "figure: fast measures + histogram / bare decode, one core: %.1f%% (goal below 25%%) %s\n",
      share, share < 25.0 ? "met" : "NOT met");
  // These come from the last timed run of each measure; an edge width of -1.00 means that none was
  // found.
  std::printf("blur %.1f, edge width %.2f, tilt %s, histogram %s\n", m.blur_score,
              m.edge_width_pix.value_or(-1.0), m.horizon_tilt_deg ? "yes" : "no",
              hist ? "yes" : "no");
  return 0;
}
