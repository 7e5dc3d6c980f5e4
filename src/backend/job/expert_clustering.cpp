#include "backend/job/expert_clustering.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <tbb/parallel_for.h>

#include "backend/job/grouping_phase.h"
#include "core/linkage_table.h"

namespace vorpix {
namespace {

constexpr double kMinSquaredNorm = 1e-12;
constexpr double kTimeScaleSeconds = 60.0;
constexpr double kGpsScaleDegrees = 0.0009;
constexpr double kFileNumberScale = 30.0;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kNever = std::numeric_limits<double>::infinity();

double clamp_unit(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

double squared_norm(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

// The cosine of two vectors whose norms are known (already square-rooted).
double cosine(std::span<const float> a, std::span<const float> b, double norm_a, double norm_b) {
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return clamp_unit(dot / (norm_a * norm_b));
}

// A vector with its norm, or no norm when it is unusable.
struct NormedVector {
  std::span<const float> values;
  std::optional<double> norm;
};

NormedVector normed(std::span<const float> v) {
  const double s = squared_norm(v);
  // A NaN sum is as unusable as a zero one.
  if (v.empty() || !(s >= kMinSquaredNorm)) return {v, std::nullopt};
  return {v, std::sqrt(s)};
}

// The file-number term's view of a photo: the number ending its file stem
// and the stem without its trailing digits.
struct FileNumber {
  std::uint64_t number = 0;
  std::string_view prefix;
};

std::optional<FileNumber> file_number(std::string_view path) {
  const std::optional<std::uint64_t> number = file_sequence_number(path);
  if (!number) return std::nullopt;
  std::string_view stem = file_name_stem(path);
  while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
  return FileNumber{*number, stem};
}

// What the similarity reads of one photo, worked out once.
struct PhotoFacts {
  const FastImageInfo* info = nullptr;
  NormedVector dino;
  std::vector<NormedVector> faces;
  std::optional<FileNumber> file;
};

PhotoFacts photo_facts(const FastImageInfo& info) {
  PhotoFacts f;
  f.info = &info;
  if (info.dinov2) f.dino = normed(*info.dinov2);
  f.faces.reserve(info.face_embeddings.size());
  for (const auto& face : info.face_embeddings) f.faces.push_back(normed(face));
  f.file = file_number(info.path);
  return f;
}

bool dino_usable(const PhotoFacts& f) {
  return f.info->dinov2 && f.dino.norm.has_value();
}

double face_cosine(const NormedVector& a, const NormedVector& b) {
  if (!a.norm || !b.norm || a.values.size() != b.values.size()) return 0.0;
  return cosine(a.values, b.values, *a.norm, *b.norm);
}

// Greedy matching: each face of a takes the best face of b not yet taken
// (the first best on ties), when their cosine is above the match level.
double face_term(const PhotoFacts& a, const PhotoFacts& b) {
  std::vector<std::uint8_t> taken(b.faces.size(), 0);
  std::size_t matched = 0;
  for (const NormedVector& fa : a.faces) {
    double best = -1.0;
    std::optional<std::size_t> best_index;
    for (std::size_t k = 0; k < b.faces.size(); ++k) {
      if (taken[k]) continue;
      const double c = face_cosine(fa, b.faces[k]);
      if (c > best) {
        best = c;
        best_index = k;
      }
    }
    if (best_index && best > kExpertFaceMatch) {
      taken[*best_index] = 1;
      ++matched;
    }
  }
  const double m = static_cast<double>(matched);
  return m / (static_cast<double>(a.faces.size() + b.faces.size()) - m);
}

double exif_term(const ExifSummary& a, const ExifSummary& b) {
  int total = 0;
  int matches = 0;
  const auto count = [&](const std::optional<std::string>& x, const std::optional<std::string>& y) {
    if (!x || !y) return;
    ++total;
    if (*x == *y) ++matches;
  };
  count(a.camera, b.camera);
  count(a.lens, b.lens);
  return total == 0 ? 0.0 : static_cast<double>(matches) / static_cast<double>(total);
}

std::optional<double> gps_term(const FastImageInfo& a, const FastImageInfo& b) {
  if (!a.exif_summary || !b.exif_summary) return std::nullopt;
  const ExifSummary& ea = *a.exif_summary;
  const ExifSummary& eb = *b.exif_summary;
  if (!ea.gps_lat || !ea.gps_lon || !eb.gps_lat || !eb.gps_lon) return std::nullopt;
  const double mean_lat = (*ea.gps_lat + *eb.gps_lat) * 0.5 * kDegreesToRadians;
  const double dlat = *ea.gps_lat - *eb.gps_lat;
  const double dlon = (*ea.gps_lon - *eb.gps_lon) * std::cos(mean_lat);
  return std::exp(-std::sqrt(dlat * dlat + dlon * dlon) / kGpsScaleDegrees);
}

double seq_term(const PhotoFacts& a, const PhotoFacts& b) {
  if (!a.file || !b.file || a.file->prefix != b.file->prefix) return 0.0;
  if (a.file->number == b.file->number) return 1.0;
  const std::uint64_t diff = a.file->number > b.file->number ? a.file->number - b.file->number
                                                             : b.file->number - a.file->number;
  return std::max(0.0, 1.0 - static_cast<double>(diff) / kFileNumberScale);
}

struct Weights {
  double dino, time, exif, face, seq, gps;
};

Weights weights_for(bool both_faces, bool gps) {
  if (both_faces)
    return gps ? Weights{0.2, 0.15, 0.05, 0.5, 0.05, 0.05}
               : Weights{0.2, 0.15, 0.1, 0.5, 0.05, 0.0};
  return gps ? Weights{0.41, 0.245, 0.1 + 0.045, 0.0, 0.1, 0.1}
             : Weights{0.41, 0.245, 0.2 + 0.045, 0.0, 0.1, 0.0};
}

// The similarity of two photos whose embeddings are known to be usable and
// of one length.
double similarity(const PhotoFacts& a, const PhotoFacts& b) {
  const FastImageInfo& ia = *a.info;
  const FastImageInfo& ib = *b.info;
  const double dino = cosine(a.dino.values, b.dino.values, *a.dino.norm, *b.dino.norm);
  const double time =
      ia.mtime && ib.mtime ? std::exp(-std::fabs(*ia.mtime - *ib.mtime) / kTimeScaleSeconds) : 0.0;
  const double exif =
      ia.exif_summary && ib.exif_summary ? exif_term(*ia.exif_summary, *ib.exif_summary) : 0.0;
  const std::optional<double> gps = gps_term(ia, ib);
  const bool both_faces = !a.faces.empty() && !b.faces.empty();
  const double face = both_faces ? face_term(a, b) : 0.0;
  const double seq = seq_term(a, b);
  const Weights w = weights_for(both_faces, gps.has_value());
  return w.dino * dino + w.time * time + w.exif * exif + w.face * face + w.seq * seq +
         w.gps * gps.value_or(0.0);
}

double time_key(const FastImageInfo& info) {
  if (info.timestamp) return *info.timestamp;
  return info.mtime.value_or(0.0);
}

bool has_time(const FastImageInfo& info) {
  return info.timestamp || info.mtime;
}

// ---- merging one segment ---------------------------------------------------
//
// Complete linkage over a table of group distances: merging two groups
// makes the distance to any third the larger of the two. A distance above
// the merge limit can never come back within it, so it is stored as kNever.
// The closest pair (ties: the lowest pair of keys, keys in ascending order)
// is merged until none is within the limit; each row of the table keeps its
// closest later group and a heap holds one entry per row, refreshed lazily.
//
// A segment of n photos has n(n-1)/2 pairs (200 million for 20,000 photos),
// so the table holds each distance as a 32-bit float rounded up: a larger
// float always means a larger distance, 0 only ever stands for 0, and the
// float of the larger of two distances is the larger of their floats, so
// the table stays exactly the floats of the distances it would hold in
// doubles. Only when two candidates share one float can their distances
// still differ. Copies of one photo, or photos alike in every term, give
// many pairs the very same double, and a float that stands for one double
// only needs no second look: its candidates are true ties, taken in key
// order. The others are worked out again from the member photos, in
// doubles, and decide as they would have.

using Local = linkage::Index;
using linkage::HeapEntry;
using SegmentTable = linkage::BasicTriangularTable<float>;

constexpr float kNeverF = std::numeric_limits<float>::infinity();

// A photo distance as a group distance: complete linkage starts from 0 and
// only a larger value raises it (a NaN never does).
double stored_distance(double d) {
  if (d > kExpertMergeLimit) return kNever;
  return d > 0.0 ? d : 0.0;
}

// The float of a stored distance, rounded up.
float coarse(double d) {
  float f = static_cast<float>(d);
  if (static_cast<double>(f) < d) f = std::nextafter(f, kNeverF);
  return f;
}

// Whether a float of the table stands for one double only: every photo
// distance of the segment that rounds to a float is noted, from any thread,
// in an open-addressed table of a bounded size. A slot holds a float and
// the low 32 bits of its double (two doubles that round up to one normal
// float lie fewer than 2^30 steps apart, so these bits tell them apart), or
// the float with its sign bit set once a second double came. A float that
// finds no slot within a few probes is never vouched for, which only costs
// the second look. Shoots hold some tens of distinct floats per photo.
class SingleDoubleFloats {
 public:
  explicit SingleDoubleFloats(std::size_t photos)
      : slots_(std::bit_ceil(std::clamp<std::size_t>(photos * 64, 1024, kMaxSlots))),
        mask_(slots_.size() - 1) {}

  // \p d is a stored distance and \p f its float.
  void note(float f, double d) {
    if (!vouchable(f)) return;
    const std::uint64_t seen = key(f) | static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(d));
    const std::uint64_t several = key(f) | kSeveralBit;
    for (std::size_t k = 0, at = start(f); k < kProbes; ++k, at = (at + 1) & mask_) {
      std::atomic<std::uint64_t>& slot = slots_[at];
      std::uint64_t now = slot.load(std::memory_order_relaxed);
      if (now == 0 && slot.compare_exchange_strong(now, seen, std::memory_order_relaxed)) return;
      // Taken, by now or by another thread meanwhile.
      if (float_of(now) != float_of(seen)) continue;
      if (now != seen) slot.store(several, std::memory_order_relaxed);
      return;
    }
  }
  // 0 stands for 0 alone.
  bool single(float f) const {
    if (f == 0.0f) return true;
    if (!vouchable(f)) return false;
    for (std::size_t k = 0, at = start(f); k < kProbes; ++k, at = (at + 1) & mask_) {
      const std::uint64_t now = slots_[at].load(std::memory_order_relaxed);
      if (now == 0) return false;
      if (float_of(now) == float_of(key(f))) return (now & kSeveralBit) == 0;
    }
    return false;
  }

 private:
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 22;  // 32 MB, from 65,536 photos
  static constexpr std::size_t kProbes = 32;
  static constexpr std::uint64_t kSeveralBit = std::uint64_t{1} << 63;  // a float's sign bit

  // Distances below the normal floats have doubles too many to tell apart
  // by 32 bits; they and the never-merged value are not noted.
  static bool vouchable(float f) { return f >= std::numeric_limits<float>::min() && f != kNeverF; }
  static std::uint64_t key(float f) { return std::uint64_t{std::bit_cast<std::uint32_t>(f)} << 32; }
  static std::uint64_t float_of(std::uint64_t slot) { return (slot >> 32) & 0x7FFFFFFFu; }
  std::size_t start(float f) const {
    return static_cast<std::size_t>(
               (std::uint64_t{std::bit_cast<std::uint32_t>(f)} * 0x9E3779B97F4A7C15ull) >> 32) &
           mask_;
  }

  std::vector<std::atomic<std::uint64_t>> slots_;
  std::size_t mask_;
};

// The face matching is greedy from the first photo's side, so a distance
// can depend on which photo comes first: only when both have two faces or
// more. The distance of photos x and y (positions) with x's side first;
// otherwise the one with the lower position goes first.
double photo_distance(std::size_t x, std::size_t y, const std::vector<PhotoFacts>& facts) {
  const PhotoFacts& a = facts[x];
  const PhotoFacts& b = facts[y];
  if ((a.faces.size() >= 2 && b.faces.size() >= 2) || x < y)
    return stored_distance(1.0 - similarity(a, b));
  return stored_distance(1.0 - similarity(b, a));
}

// The distances measured with the higher key's members first, for the
// pairs where their float differs from the table's (the table holds the
// lower key's side first); every other pair reads the table. Per lower key,
// (higher key, float) in ascending key order.
class ReversedCells {
 public:
  using Row = std::vector<std::pair<Local, float>>;
  template <class R>
  static auto find(R& r, Local q) {
    return std::lower_bound(r.begin(), r.end(), q,
                            [](const auto& e, Local k) { return e.first < k; });
  }

  explicit ReversedCells(Local m) : rows_(m) {}

  Row& row(Local p) { return rows_[p]; }
  // The float of (p, q), p < q, with q's members first; \p forward is the
  // table's float of the pair.
  float get(Local p, Local q, float forward) const {
    const Row& r = rows_[p];
    const auto it = find(r, q);
    return it != r.end() && it->first == q ? it->second : forward;
  }
  void set(Local p, Local q, float value, float forward) {
    Row& r = rows_[p];
    const auto it = find(r, q);
    const bool present = it != r.end() && it->first == q;
    if (value == forward) {
      if (present) r.erase(it);
    } else if (present) {
      it->second = value;
    } else {
      r.insert(it, {q, value});
    }
  }
  void erase(Local p, Local q) {
    Row& r = rows_[p];
    const auto it = find(r, q);
    if (it != r.end() && it->first == q) r.erase(it);
  }
  void drop(Local p) { Row().swap(rows_[p]); }

 private:
  std::vector<Row> rows_;
};

// The segment's groups (positions in joining order), in ascending key
// order; Stopped once \p stop said stop.
Stoppable<std::vector<std::vector<std::size_t>>> merge_segment(
    std::vector<std::size_t> positions, const std::vector<PhotoFacts>& facts,
    expert_clustering_internal::Work& work, const StopRequested& stop) {
  std::sort(positions.begin(), positions.end());
  const Local m = static_cast<Local>(positions.size());
  std::vector<std::vector<std::size_t>> members(m);
  for (Local i = 0; i < m; ++i) members[i].push_back(positions[i]);
  if (m < 2) return members;

  // A cluster pair is always measured with the members of the lower key
  // first: `table` holds that distance for each pair of keys, `reversed` the
  // one with the higher key's members first where it differs, which a merge
  // can turn into the lower key's.
  SegmentTable table(m, 0.0f);
  ReversedCells reversed(m);
  SingleDoubleFloats single(m);
  // Rows are asked for a stop one by one; a task that saw it ends its range.
  StopLatch stopping(stop);
  tbb::parallel_for(tbb::blocked_range<Local>(0, m - 1, 8),
                    [&](const tbb::blocked_range<Local>& r) {
                      for (Local i = r.begin(); i != r.end(); ++i) {
                        if (stopping()) return;
                        float* row = table.row(i);
                        ReversedCells::Row& back = reversed.row(i);
                        const std::size_t x = positions[i];
                        const bool x_faces = facts[x].faces.size() >= 2;
                        for (Local j = i + 1; j < m; ++j) {
                          const std::size_t y = positions[j];
                          const double d = photo_distance(x, y, facts);
                          const float forward = coarse(d);
                          single.note(forward, d);
                          row[j - i - 1] = forward;
                          if (!x_faces || facts[y].faces.size() < 2) continue;
                          const double d_back = photo_distance(y, x, facts);
                          const float other = coarse(d_back);
                          single.note(other, d_back);
                          if (other != forward) back.emplace_back(j, other);
                        }
                      }
                    });
  if (stopping.seen()) return Stopped{};
  // The float of clusters p and q measured with p's members first.
  const auto oriented = [&](Local p, Local q) {
    return p < q ? table.get(p, q) : reversed.get(q, p, table.get(q, p));
  };
  // The exact distance of clusters p < q, p's members first; once it
  // reaches \p bound (a distance it has to stay below to count), any value
  // from there on is answered.
  const auto exact = [&](Local p, Local q, double bound = kNever) {
    double d = 0.0;
    for (std::size_t x : members[p]) {
      for (std::size_t y : members[q]) {
        ++work.distances_worked_again;
        d = std::max(d, photo_distance(x, y, facts));
        if (d >= bound) return d;
      }
    }
    return d;
  };

  std::vector<std::uint8_t> alive(m, 1);
  std::vector<float> best_d(m, kNeverF);
  std::vector<Local> best_j(m, 0);
  // The exact distance of each row's best pair, where it was worked out.
  std::vector<double> best_exact(m, std::numeric_limits<double>::quiet_NaN());
  linkage::MergeHeap heap;
  heap.build();  // each candidate is heaped as it comes
  const auto rescan = [&](Local r) {
    best_d[r] = kNeverF;
    best_exact[r] = std::numeric_limits<double>::quiet_NaN();
    const float* row = table.row(r);
    Local sharing = 0;
    for (Local j = r + 1; j < m; ++j) {
      if (!alive[j]) continue;
      if (row[j - r - 1] < best_d[r]) {  // strict: the lowest key wins a tie
        best_d[r] = row[j - r - 1];
        best_j[r] = j;
        sharing = 1;
      } else if (row[j - r - 1] == best_d[r]) {
        ++sharing;
      }
    }
    if (best_d[r] == kNeverF) return;
    if (sharing > 1 && !single.single(best_d[r])) {
      // A later key only takes the pair when strictly closer.
      double best = exact(r, best_j[r]);
      for (Local j = best_j[r] + 1; j < m; ++j) {
        if (!alive[j] || row[j - r - 1] != best_d[r]) continue;
        if (const double d = exact(r, j, best); d < best) {
          best = d;
          best_j[r] = j;
        }
      }
      best_exact[r] = best;
    }
    heap.push(best_d[r], r, best_j[r]);
  };
  for (Local r = 0; r + 1 < m; ++r) {
    if (stopping()) return Stopped{};
    rescan(r);
  }

  const auto current = [&](const HeapEntry& e) {
    return alive[e.a] && best_d[e.a] == e.d && best_j[e.a] == e.b;
  };
  const auto exact_best = [&](Local r) {
    if (std::isnan(best_exact[r])) best_exact[r] = exact(r, best_j[r]);
    return best_exact[r];
  };
  std::vector<HeapEntry> sharing;
  std::vector<std::uint8_t> shared(m, 0);  // rows in `sharing`
  while (!heap.empty()) {
    HeapEntry e = heap.pop();
    if (!current(e)) continue;  // outdated
    // A merge updates a whole row of the table and rescans some.
    if (stopping()) return Stopped{};
    // Other rows whose best pair has the same float, when it stands for
    // several doubles: the exact distances (then the keys) decide; the
    // others go back.
    sharing.clear();
    if (!single.single(static_cast<float>(e.d))) {
      shared[e.a] = 1;
      while (!heap.empty() && heap.top().d == e.d) {
        const HeapEntry s = heap.pop();
        if (current(s) && !shared[s.a]) {
          shared[s.a] = 1;
          sharing.push_back(s);
        }
      }
      shared[e.a] = 0;
      for (const HeapEntry& s : sharing) shared[s.a] = 0;
    }
    if (!sharing.empty()) {
      sharing.push_back(e);
      const auto first = std::min_element(sharing.begin(), sharing.end(),
                                          [&](const HeapEntry& x, const HeapEntry& y) {
                                            const double dx = exact_best(x.a);
                                            const double dy = exact_best(y.a);
                                            if (dx != dy) return dx < dy;
                                            return x.a < y.a;
                                          });
      e = *first;
      for (const HeapEntry& s : sharing) {
        if (s.a != e.a) heap.push(s.d, s.a, s.b);
      }
    }
    const Local a = e.a;
    const Local b = e.b;
    alive[b] = 0;
    for (Local k = 0; k < m; ++k) {
      if (!alive[k] || k == a) continue;
      // Complete linkage: the larger of the two.
      const float ak = oriented(a, k);
      const float ka = oriented(k, a);
      const float to_k = std::max(ak, oriented(b, k));
      const float from_k = std::max(ka, oriented(k, b));
      if (to_k != ak || from_k != ka) {
        const Local lo = std::min(a, k);
        const Local hi = std::max(a, k);
        const float forward = a < k ? to_k : from_k;
        table.set(lo, hi, forward);
        reversed.set(lo, hi, a < k ? from_k : to_k, forward);
      }
      if (k < b) reversed.erase(k, b);
    }
    reversed.erase(a, b);
    reversed.drop(b);
    members[a].insert(members[a].end(), members[b].begin(), members[b].end());
    std::vector<std::size_t>().swap(members[b]);
    for (Local r = 0; r < b; ++r) {
      if (alive[r] && (r == a || (best_d[r] != kNeverF && (best_j[r] == a || best_j[r] == b))))
        rescan(r);
    }
  }

  std::vector<std::vector<std::size_t>> out;
  for (Local k = 0; k < m; ++k) {
    if (alive[k]) out.push_back(std::move(members[k]));
  }
  return out;
}

}  // namespace

std::expected<double, std::string> shot_similarity(const FastImageInfo& a, const FastImageInfo& b) {
  const PhotoFacts fa = photo_facts(a);
  const PhotoFacts fb = photo_facts(b);
  if (!dino_usable(fa) || !dino_usable(fb) || a.dinov2->size() != b.dinov2->size())
    return std::unexpected(std::string(kExpertClusteringNeedsDinov2));
  return similarity(fa, fb);
}

std::expected<std::vector<std::vector<std::size_t>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos) {
  expert_clustering_internal::Work work;
  return expert_clustering_internal::cluster_expert_shots(photos, work);
}

std::expected<Stoppable<std::vector<std::vector<std::size_t>>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos, const StopRequested& stop) {
  expert_clustering_internal::Work work;
  return expert_clustering_internal::cluster_expert_shots(photos, work, stop);
}

