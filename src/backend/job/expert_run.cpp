#include "backend/job/expert_run.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "backend/expert_vision/model_files.h"
#include "backend/imaging/file_names.h"
#include "backend/imaging/upright.h"
#include "backend/job/fast_analysis.h"
#include "backend/job/job_events.h"
#include "backend/model_components/component_status.h"
#include "error/propagate.h"
#include "text/path_text.h"

namespace vorpix {
namespace {

constexpr const char* kQualityWarning = "Expert 质量模型暂不可用，继续使用 DINOv2/人脸能力: ";

// One photo, decoded once and made ready for the models.
struct PreparedPhoto {
  std::shared_ptr<void> hold;  // the gate's answer: first in, so released last
  std::expected<FastAnalysis, std::string> fast = std::unexpected(std::string());
  std::unique_ptr<DecodedImage> photo;  // upright, full size; stable for `working`
  std::optional<WorkingImage> working;
};

PreparedPhoto prepare_photo(const PhotoEntry& entry, const StartRequest& request,
                            bool needs_working_image, const DecodeGate& gate,
                            const DecodeControl& control) {
  PreparedPhoto out;
  try {
    if (!entry.analysis_path) {
      // The fast analysis names what cannot be analysed.
      out.fast = analyze_photo_fast_with_features(entry, request.prescreen_strength, false);
      return out;
    }
    auto hold = gate ? gate(*entry.analysis_path) : std::shared_ptr<void>();
    if (!hold) {
      // Too large to be held at all: skipped with the reason.
      out.fast = std::unexpected(std::move(hold.error()));
      return out;
    }
    auto decoded = decode_upright_full(*entry.analysis_path, kFastAnalysisSide, control);
    if (!decoded) {
      out.fast = std::unexpected(std::move(decoded.error()));
      return out;
    }
    out.hold = std::move(*hold);
    out.photo = std::make_unique<DecodedImage>(std::move(decoded->full));
    out.fast =
        analyze_upright_photo(entry, request.prescreen_strength, false, std::move(decoded->fitted));
    if (out.fast && needs_working_image) out.working.emplace(*out.photo, kExpertWorkingSide);
  } catch (const std::exception& e) {
    // Out of memory on one huge file, say: that photo is skipped.
    out = PreparedPhoto{};
    out.fast = std::unexpected(fmt::format("分析失败: {}", e.what()));
  }
  return out;
}

// The review sees the photo as the display decoder gives it; for every file
// but a camera RAW that is the photo already decoded.
bool display_decode_is_the_same(const std::filesystem::path& source) {
  return !is_raw_extension(lowercase_extension(source));
}

}  // namespace

std::expected<ExpertEngine, std::string> load_expert_engine(
    const ExpertSetUpInputs& inputs, const std::function<void(const std::string&)>& warn) {
  const bool riviro = inputs.engine == "riviro";
  if (!inputs.expert_dir) {
    if (riviro)
      return std::unexpected("Riviro 模式需要先安装 Expert DINOv2 + 人脸组件: " +
                             inputs.expert_dir.error());
    return std::unexpected(inputs.expert_dir.error());
  }
  const std::filesystem::path& dir = *inputs.expert_dir;
  VORPIX_ASSIGN_OR_RETURN(Dinov2Model dinov2, load_dinov2_model(dir));
  ExpertEngine engine{ExpertModels{std::move(dinov2), std::nullopt, std::nullopt}, std::nullopt};

  if (insightface_models_present(dir)) {
    auto faces = load_insightface_models(dir);
    if (faces) {
      engine.models.faces = std::move(*faces);
    } else if (riviro) {
      return std::unexpected("Riviro 模式需要可用的人脸组件，当前加载失败: " + faces.error());
    }
  } else if (riviro) {
    return std::unexpected(
        std::string("Riviro 模式需要 Expert 人脸组件：det_10g / w600k_r50 / 1k3d68"));
  }

  if (inputs.quality_dir && quality_models_usable(*inputs.quality_dir)) {
    auto quality = load_expert_quality_models(*inputs.quality_dir);
    if (quality) {
      engine.models.quality = std::move(*quality);
    } else {
      warn(kQualityWarning + quality.error());
    }
  }

  if (riviro) {
    VORPIX_ASSIGN_OR_RETURN(ProviderConfig config,
                            require_llm_provider(inputs.provider_paths, inputs.llm_model),
                            std::move(_.text));
    engine.provider = ReviewProvider{inputs.provider_paths, std::move(config)};
  }
  return engine;
}

std::expected<ExpertEngine, std::string> set_up_expert_engine(const JobContext& ctx,
                                                              const StartRequest& request) {
  const ExpertSetUpInputs inputs{installed_component_dir(ctx.model_components_dir, "expert"),
                                 quality_component_dir(ctx.model_components_dir), request.engine,
                                 ctx.provider_paths, request.llm_model};
  return load_expert_engine(inputs, [&](const std::string& label) {
    ctx.publish([&](SharedState& s) { s.job.label = label; });
  });
}

bool analyze_entries_one_by_one(const JobContext& ctx, const ExpertEngine& engine,
                                const std::vector<PhotoEntry>& entries, std::uint64_t reused,
                                const StartRequest& request, std::vector<InfoRecord>& records,
                                std::vector<SkippedItem>& skipped, const DecodeGate& gate,
                                const std::shared_ptr<MemoryBudget>& memory) {
  const bool needs_working_image = engine.models.faces || engine.models.quality;
  // A cancel ends a decode under way too (a HEIF worker is stopped).
  const DecodeControl control{.cancelled = [&] { return ctx.should_stop(); }};
  const auto prepare = [&](std::size_t k) {
    return prepare_photo(entries[k], request, needs_working_image, gate, control);
  };
  // The next photo is decoded and prepared while the models run on this one;
  // its future is always waited for before the loop returns, and only once
  // this photo is let go (the next one may wait at the gate for its memory).
  std::future<PreparedPhoto> next;
  for (std::size_t p = 0; p < entries.size(); ++p) {
    if (ctx.should_stop()) {
      if (next.valid()) next.wait();
      end_job_cancelled(ctx);
      return false;
    }
    PreparedPhoto current = next.valid() ? next.get() : prepare(p);
    if (p + 1 < entries.size()) next = std::async(std::launch::async, prepare, p + 1);

    const PhotoEntry& entry = entries[p];
    if (!current.fast) {
      SkippedItem item{path_text(entry.path), std::move(current.fast.error())};
      record_skipped_photo(ctx, item);
      skipped.push_back(std::move(item));
    } else {
      InfoRecord record = std::move(current.fast->record);
      record.engine = request.engine;
      if (!current.working) current.working.emplace(*current.photo, 0);
      auto done = run_expert_stages(record.info, engine.models, *current.photo, *current.working,
                                    request.engine, request.prescreen_strength);
      if (done && engine.provider) {
        const std::filesystem::path& source = *entry.analysis_path;
        const bool same = display_decode_is_the_same(source);
        // A review that decodes the photo again does so alone: what this
        // photo held is let go first, so that it never waits for itself.
        if (!same) current = PreparedPhoto{};
        done = review_photo(record.info, source, same ? current.photo.get() : nullptr,
                            request.prescreen_strength, *engine.provider, memory.get(), control);
        if (!done && ctx.should_stop()) {
          current = PreparedPhoto{};
          if (next.valid()) next.wait();
          end_job_cancelled(ctx);
          return false;
        }
      }
      if (!done) {
        current = PreparedPhoto{};
        if (next.valid()) next.wait();
        end_job_with_error(ctx, done.error());
        return false;
      }
      record_photo_result(ctx, record.info, std::nullopt);
      records.push_back(std::move(record));
    }
    const std::uint64_t done_count = reused + p + 1;
    ctx.publish([&](SharedState& s) {
      s.job.done = done_count;
      s.job.skipped = skipped;
    });
  }
  return true;
}

}  // namespace vorpix
