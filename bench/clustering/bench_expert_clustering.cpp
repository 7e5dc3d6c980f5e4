// Times the expert engines' shot grouping (cluster_expert_shots) on
// synthetic shoots that lie in one time segment, so that every photo is
// compared with every other one, and reports the peak resident memory of
// each run.
//
// The event: 384-value embeddings around a few hundred scenes that share a
// common direction (unrelated photos still have a cosine near 0.35, photos
// of one scene near 0.85), bursts of 2..8 frames a fraction of a second
// apart, one camera and lens, GPS on some photos and faces (of 60 people,
// 512 values each) on a third of them, a few with two or more.
// Copies: one photo many times over (the same embedding, time and name in
// folders of their own), where every pair of photos has the same distance.
// Pairs: the event with every photo twice, as a card copied into the folder
// a second time: each distance is shared by four pairs of photos.
//
//   bench_expert_clustering                every case below
//   bench_expert_clustering copies 3000    one case (event, copies, pairs)
//
// Every run happens in a child process of its own so that getrusage's peak
// resident size belongs to that run alone.
#include <fmt/core.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backend/job/expert_clustering.h"
#include "bench_child.h"
#include "bench_timing.h"
#include "core/fast_image_info.h"

namespace {

using vorpix::FastImageInfo;
using vorpix::bench::Clock;

std::vector<float> gaussian(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = g(rng);
  return v;
}

void normalise(std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : v) x *= inv;
}

