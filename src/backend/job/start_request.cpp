/*
 * Fills a StartRequest field by field through one JsonRecord, which is given the key names first
 * and yields the final result or error through finish.
 */
#include "backend/job/start_request.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace vorpix {

std::expected<StartRequest, std::string> read_start_request(const JsonValue& value) {
  // These names also set the positions when the body is an array, so reordering them changes what
  // such a body means.
  JsonRecord rec(value, "StartRequest",
                 {"folder", "dry_run", "mode", "engine", "prescreen_enabled", "prescreen_strength",
                  "llm_model", "threshold_near", "threshold_far", "near_seconds"},
                 1);
  StartRequest r;
  r.folder = rec.required("folder", read_json_string);
  r.dry_run = rec.defaulted("dry_run", read_json_bool, false);
  r.mode = rec.defaulted("mode", read_json_string, std::string("copy"));
  r.engine = rec.defaulted("engine", read_json_string, std::string("fast"));
  r.prescreen_enabled = rec.defaulted("prescreen_enabled", read_json_bool, true);
  r.prescreen_strength =
      rec.defaulted("prescreen_strength", read_json_string, std::string("standard"));
  r.llm_model = rec.nullable("llm_model", read_json_string);
  // Only the number's type and 32-bit range matter here: -5 is accepted, and mode or engine may be
  // any string.
  r.threshold_near = rec.defaulted("threshold_near", read_json_i32, 10);
  r.threshold_far = rec.defaulted("threshold_far", read_json_i32, 6);
  r.near_seconds = rec.defaulted("near_seconds", read_json_i32, 300);
  return rec.finish(std::move(r));
}

}  // namespace vorpix
