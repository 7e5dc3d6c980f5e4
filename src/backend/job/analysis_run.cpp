#include "backend/job/analysis_run.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "backend/job/expert_clustering.h"
#include "backend/job/expert_run.h"
#include "backend/job/feature_match.h"
#include "backend/job/grouping_phase.h"
#include "backend/job/job_events.h"
#include "backend/platform/clock.h"
#include "backend/session/apply.h"
#include "backend/session/regroup.h"
#include "backend/session/state_file.h"
#include "backend/session/steps.h"

namespace vorpix {

IndexedRunner pool_runner(AnalysisPool& pool) {
  return [&pool](std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    pool.arena().execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
          },
          tbb::simple_partitioner());
    });
  };
}

DecodeGate memory_gate(std::shared_ptr<MemoryBudget> budget, DecodeUse use,
                       std::function<bool()> cancelled) {
  return
      [budget = std::move(budget), use, cancelled = std::move(cancelled)](
          const std::filesystem::path& path) -> std::expected<std::shared_ptr<void>, std::string> {
        auto held = admit_decode(budget.get(), path, use, kFastAnalysisSide,
                                 DecodeControl{.cancelled = cancelled, .deadline = {}});
        if (!held) return std::unexpected(std::move(held.error().text));
        return std::make_shared<MemoryBudget::Hold>(std::move(*held));
      };
}

namespace {

// One photo's result in the parallel stage: its record (and features), or
// the item that says why it was skipped.
struct PhotoOutcome {
  std::optional<InfoRecord> record;
  std::optional<std::optional<OrbFeatures>> features;
  SkippedItem skipped;
};

// Whether this job may still change the folder and the shared state: its
// job state has not been reset or taken over, and its server is not stopping.
bool still_owned(const JobContext& ctx) {
  if (ctx.server_stop && ctx.server_stop->load()) return false;
  return ctx.publish([](SharedState&) {});
}

bool enter_grouping(const JobContext& ctx);
void finish_run(const JobContext& ctx, const StartRequest& request,
                const std::vector<InfoRecord>& records, GroupingOutcome grouping, FileOps& ops);

std::string reuse_label(std::size_t reused, std::size_t to_analyse) {
  if (reused == 0) return "读取图片与计算 Fast 特征…";
  return fmt::format("增量扫描：复用 {} 张，处理 {} 张新图片…", reused, to_analyse);
}

}  // namespace

