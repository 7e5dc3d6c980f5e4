/*
 * Takes a session's winners through the frame renderer on a detached thread and keeps progress and
 * outcome in the shared job state. A start claims the job under the state's mutex, makes the
 * output folder with the lock released, then fills in the job and launches the thread. For each
 * photo the loop asks for memory, renders, writes a hidden part file and moves it to a free name.
 * The state's mutex guards the job's fields; the gate's own mutex makes naming a file and closing
 * the output exclude each other.
 */
#include "backend/watermark/export_job.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "backend/job/export_hooks.h"
#include "backend/platform/file_safety.h"
#include "backend/watermark/canvas.h"
#include "backend/watermark/frame_render.h"
#include "error/propagate.h"
#include "text/path_text.h"

namespace vorpix {
namespace {

// Where each frame is written before it gets its name: a name of ours in a
// folder of ours, so a crash leaves at most this hidden file behind.
constexpr std::string_view kPartName = ".vorpix-export.part";

// Winners from different folders can get the same name here, as a/IMG_1.jpg and b/IMG_1.jpg do;
// the numbering in write_output keeps them apart.
std::string output_name(const std::string& path) {
  const std::string name = winner_file_name(path);
  const std::string stem = split_file_name(name).stem;
  return (stem.empty() ? std::string("image") : stem) + ".jpg";
}

// No gate counts as open. The answer may be out of date once the lock is released, so write_output
// checks again while it holds the lock.
bool gate_closed(ExportOutputGate* gate) {
  if (!gate) return false;
  std::lock_guard lock(gate->mutex);
  return gate->closed;
}

// Writes the frame under the first free name of name, stem_1.jpg, ...;
// answers the path it got, or none when the gate closed first.
std::expected<std::optional<std::filesystem::path>, std::string> write_output(
    const std::filesystem::path& out_dir, const std::string& name, const std::string& jpeg,
    ExportOutputGate* gate) {
  // An early way out that saves writing the part file; the check that decides comes below, under
  // the lock.
  if (gate_closed(gate)) return std::nullopt;
  const std::filesystem::path part = out_dir / kPartName;
  // Written before the gate's lock is taken, so close_watermark_output does not have to wait for
  // the frame's bytes to reach the disk.
  VORPIX_RETURN_IF_ERROR(write_file_atomic(part, jpeg));
  // From here to the return the gate stays locked, which joins the check and the move into one
  // step: a close either waits until this file has its name or comes first and keeps it from
  // getting one.
  std::unique_lock<std::mutex> naming;
  if (gate) naming = std::unique_lock(gate->mutex);
  if (gate && gate->closed) {
    ::unlink(part.c_str());
    return std::nullopt;
  }
  auto placed = transfer_to_free_name(part, out_dir, name, TransferMode::move);
  if (!placed) {
    ::unlink(part.c_str());
    return std::unexpected(placed.error());
  }
  return *placed;
}

// Gives 15 characters such as "20240501_090307", well within the buffer.
std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, n);
}

// A folder that did not exist before: \p name, else name_1, name_2, ...
std::expected<std::filesystem::path, std::string> make_fresh_folder(
    const std::filesystem::path& parent, const std::string& name) {
  // A parent that already exists is no error here.
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // mkdir both tests and takes the name, so nothing can slip in between a check and the creation.
  // An error other than EEXIST would meet the next number too and ends the search at once.
  for (unsigned n = 0; n < 10000; ++n) {
    const std::filesystem::path candidate = parent / numbered_file_name(name, n);
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(os_error_text(EEXIST));
}

// A cancel request leaves the status alone, so a cancelled export still counts as in progress
// until its thread publishes the outcome.
bool export_in_progress(const WatermarkJobState& job) {
  return job.status == "running" || job.status == "starting";
}

}  // namespace

