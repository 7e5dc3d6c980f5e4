#pragma once
// A culling session described as a small JSON layout, for the browser tests
// of the pages: the session an analysis job would hand over, and the
// analysis cache it would leave in the folder.
//
//   {"folder": "/abs/photos", "mode": "copy",
//    "groups": [["a.jpg", "b.jpg", "c.jpg"], ["d.jpg"]],      // relative to folder
//    "rejected": {"c.jpg": "画面模糊"},                          // pre-screen rejects
//    "prescreen_enabled": true,                                 // default: any rejects
//    "meta": {"a.jpg": {"quality_score": 71.5}},                // per-photo display data
//    "companions": {"r.nef": ["r.jpg"]},                        // same-stem files
//    "records": {"a.jpg": {"width": 6000, "height": 4000}},     // the cache's EXIF size
//    "skipped": [{"path": "/abs/photos/x.jpg", "reason": "..."}]}

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/job/info_record.h"
#include "backend/session/session_state.h"

namespace vorpix::pages_test {

/// The session an analysis job would hand over for the groups of \p layout:
/// pre-screen rejects marked in their groups and taken out of the comparison.
SessionState session_from_layout(const nlohmann::json& layout);

/// The analysis records of the layout's `records`, as the cache file holds them.
std::vector<InfoRecord> records_from_layout(const nlohmann::json& layout);

}  // namespace vorpix::pages_test