ParallelStageResult analyze_entries_in_parallel(const JobContext& ctx, AnalysisPool& pool,
                                                const std::vector<PhotoEntry>& entries,
                                                std::uint64_t reused, const StartRequest& request,
                                                std::vector<InfoRecord>& records,
                                                std::vector<SkippedItem>& skipped) {
  ParallelStageResult result;
  std::atomic<bool> stop{false};
  // A photo waiting for memory gives up its wait at a cancel, a reset or a
  // stopping server.
  const JobStopPoll poll(ctx);
  const DecodeControl control{.cancelled = [&] { return stop.load() || poll(); }, .deadline = {}};
  std::atomic<std::uint64_t> finished{0};
  std::vector<PhotoOutcome> outcomes(entries.size());
  const std::string& strength = request.prescreen_strength;

  {
    const OpenCvSerialScope serial_opencv;
    pool_runner(pool)(entries.size(), [&](std::size_t position) {
      const PhotoEntry& entry = entries[position];
      PhotoOutcome& out = outcomes[position];
      out.skipped.path = path_text(entry.path);
      if (stop.load()) {
        out.skipped.reason = "cancelled";
        return;
      }
      // The verification decodes the photo file itself; when that is the
      // file analysed here, its features come from this one decode.
      const bool with_features = entry.analysis_path && *entry.analysis_path == entry.path;
      std::expected<FastAnalysis, std::string> analysed = std::unexpected(std::string());
      {
        // Admitted by what its file declares it will hold; one that cannot
        // be held at all is skipped with the reason. An entry with nothing
        // to decode is only named.
        std::expected<MemoryBudget::Hold, Refused> held;
        if (entry.analysis_path) {
          held = admit_decode(&pool.budget(), *entry.analysis_path, DecodeUse::fitted,
                              kFastAnalysisSide, control);
        }
        if (!held && held.error().why == AdmissionRefusal::cancelled) {
          stop.store(true);
          out.skipped.reason = "cancelled";
          return;
        }
        try {
          if (!held)
            analysed = std::unexpected(std::move(held.error().text));
          else
            analysed = analyze_photo_fast_with_features(entry, strength, with_features, control);
        } catch (const std::exception& e) {
          // Out of memory on one huge file, say: that photo is skipped, the
          // others go on.
          analysed = std::unexpected(fmt::format("分析失败: {}", e.what()));
        }
      }
      if (!analysed) {
        finished.fetch_add(1);
        out.skipped.reason = std::move(analysed.error());
        return;
      }
      const std::uint64_t n = finished.fetch_add(1);
      bool cancel = ctx.server_stop && ctx.server_stop->load();
      const bool ours = ctx.publish([&](SharedState& s) {
        // Photos finish out of order: the count only ever grows.
        s.job.done = std::max(s.job.done, reused + n + 1);
        if (s.job.cancel_requested) cancel = true;
      });
      if (cancel || !ours) stop.store(true);
      analysed->record.engine = request.engine;
      out.record = std::move(analysed->record);
      out.features = std::move(analysed->features);
    });
  }

  if (stop.load()) {
    end_job_cancelled(ctx);
    result.go_on = false;
    return result;
  }

  for (auto& out : outcomes) {
    if (!out.record) {
      record_skipped_photo(ctx, out.skipped);
      skipped.push_back(std::move(out.skipped));
      continue;
    }
    record_photo_result(ctx, out.record->info, std::nullopt);
    records.push_back(std::move(*out.record));
    result.features.push_back(std::move(out.features));
  }
  const std::uint64_t done = reused + finished.load();
  ctx.publish([&](SharedState& s) {
    s.job.done = std::max(s.job.done, done);
    s.job.skipped = skipped;
  });
  return result;
}

void run_analysis_job(const JobContext& ctx, const StartRequest& request) {
  // The hand-over's transfers are one request: the photos other programs
  // hold leases on share one bounded wait.
  SystemFileOps ops;
  run_analysis_job_with_file_ops(ctx, request, ops);
}