// A folder or write error gives up the summary and answers the error; a cancel or a closed gate
// leaves the loop and answers what was done so far, so ok and failed together may then be less
// than total.
std::expected<ExportSummary, std::string> export_watermarked(
    const std::filesystem::path& logo_root, const std::vector<std::string>& winners,
    const std::filesystem::path& out_dir, const WatermarkConfig& config,
    const ExportProgress& progress, const ExportCancelled& cancelled, ExportOutputGate* gate,
    MemoryBudget* budget) {
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) return std::unexpected("create output dir failed: " + os_error_text(ec.value()));
  const CanvasReuseScope reuse;  // one canvas's memory for the whole run
  ExportSummary summary;
  summary.total = winners.size();
  std::uint64_t done = 0;
  const DecodeControl control{.cancelled = cancelled, .deadline = {}};
  for (const std::string& winner : winners) {
    if (cancelled()) break;
    // Takes the same "false, 0" as the render below, so that the claim is worked out for the frame
    // that is really made.
    auto held = admit_frame(budget, winner, false, 0, control);
    // A cancel during the wait for room is no fault of the photo: it is neither listed nor
    // reported.
    if (!held && held.error().why == AdmissionRefusal::cancelled) break;
    if (!held) {
      summary.failed.emplace_back(winner_file_name(winner), std::move(held.error().text));
      progress(++done, summary.total, winner_file_name(winner));
      continue;
    }
    auto jpeg = render_watermark_jpeg(logo_root, winner, config.template_id, false, 0, control);
    // Given back before the write, so a slow disk does not keep other decodes waiting for room.
    held->release();
    if (!jpeg) {
      summary.failed.emplace_back(winner_file_name(winner), jpeg.error());
    } else {
      // A write error returns from the whole function, before the progress call for this photo.
      VORPIX_ASSIGN_OR_RETURN(const auto placed,
                              write_output(out_dir, output_name(winner), *jpeg, gate),
                              "write output failed: " + _);
      if (!placed) break;
      ++summary.ok;
    }
    // Counts failures as well: three winners with one broken end at 3 of 3 with ok at 2.
    progress(++done, summary.total, winner_file_name(winner));
  }
  return summary;
}

void run_watermark_export(SharedStateHandle shared, std::filesystem::path logo_root,
                          std::vector<std::string> winners, std::filesystem::path out_dir,
                          WatermarkConfig config, WallClock clock,
                          std::shared_ptr<ExportOutputGate> gate,
                          std::shared_ptr<MemoryBudget> budget) {
  std::expected<ExportSummary, std::string> outcome;
  // An exception that left the thread's function would end the whole process through
  // std::terminate; here it becomes the job's error.
  try {
    outcome =
        export_watermarked(logo_root, winners, out_dir, config, make_export_progress_hook(shared),
                           make_export_cancel_hook(shared), gate.get(), budget.get());
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("export failed: ") + e.what());
  } catch (...) {
    outcome = std::unexpected(std::string("export failed"));
  }
  // Results and status change under one lock, so a status request cannot see "done" beside counts
  // from before the end.
  std::lock_guard lock(shared->mutex);
  WatermarkJobState& job = shared->watermark;
  job.finished_at = clock();
  if (!outcome) {
    job.status = "error";
    job.error = outcome.error();
    return;
  }
  job.ok = outcome->ok;
  job.failed = std::move(outcome->failed);
  // The flag decides, not the number of files: a cancel that arrives during the last photo still
  // gives "cancelled".
  job.status = job.cancel_requested ? "cancelled" : "done";
}

