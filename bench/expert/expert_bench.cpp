// Times, per photo and as medians over several runs, what the expert engine
// does to one photo:
//   decode      decode_image + EXIF orientation at full size
//   work1024    the 1024-pixel working image shared by faces and quality
//   dino pre    DINOv2 input: Catmull-Rom resize and crop, normalisation
//   dino inf    the rest of embed_dinov2 (the run, the unit vector)
//   face pre    the 640 detector canvas and its input tensor
//   face all    detect_and_embed_faces on the working image
//   qual pre    CLIP-IQA+ and MUSIQ inputs from the working image, NIMA inputs
//               (standard and extras, one shared shorter-side resize)
//   qual all    score_expert_quality on the working image
//   pre sum     work1024 + dino pre + face pre + qual pre
// The models are the stand-ins the build writes, so inference is near zero
// and the pre-processing is what shows.
//
//   expert_bench <photo folder> [--runs N] [--threads N] [--models DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tbb/global_control.h>
#include <opencv2/core.hpp>

#include "backend/expert_vision/dinov2.h"
#include "backend/expert_vision/face_analysis.h"
#include "backend/expert_vision/face_detection.h"
#include "backend/expert_vision/quality_inputs.h"
#include "backend/expert_vision/quality_models.h"
#include "backend/expert_vision/working_image.h"
#include "backend/imaging/decode.h"
#include "backend/imaging/orientation.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using vorpix::bench::Clock;
using vorpix::bench::median;
using vorpix::bench::ms_since;

namespace {

template <class T>
T must(std::expected<T, std::string> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <photo folder> [--runs N] [--threads N] [--models DIR]\n",
                 argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  int runs = 3;
  int threads = 1;
  fs::path models_dir = VORPIX_MODEL_COMPONENTS;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--threads") threads = std::atoi(argv[i + 1]);
    if (flag == "--models") models_dir = argv[i + 1];
  }
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0) {
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  threads);
    cv::setNumThreads(threads == 1 ? 0 : threads);
  }

  std::vector<fs::path> photos;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".jpg") photos.push_back(e.path());
  }
  std::sort(photos.begin(), photos.end());
  if (photos.empty()) {
    std::fprintf(stderr, "no .jpg files in %s (run bench/imaging/make_bench_photos.sh)\n",
                 folder.c_str());
    return 2;
  }

  const auto dino = must(vorpix::load_dinov2_model(models_dir / "expert"), "DINOv2");
  const auto faces = must(vorpix::load_insightface_models(models_dir / "expert"), "faces");
  const auto quality =
      must(vorpix::load_expert_quality_models(models_dir / "expert-quality"), "quality");
  const auto& qp = quality.preprocessor;

  std::printf("threads=%s runs=%d models=%s\n",
              threads > 0 ? std::to_string(threads).c_str() : "all", runs, models_dir.c_str());
  const char* columns[] = {"decode",   "work1024", "dino pre", "dino inf", "face pre",
                           "face all", "qual pre", "qual all", "pre sum"};
  std::printf("%-14s", "photo");
  for (const char* c : columns) std::printf(" %9s", c);
  std::printf("\n");
  std::vector<double> totals(std::size(columns), 0.0);
  for (const auto& p : photos) {
    std::vector<std::vector<double>> t(std::size(columns));
    std::uint32_t width = 0, height = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      auto decoded = must(vorpix::decode_image(p), p.c_str());
      const vorpix::DecodedImage photo =
          vorpix::apply_exif_orientation(p, std::move(decoded), false, 0);
      t[0].push_back(ms_since(t0));
      width = photo.width;
      height = photo.height;

      t0 = Clock::now();
      const vorpix::WorkingImage work(photo, 1024);
      t[1].push_back(ms_since(t0));

      t0 = Clock::now();
      must(vorpix::dinov2_input(dino.preprocessor, photo), "DINOv2 input");
      t[2].push_back(ms_since(t0));
      t0 = Clock::now();
      must(vorpix::embed_dinov2(dino, photo), "DINOv2");
      t[3].push_back(std::max(ms_since(t0) - t[2].back(), 0.0));

      t0 = Clock::now();
      must(vorpix::detector_input(work.image()), "detector input");
      t[4].push_back(ms_since(t0));
      t0 = Clock::now();
      must(vorpix::detect_and_embed_faces(faces, work), "faces");
      t[5].push_back(ms_since(t0));

      t0 = Clock::now();
      must(vorpix::prepare_clipiqa_input(qp, work.image()), "CLIP-IQA+ input");
      must(vorpix::prepare_musiq_input(qp, work.image()), "MUSIQ input");
      vorpix::NimaInputs nima(photo);
      must(nima.input(vorpix::nima_input_shape(qp)), "NIMA input");
      for (const auto& e : qp.nima_extra_models) {
        must(nima.input(vorpix::nima_input_shape(e)), "NIMA extra input");
      }
      t[6].push_back(ms_since(t0));
      t0 = Clock::now();
      must(vorpix::score_expert_quality(quality, work), "quality");
      t[7].push_back(ms_since(t0));
      t[8].push_back(t[1].back() + t[2].back() + t[4].back() + t[6].back());
    }
    std::printf("%-14s", p.filename().c_str());
    for (std::size_t c = 0; c < t.size(); ++c) {
      const double m = median(t[c]);
      totals[c] += m;
      std::printf(" %7.1fms", m);
    }
    std::printf("  %ux%u\n", width, height);
  }
  const double n = static_cast<double>(photos.size());
  std::printf("%-14s", "mean");
  for (double v : totals) std::printf(" %7.1fms", v / n);
  std::printf("\n");
  const double pre = totals.back() / n;
  std::printf(
      "figure: expert pre-processing of one 24 MP photo, %s thread(s): %.0f ms (goal under 300 ms "
      "on one core) %s\n",
      threads > 0 ? std::to_string(threads).c_str() : "all", pre, pre < 300.0 ? "met" : "NOT met");
  return 0;
}