void run_analysis_job_with_file_ops(const JobContext& ctx, const StartRequest& request,
                                    FileOps& ops, const std::function<void()>& at_stop_check,
                                    const std::function<void()>& at_listing_look,
                                    const std::function<void()>& at_cache_look) {
  // The expert engines load their models before anything else.
  std::optional<ExpertEngine> expert;
  if (request.engine == "expert" || request.engine == "riviro") {
    auto set_up = set_up_expert_engine(ctx, request);
    if (!set_up) {
      end_job_with_error(ctx, set_up.error());
      return;
    }
    expert = std::move(*set_up);
  }
  const std::filesystem::path folder = request.folder;

  // The listing of a folder on a slow share, and the grouping of a large
  // shoot, take minutes: they look for a cancel as they go, and a stop found
  // ends the job as a cancel does.
  const JobStopPoll poll(ctx);
  Stoppable<std::vector<PhotoEntry>> listed = list_folder_images(folder, [&] {
    const bool stopping = poll();
    if (at_listing_look) at_listing_look();
    return stopping;
  });
  if (listed.stopped()) {
    end_job_cancelled(ctx);
    return;
  }
  const std::vector<PhotoEntry> entries = std::move(listed).value();
  std::vector<InfoRecord> records;
  std::vector<PhotoEntry> to_analyse;
  std::optional<std::vector<InfoRecord>> cached;
  if (request.engine == "fast") {
    // The cache is read no larger than the listed photos can need, and a
    // cancel is looked for between its chunks and records: in the state
    // itself, as one look for each mebibyte or record costs nothing beside
    // reading it.
    auto loaded = load_info_cache(folder, entries.size(), [&] {
      const bool stopping = ctx.should_stop();
      if (at_cache_look) at_cache_look();
      return stopping;
    });
    if (loaded.stopped()) {
      end_job_cancelled(ctx);
      return;
    }
    cached = std::move(loaded).value();
  }
  if (cached && !cached->empty()) {
    CacheReuse reuse =
        reuse_cached_infos(entries, *cached, request.engine, request.prescreen_strength);
    records = std::move(reuse.reused);
    to_analyse = std::move(reuse.to_analyse);
  } else {
    to_analyse = entries;
  }
  cached.reset();
  const std::uint64_t reused = records.size();

  const bool ours = ctx.publish([&](SharedState& s) {
    s.job.done = reused;
    s.job.total = reused + to_analyse.size();
    s.job.status = "hashing";
    s.job.label = reuse_label(records.size(), to_analyse.size());
  });
  if (!ours) return;

  const StopRequested stop = [&] {
    const bool stopping = poll();
    if (at_stop_check) at_stop_check();
    return stopping;
  };

  std::vector<SkippedItem> skipped;
  // The server's budget, which the thumbnails and frames share; a job run
  // on its own follows the process's memory by itself.
  const std::shared_ptr<MemoryBudget> memory =
      ctx.memory ? ctx.memory : MemoryBudget::for_this_process();
  // A photo waiting for memory gives up at a cancel; its waits are no looks
  // of the grouping's.
  const std::function<bool()> wait_ends = [&] { return poll(); };
  if (expert) {
    // No pool runs here, but the photo being analysed and the one prepared
    // ahead hold their memory from the same budget as every other decode.
    if (!analyze_entries_one_by_one(ctx, *expert, to_analyse, reused, request, records, skipped,
                                    memory_gate(memory, DecodeUse::full_and_fitted, wait_ends),
                                    memory))
      return;
    expert.reset();  // the models are not needed for the grouping
    if (!enter_grouping(ctx)) return;
    // A failed expert grouping is no per-photo failure: the job thread
    // reports it as an internal one.
    auto clusters = cluster_expert_shots(collect_cluster_records(records), stop);
    if (!clusters) throw std::runtime_error(clusters.error());
    if (clusters->stopped()) {
      end_job_cancelled(ctx);
      return;
    }
    finish_run(ctx, request, records,
               build_grouping_from_clusters(request, records, clusters->value(), {}, skipped), ops);
    return;
  }

  AnalysisPool pool(memory);
  ParallelStageResult stage =
      analyze_entries_in_parallel(ctx, pool, to_analyse, reused, request, records, skipped);
  if (!stage.go_on) return;
  to_analyse.clear();

  if (!enter_grouping(ctx)) return;

  // Pair verification: features of the freshly analysed photos come from
  // their analysis; the cached ones and the RAW photos with a JPEG twin are
  // decoded here, each once. Only the candidates whose count the grouping
  // (this one or any later regroup) can read are verified, and only their
  // photos decoded; the session keeps what they give for a regroup.
  const std::vector<FastImageInfo> photos = collect_cluster_records(records);
  std::vector<std::optional<std::optional<OrbFeatures>>> known(records.size());
  for (std::size_t k = 0; k < stage.features.size(); ++k)
    known[reused + k] = std::move(stage.features[k]);
  stage.features.clear();
  Stoppable<PairScores> scores = Stopped{};
  {
    Stoppable<CandidatePairs> candidates = Stopped{};
    if (const auto all = find_candidate_pairs(photos, stop); !all.stopped())
      candidates = pairs_worth_verifying(photos, all.value(), stop);
    const OpenCvSerialScope serial_opencv;
    if (!candidates.stopped()) {
      scores =
          score_candidate_pairs(photos, candidates.value(), std::move(known), pool_runner(pool),
                                memory_gate(memory, DecodeUse::fitted, wait_ends), stop);
    }
  }
  Stoppable<GroupingOutcome> grouping = Stopped{};
  if (!scores.stopped()) grouping = build_grouping(request, records, scores.value(), skipped, stop);
  if (grouping.stopped()) {
    end_job_cancelled(ctx);
    return;
  }
  finish_run(ctx, request, records, std::move(grouping).value(), ops);
}

