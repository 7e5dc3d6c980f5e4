#pragma once
// What every request handler receives: a cheap copy per call. Paths and the
// token are copied; the shared state, the folder picker, the job registry,
// the memory budget and the image request slots are shared.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/imaging/memory_budget.h"
#include "backend/job/job_registry.h"
#include "backend/job/job_runner.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/server/request_slots.h"
#include "backend/state/folder_picker.h"
#include "backend/state/shared_state.h"

namespace vorpix {

struct ApiState {
  /// The folder that holds the web pages' `static` folder and the stored data.
  std::filesystem::path backend_dir;
  /// backend_dir / model_components.
  std::filesystem::path model_components_dir;
  /// The AI-provider settings files in backend_dir / llm_provider (the
  /// user's data folder when backend_dir is not writable).
  ProviderPaths provider_paths;
  /// The access token of this server start.
  std::optional<std::string> token;
  /// The one live state of this server.
  SharedStateHandle shared;
  /// The native folder dialog; null when none is available.
  FolderPicker folder_picker;
  /// The analysis jobs this server has started and not yet seen end.
  std::shared_ptr<JobRegistry> jobs;
  /// What every analysis job of this server runs.
  JobBody job_body;
  /// Set once the server has begun to stop: a long request gives up then,
  /// since the stop waits for it. Never null.
  std::shared_ptr<const std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  /// The memory every decode of this server (its jobs', its exports', its
  /// image routes') is admitted into.
  std::shared_ptr<MemoryBudget> memory;
  /// The image requests (thumbnails, originals, frame previews) in progress.
  std::shared_ptr<RequestSlots> image_requests;
};

}  // namespace vorpix
