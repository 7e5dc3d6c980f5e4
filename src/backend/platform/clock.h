#pragma once
// The wall clock as the program records it: job start and end times, the
// elapsed time of a running job.

namespace vorpix {

/// Seconds since 1970-01-01 00:00:00 UTC with their fraction (whole seconds
/// plus nanoseconds / 1e9); 0.0 when the clock reads a time before 1970.
double now_seconds();

}  // namespace vorpix