namespace expert_clustering_internal {

std::expected<std::vector<std::vector<std::size_t>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos, Work& work) {
  auto groups = cluster_expert_shots(photos, work, StopRequested{});
  if (!groups) return std::unexpected(std::move(groups.error()));
  return std::move(*groups).value();
}

std::expected<Stoppable<std::vector<std::vector<std::size_t>>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos, Work& work, const StopRequested& stop) {
  const std::size_t n = photos.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return time_key(photos[x]) < time_key(photos[y]);
  });

  std::vector<std::vector<std::size_t>> segments;
  for (std::size_t p : order) {
    if (!segments.empty()) {
      const FastImageInfo& last = photos[segments.back().back()];
      const FastImageInfo& cur = photos[p];
      const bool gap = has_time(last) && has_time(cur) &&
                       time_key(cur) - time_key(last) > kExpertSegmentGapSeconds;
      if (!gap) {
        segments.back().push_back(p);
        continue;
      }
    }
    segments.push_back({p});
  }

  std::vector<PhotoFacts> facts;
  facts.reserve(n);
  for (const FastImageInfo& info : photos) facts.push_back(photo_facts(info));
  // Every photo of a segment is compared with every other one, so one
  // unusable embedding there, or two lengths, fails the whole grouping.
  for (const auto& segment : segments) {
    if (segment.size() < 2) continue;
    const std::size_t length =
        photos[segment.front()].dinov2 ? photos[segment.front()].dinov2->size() : 0;
    for (std::size_t p : segment) {
      if (!dino_usable(facts[p]) || photos[p].dinov2->size() != length)
        return std::unexpected(std::string(kExpertClusteringNeedsDinov2));
    }
  }

  std::vector<std::vector<std::size_t>> stack;
  for (auto& segment : segments) {
    auto merged = merge_segment(std::move(segment), facts, work, stop);
    if (merged.stopped()) return Stopped{};
    for (auto& group : merged.value()) stack.push_back(std::move(group));
  }

  std::vector<std::vector<std::size_t>> result;
  while (!stack.empty()) {
    std::vector<std::size_t> group = std::move(stack.back());
    stack.pop_back();
    if (group.size() <= kExpertGroupSizeLimit) {
      result.push_back(std::move(group));
      continue;
    }
    auto keyed = group_time_keys(std::move(group), photos);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::size_t split = 1;
    double widest = keyed[1].first - keyed[0].first;
    for (std::size_t k = 2; k < keyed.size(); ++k) {
      const double gap = keyed[k].first - keyed[k - 1].first;
      if (gap > widest) {
        widest = gap;
        split = k;
      }
    }
    std::vector<std::size_t> first;
    std::vector<std::size_t> second;
    for (std::size_t k = 0; k < keyed.size(); ++k)
      (k < split ? first : second).push_back(keyed[k].second);
    stack.push_back(std::move(first));
    stack.push_back(std::move(second));
  }

  for (auto& group : result) {
    std::stable_sort(group.begin(), group.end(), [&](std::size_t x, std::size_t y) {
      return time_key(photos[x]) < time_key(photos[y]);
    });
  }
  std::stable_sort(result.begin(), result.end(), [&](const auto& x, const auto& y) {
    return time_key(photos[x.front()]) < time_key(photos[y.front()]);
  });
  return result;
}

}  // namespace expert_clustering_internal
}  // namespace vorpix
