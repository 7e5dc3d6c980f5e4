// Capture-time texts to seconds since 1970-01-01T00:00:00 UTC.
//
// Two forms are read: RFC 3339 with an offset ("2024-05-01T12:00:00+02:00",
// "2024-05-01 10:00:00.25Z"), and the same date-time without an offset
// ("2024-05-01T12:00:00", optional fraction), which is taken as UTC. EXIF's
// own "2024:05:01 12:00:00" is neither and is not read.
//
//   parse_capture_datetime("2024-05-01T12:00:00+02:00")  // 1714557600.0
//
// The fraction is truncated to whole microseconds.
#pragma once

#include <optional>
#include <string_view>

namespace vorpix {

/// Seconds since the epoch (negative before 1970), or nullopt when the text
/// is in neither form or names no real date and time.
std::optional<double> parse_capture_datetime(std::string_view text);

}  // namespace vorpix