namespace {

// Between the phases: a cancel asked while the last photos were analysed
// ends the job here, before it shows the grouping.
bool enter_grouping(const JobContext& ctx) {
  bool cancel = ctx.server_stop && ctx.server_stop->load();
  const bool ours = ctx.publish([&](SharedState& s) {
    if (s.job.cancel_requested) cancel = true;
    if (cancel) return;
    s.job.status = "grouping";
    s.job.label = "正在组连拍…";
  });
  if (ours && !cancel) return true;
  end_job_cancelled(ctx);
  return false;
}

void finish_run(const JobContext& ctx, const StartRequest& request,
                const std::vector<InfoRecord>& records, GroupingOutcome grouping, FileOps& ops) {
  SessionState& session = grouping.session;

  // The last look before the hand-over: a job that was cancelled or reset,
  // or whose server is stopping, leaves the folder alone. Once the
  // transfers began, a cancel waits for them and the session that records
  // them is published.
  if (ctx.should_stop()) {
    end_job_cancelled(ctx);
    return;
  }

  if (!request.prescreen_enabled) {
    NamedPaths spoken_for = session_named_paths(session);
    for (std::size_t i = 0; i < session.groups.size(); ++i) {
      const GroupState& g = session.groups[i];
      if (!g.finished || g.applied) continue;
      // Transfers take time, and a reset may come meanwhile: once the job no
      // longer owns the state, no further group is touched. (A stopping
      // server ends the pass too; the session applies the rest when the user
      // reaches them, as it does after a group whose plan cannot be made.)
      if (!still_owned(ctx)) break;
      auto failures = apply_finished_group(session, i, spoken_for, ops);
      if (!failures) break;
      // No answer is waiting for these: the session keeps them for the next
      // one (GET /api/group), and each group names its own in the summary.
      keep_unreported_transfer_failures(session, i, *failures);
    }
  }

  std::uint64_t multi = 0;
  for (const auto& g : session.groups) {
    if (g.images.size() >= 2) ++multi;
  }
  std::vector<FastImageInfo> analysed = collect_cluster_records(records);
  // The cache holds every record (the expert engines' embeddings make it
  // hundreds of megabytes for a large shoot): it is written holding no lock,
  // so that no route waits for it. A job whose state was reset or taken
  // writes none (and publishes nothing below); a reset that comes after this
  // look finds a cache of records that are still true of the folder's files.
  if (ctx.publish([](SharedState&) {})) (void)save_session_info_cache(session, records, ops);
  ctx.publish([&](SharedState& s) {
    // Written under the lock, together with the publication: a reset cannot
    // fall between the check of ownership and the write, so a job that lost
    // the state leaves no state file behind.
    (void)save_session_state(session);
    s.grouping_progress.status = "done";
    s.grouping_progress.groups = std::move(grouping.previews);
    s.grouping_progress.all_paths = std::move(grouping.all_paths);
    s.grouping_progress.error.reset();
    s.grouping_progress.total = session.groups.size();
    s.grouping_progress.multi = multi;
    s.analysed_photos = std::move(analysed);
    s.session = std::move(session);
    s.job.status = "done";
    s.job.done = s.job.total;
    s.job.label = "完成";
    s.job.finished_at = now_seconds();
  });
}

}  // namespace

}  // namespace vorpix