std::expected<ExportStarted, Error> start_watermark_export(const SharedStateHandle& shared,
                                                           const std::filesystem::path& logo_root,
                                                           const WatermarkConfig& config,
                                                           WallClock clock,
                                                           std::shared_ptr<MemoryBudget> budget) {
  std::vector<std::string> winners;
  std::filesystem::path folder;
  {
    // The winners and the folder are copied out under the lock, so later changes to the session do
    // not reach the running export.
    std::lock_guard lock(shared->mutex);
    // "starting" counts as taken too: two starts would otherwise both pass
    // this check while the first one makes its folder.
    if (export_in_progress(shared->watermark)) {
      return fail(ErrorKind::conflict, "已有水印任务正在运行");
    }
    if (shared->session) {
      winners = collect_winner_photos(*shared->session);
      folder = shared->session->folder;
    }
    if (winners.empty()) return fail(ErrorKind::bad_input, "没有 winner 照片可导出");
    // Claims the job. From here on a failing exit must set another status, or later starts would
    // be refused as conflicts.
    shared->watermark.status = "starting";
  }

  auto out_dir = make_fresh_folder(folder / "winners", "watermarked_" + local_time_stamp());
  if (!out_dir) {
    std::lock_guard lock(shared->mutex);
    shared->watermark.status = "idle";
    return fail(ErrorKind::internal, "创建输出目录失败: " + out_dir.error());
  }

  // Takes the count now, since the list is moved into the thread below.
  const ExportStarted started{path_text(*out_dir), winners.size()};
  std::promise<void> finished;
  auto gate = std::make_shared<ExportOutputGate>();
  {
    // Clears what an earlier run left. The future and the gate must be in place before the thread
    // starts, so that a stop can wait for this run and close its output.
    std::lock_guard lock(shared->mutex);
    WatermarkJobState& job = shared->watermark;
    job.status = "running";
    job.current.clear();
    job.failed.clear();
    job.out_dir = started.out_dir;
    job.error.reset();
    job.done = 0;
    job.total = started.total;
    job.ok = 0;
    job.started_at = clock();
    job.finished_at = 0;
    job.cancel_requested = false;
    job.thread_finished = finished.get_future().share();
    job.output_gate = gate;
  }
  try {
    // The thread owns its list and shares the state, gate and budget, so they live as long as it
    // runs. The lambda is mutable because it moves its captures on and fulfils the promise.
    std::thread([shared, logo_root, winners = std::move(winners), dir = *out_dir, config, clock,
                 gate, budget = std::move(budget), finished = std::move(finished)]() mutable {
      run_watermark_export(shared, std::move(logo_root), std::move(winners), std::move(dir),
                           std::move(config), clock, std::move(gate), std::move(budget));
      // Comes after the outcome is published, so whoever waited for the future finds the final
      // status.
      finished.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    // The promise is destroyed with the lambda, which makes the future ready, so a waiter is not
    // left hanging.
    const std::string message = std::string("无法启动水印线程: ") + e.what();
    std::lock_guard lock(shared->mutex);
    shared->watermark.status = "error";
    shared->watermark.error = message;
    shared->watermark.finished_at = clock();
    return fail(ErrorKind::internal, message);
  }
  return started;
}

// True means that the request was noted, not that the export has ended.
bool request_watermark_cancel(SharedState& state) {
  std::lock_guard lock(state.mutex);
  if (state.watermark.status != "running") return false;
  state.watermark.cancel_requested = true;
  return true;
}

// Hands out the future instead of waiting here, because the export's thread needs this mutex to
// publish its outcome.
std::shared_future<void> request_watermark_stop(SharedState& state) {
  std::lock_guard lock(state.mutex);
  if (export_in_progress(state.watermark)) state.watermark.cancel_requested = true;
  return state.watermark.thread_finished;
}

// Copies the gate out and releases the state first: the gate may be held for the length of a file
// move, and status requests should not wait for that.
void close_watermark_output(SharedState& state) {
  std::shared_ptr<ExportOutputGate> gate;
  {
    std::lock_guard lock(state.mutex);
    gate = state.watermark.output_gate;
  }
  if (!gate) return;
  std::lock_guard lock(gate->mutex);
  gate->closed = true;
}

// A finished_at of 0 means not ended, so the time runs on with now: started at 100 and read at
// 130.5 gives 30.5, and once ended at 112 it stays 12.
nlohmann::json watermark_status_view(const WatermarkJobState& job, double now) {
  const double end = job.finished_at > 0 ? job.finished_at : now;
  const double elapsed = job.started_at > 0 ? std::max(end - job.started_at, 0.0) : 0.0;
  auto pairs = [](auto begin, auto end_it) {
    // Starts as an array so that an empty range gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (auto it = begin; it != end_it; ++it) {
      list.push_back(nlohmann::json::array({it->first, it->second}));
    }
    return list;
  };
  // Stops at the list's end: with three failures the sample is three, where begin() + 5 would run
  // past it.
  const std::size_t sample = std::min<std::size_t>(job.failed.size(), 5);
  return {
      {"current", job.current},
      {"done", job.done},
      {"elapsed", elapsed},
      {"error", job.error ? nlohmann::json(*job.error) : nlohmann::json(nullptr)},
      {"failed", pairs(job.failed.begin(), job.failed.end())},
      {"failed_count", job.failed.size()},
      {"failed_sample", pairs(job.failed.begin(), job.failed.begin() + sample)},
      {"ok", job.ok},
      {"out_dir", job.out_dir ? nlohmann::json(*job.out_dir) : nlohmann::json(nullptr)},
      {"status", job.status},
      {"total", job.total},
  };
}

}  // namespace vorpix
