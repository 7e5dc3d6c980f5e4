#pragma once
// Reading the body of a start request.

#include <expected>
#include <string>

#include "backend/state/job_state.h"
#include "json/json_read.h"

namespace vorpix {

/// Reads a StartRequest from a JSON object (unknown keys ignored) or from an
/// array of the values in declared order. `folder` is required; null is
/// refused for every field but `llm_model`; the three grouping settings must
/// be whole numbers within 32-bit signed range.
std::expected<StartRequest, std::string> read_start_request(const JsonValue& value);

}  // namespace vorpix
