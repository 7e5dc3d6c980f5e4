/*
 * Runs the learned models on one photo and writes their answers into its record. run_expert_stages
 * takes the embedding first, then the faces, then the quality scores, and hands each answer to a
 * write step. The write steps share the record's quality part: they store values under its extra
 * keys, and the flag rules read those keys back to decide on rejection. A reject reason already
 * present is kept, so a face reason wins over the aesthetic one.
 */
#include "backend/job/expert_stages.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "error/propagate.h"

namespace vorpix {
namespace {

// Creates the quality record on first use, so no write step depends on another having run before
// it.
QualityInfo& quality_of(FastImageInfo& info) {
  if (!info.quality) info.quality = QualityInfo{};
  return *info.quality;
}

// Numbers that are not finite are stored as null.
nlohmann::json number(double v) {
  // A null stored here fails the is_number test in number_key, so a NaN score never triggers a
  // flag.
  return std::isfinite(v) ? nlohmann::json(v) : nullptr;
}

void set_key(QualityInfo& q, const std::string& key, nlohmann::json value) {
  q.extra[key] = std::move(value);
}

// The flag rules read back what was just written: a key counts only with a
// value of the expected JSON type.
std::optional<double> number_key(const QualityInfo& q, const char* key) {
  const auto it = q.extra.find(key);
  if (it == q.extra.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

bool has_flag(const QualityInfo& q, std::string_view flag) {
  return std::find(q.flags.begin(), q.flags.end(), flag) != q.flags.end();
}

// Adding a flag twice leaves a single entry.
void add_flag(QualityInfo& q, const char* flag) {
  if (!has_flag(q, flag)) q.flags.emplace_back(flag);
}

nlohmann::json face_detail_json(const FaceDetail& d) {
  nlohmann::json j = nlohmann::json::object();
  j["area_ratio"] = number(d.area_ratio);
  j["bbox"] = nlohmann::json::array({d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3]});
  j["det_score"] = number(d.det_score);
  // An unknown eye score is an explicit null here, whereas write_face_results leaves out the
  // summary's eyes_open_score key.
  j["eye_score"] = d.eye_score ? number(*d.eye_score) : nlohmann::json(nullptr);
  j["sharpness"] = number(d.sharpness);
  return j;
}

struct AestheticLimits {
  double musiq;
  double clipiqa;
};

// Any other strength, unknown ones included, gets the lower limits. Scores of 60 and 0.60 are low
// under "aggressive" (68 and 0.65) but pass under the default (55 and 0.55).
AestheticLimits aesthetic_limits(std::string_view strength) {
  if (strength == "aggressive" || strength == "advanced") return {68.0, 0.65};
  return {55.0, 0.55};
}

}  // namespace

// Takes the faces by value and moves the vectors out, so a caller that moves its faces in copies
// no embedding.
std::vector<std::vector<float>> collect_face_embeddings(FaceAnalysis faces) {
  std::vector<std::vector<float>> out;
  out.reserve(faces.size());
  for (DetectedFace& face : faces) out.push_back(std::move(face.embedding));
  return out;
}

void write_dinov2_result(FastImageInfo& info, std::vector<float> embedding) {
  QualityInfo& q = quality_of(info);
  // The size has to be read before the vector is moved into the record below.
  set_key(q, "dinov2_dim", embedding.size());
  set_key(q, "expert_stage", "dinov2");
  info.dinov2 = std::move(embedding);
}

void write_face_results(FastImageInfo& info, FaceAnalysis faces, const FaceSummary& summary) {
  QualityInfo& q = quality_of(info);
  set_key(q, "face_count", summary.face_count);
  // An absent value writes no key, so its flag rule below does not apply unless the record already
  // held that key.
  if (summary.face_sharpness) set_key(q, "face_sharpness", number(*summary.face_sharpness));
  set_key(q, "face_clipped", summary.face_clipped);
  if (summary.eyes_open_score) set_key(q, "eyes_open_score", number(*summary.eyes_open_score));
  if (summary.face_area_ratio) set_key(q, "face_area_ratio", number(*summary.face_area_ratio));
  if (summary.det_score) set_key(q, "det_score", number(*summary.det_score));
  nlohmann::json details = nlohmann::json::array();
  for (const FaceDetail& d : summary.faces_detail) details.push_back(face_detail_json(d));
  set_key(q, "faces_detail", std::move(details));

  const auto count = q.extra.find("face_count");
  // The JSON library stores signed integers as a different kind, so the flags depend on face_count
  // having an unsigned type.
  const bool has_faces = count != q.extra.end() && count->second.is_number_unsigned() &&
                         count->second.get<std::uint64_t>() > 0;
  if (has_faces) {
    if (const auto sharpness = number_key(q, "face_sharpness")) {
      // 59.9 is very blurry, 60 to just under 120 is blurry, and 120 gets no flag. Only the very
      // blurry flag rejects the photo.
      if (*sharpness < 60.0) {
        add_flag(q, "face_very_blurry");
      } else if (*sharpness < 120.0) {
        add_flag(q, "face_blurry");
      }
    }
    if (const auto eyes = number_key(q, "eyes_open_score"); eyes && *eyes < 0.22)
      add_flag(q, "eyes_closed");
    const auto clipped = q.extra.find("face_clipped");
    if (clipped != q.extra.end() && clipped->second.is_boolean() && clipped->second.get<bool>())
      add_flag(q, "face_clipped");
  }
  // Outside the has_faces check on purpose of order: flags already in the record count too, such
  // as "all_eyes_closed", which is not set in this step.
  if (has_flag(q, "eyes_closed") || has_flag(q, "face_clipped") || has_flag(q, "all_eyes_closed") ||
      has_flag(q, "face_very_blurry")) {
    q.auto_reject = true;
    if (!q.reject_reason) q.reject_reason = "人脸质量不达标";
  }
  // Comes last because it consumes the faces; with no faces it leaves an empty list.
  info.face_embeddings = collect_face_embeddings(std::move(faces));
}

void write_face_unavailable(FastImageInfo& info, const std::string& reason) {
  set_key(quality_of(info), "face_unavailable", reason);
}

void write_quality_state(FastImageInfo& info, bool models_loaded) {
  QualityInfo& q = quality_of(info);
  set_key(q, "quality_models", models_loaded);
  set_key(q, "nima_legacy_unavailable", true);
}

void write_quality_unavailable(FastImageInfo& info, const std::string& reason) {
  QualityInfo& q = quality_of(info);
  // Replaces the true that write_quality_state stored when the models were loaded.
  set_key(q, "quality_models", false);
  set_key(q, "nima_legacy_unavailable", true);
  set_key(q, "quality_models_unavailable", reason);
}

void write_quality_scores(FastImageInfo& info, const ExpertQualityScores& scores,
                          std::string_view prescreen_strength) {
  QualityInfo& q = quality_of(info);
  set_key(q, "quality_models", true);
  set_key(q, "nima_legacy_unavailable", !scores.nima_score.has_value());
  if (scores.musiq_score) set_key(q, "musiq_score", number(*scores.musiq_score));
  if (scores.clipiqa_score) set_key(q, "clipiqa_score", number(*scores.clipiqa_score));
  if (scores.nima_score) {
    set_key(q, "nima_score", number(*scores.nima_score));
    set_key(q, "aesthetic_score", number(*scores.nima_score));
  } else {
    // Without a NIMA score the nima_score key is left out, but aesthetic_score is written as null.
    set_key(q, "aesthetic_score", nullptr);
  }
  // Written before the flag rule reads its keys, so an extra field with the same name as a key
  // above would replace that value.
  for (const auto& [field, score] : scores.extra_scores) set_key(q, field, number(score));

  const AestheticLimits limits = aesthetic_limits(prescreen_strength);
  const auto musiq = number_key(q, "musiq_score");
  const auto clipiqa = number_key(q, "clipiqa_score");
  // Both scores must be present and both below their limits; one good or missing score prevents
  // the flag.
  if (musiq && clipiqa && *musiq < limits.musiq && *clipiqa < limits.clipiqa)
    add_flag(q, "low_aesthetic");
  if (has_flag(q, "low_aesthetic")) {
    q.auto_reject = true;
    if (!q.reject_reason) q.reject_reason = "美学评分偏低";
    // A score of 80 becomes 72, and 5 becomes 0. A second call on the same record would subtract
    // again, as the flag is still set.
    if (q.quality_score) q.quality_score = std::max(*q.quality_score - 8.0, 0.0);
  }
}

std::expected<void, std::string> run_expert_stages(FastImageInfo& info, const ExpertModels& models,
                                                   const DecodedImage& photo,
                                                   const WorkingImage& working,
                                                   std::string_view engine,
                                                   std::string_view prescreen_strength) {
  // On failure this returns before anything has been written to the record.
  VORPIX_ASSIGN_OR_RETURN(std::vector<float> embedding, embed_dinov2(models.dinov2, photo));
  write_dinov2_result(info, std::move(embedding));

  if (models.faces) {
    auto faces = detect_and_embed_faces(*models.faces, working);
    if (faces) {
      // Detection used the reduced image, but scoring gets the full-size photo. The summary must
      // be made before the faces are moved away on the next line.
      const FaceSummary summary = score_faces(*faces, photo);
      write_face_results(info, std::move(*faces), summary);
    } else if (engine == "riviro") {
      return std::unexpected(std::move(faces.error()));
    } else {
      write_face_unavailable(info, faces.error());
    }
  }

  // Stored before scoring, so the keys exist even without quality models; the outcome of scoring
  // overwrites them.
  write_quality_state(info, models.quality.has_value());
  if (models.quality) {
    auto scores = score_expert_quality(*models.quality, working);
    if (scores) {
      write_quality_scores(info, *scores, prescreen_strength);
    } else {
      // Unlike a face failure, this does not end the run on riviro either.
      write_quality_unavailable(info, scores.error());
    }
  }
  return {};
}

}  // namespace vorpix