// a·x + b·y + c·z, normalised; x, y and z are unit vectors.
std::vector<float> mix(const std::vector<float>& x, float a, const std::vector<float>& y, float b,
                       const std::vector<float>& z, float c) {
  std::vector<float> v(x.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = a * x[i] + b * y[i] + c * z[i];
  normalise(v);
  return v;
}

std::vector<FastImageInfo> make_shoot(std::size_t n) {
  constexpr std::size_t kDino = 384;
  constexpr std::size_t kFace = 512;
  std::mt19937_64 rng(n);
  std::vector<float> common = gaussian(rng, kDino);
  normalise(common);
  std::vector<std::vector<float>> scenes(300);
  for (auto& s : scenes) {
    s = gaussian(rng, kDino);
    normalise(s);
  }
  std::vector<std::vector<float>> people(60);
  for (auto& p : people) {
    p = gaussian(rng, kFace);
    normalise(p);
  }
  std::uniform_int_distribution<int> pct(0, 99);
  std::vector<FastImageInfo> photos;
  photos.reserve(n);
  double t = 1.7e9;
  std::size_t number = 1;
  while (photos.size() < n) {
    const std::size_t frames = 2 + rng() % 7;
    const auto& scene = scenes[rng() % scenes.size()];
    const bool gps = pct(rng) < 30;
    const double lat = 31.2 + 0.0005 * (rng() % 20);
    const double lon = 121.4 + 0.0005 * (rng() % 20);
    for (std::size_t k = 0; k < frames && photos.size() < n; ++k) {
      FastImageInfo p;
      p.path = fmt::format("/event/IMG_{:04}.JPG", number % 10000);
      ++number;
      p.timestamp = t;
      p.mtime = t;
      std::vector<float> noise = gaussian(rng, kDino);
      normalise(noise);
      p.dinov2 = mix(common, 0.55f, scene, 0.75f, noise, 0.3f);
      p.exif_summary = vorpix::ExifSummary{};
      p.exif_summary->camera = "Body One";
      p.exif_summary->lens = "24-70";
      if (gps) {
        p.exif_summary->gps_lat = lat;
        p.exif_summary->gps_lon = lon;
      }
      const int roll = pct(rng);
      const int faces = roll < 20 ? 1 : roll < 30 ? 2 + static_cast<int>(rng() % 3) : 0;
      for (int f = 0; f < faces; ++f) {
        std::vector<float> e = gaussian(rng, kFace);
        normalise(e);
        p.face_embeddings.push_back(mix(people[rng() % people.size()], 0.8f, e, 0.6f, e, 0.0f));
      }
      photos.push_back(std::move(p));
      t += 0.3;
    }
    t += 2.0 + static_cast<double>(rng() % 40);
  }
  return photos;
}

std::vector<FastImageInfo> make_copies(std::size_t n) {
  std::mt19937_64 rng(n);
  std::vector<float> dino = gaussian(rng, 384);
  normalise(dino);
  std::vector<FastImageInfo> photos(n);
  for (std::size_t i = 0; i < n; ++i) {
    photos[i].path = fmt::format("/copies/{:05}/IMG_0001.JPG", i);
    photos[i].dinov2 = dino;
    photos[i].mtime = 1.7e9;
  }
  return photos;
}

std::vector<FastImageInfo> make_pairs(std::size_t n) {
  std::vector<FastImageInfo> photos;
  photos.reserve(n);
  for (FastImageInfo& p : make_shoot(n / 2)) {
    FastImageInfo copy = p;
    copy.path = "/copy" + p.path;
    photos.push_back(std::move(p));
    photos.push_back(std::move(copy));
  }
  return photos;
}

struct Case {
  std::string_view kind;  // event, copies or pairs
  std::size_t n;
};

std::vector<FastImageInfo> make_case(const Case& c) {
  if (c.kind == "copies") return make_copies(c.n);
  if (c.kind == "pairs") return make_pairs(c.n);
  return make_shoot(c.n);
}

const char* photos_of(const Case& c) {
  if (c.kind == "copies") return "identical copies";
  if (c.kind == "pairs") return "photos in duplicate pairs";
  return "photos";
}

struct CaseResult {
  double ms = -1.0;
  double peak_mib = -1.0;
  std::size_t groups = 0;
};

CaseResult run_case(const Case& c) {
  const std::vector<FastImageInfo> photos = make_case(c);
  const std::size_t n = photos.size();
  const long before = vorpix::bench::peak_rss_kib();
  const auto start = Clock::now();
  const auto groups = vorpix::cluster_expert_shots(photos);
  const double ms = vorpix::bench::ms_since(start);
  const long after = vorpix::bench::peak_rss_kib();
  if (!groups) {
    fmt::print("{:>6} photos ({}): {}\n", n, c.kind, groups.error());
    return {};
  }
  fmt::print(
      "{:>6} photos ({:<6}) in one segment  {:>9.1f} ms  peak RSS {:>7.1f} MiB  (input {:>6.1f} "
      "MiB, grouping +{:>7.1f} MiB)  {} groups\n",
      n, c.kind, ms, after / 1024.0, before / 1024.0, (after - before) / 1024.0, groups->size());
  std::fflush(stdout);
  return {ms, after / 1024.0, groups->size()};
}

// Each case in a child of its own, for a peak-memory figure of its own.
CaseResult run_isolated(const Case& c) {
  return vorpix::bench::in_child<CaseResult>([&] { return run_case(c); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3) {
    run_case({argv[1], std::strtoull(argv[2], nullptr, 10)});
    return 0;
  }
  std::vector<std::string> figures;
  for (const Case& c : {Case{"event", 8000}, Case{"event", 20000}, Case{"copies", 3000},
                        Case{"copies", 8000}, Case{"pairs", 4000}}) {
    const CaseResult r = run_isolated(c);
    const bool goal = c.kind == "event" && c.n == 20000;
    const bool met = r.ms >= 0.0 && r.peak_mib * 1048576.0 < 1e9;
    const std::string result =
        r.ms >= 0.0 ? fmt::format("{:.1f} s, peak {:.0f} MiB", r.ms / 1000.0, r.peak_mib)
                    : std::string("failed (no figures)");
    figures.push_back(fmt::format(
        "figure: expert grouping of {} {} in one segment: {}{}", c.n, photos_of(c), result,
        goal ? fmt::format(" (goal under 1 GB) {}", met ? "met" : "NOT met") : ""));
  }
  for (const auto& f : figures) fmt::print("{}\n", f);
  return 0;
}
