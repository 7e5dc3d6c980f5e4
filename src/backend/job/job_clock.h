#pragma once
// The wall clock as the job records it.

namespace vorpix {

/// Seconds since 1970-01-01 UTC with fraction; 0 when the clock reads earlier.
double job_clock_seconds();

}  // namespace vorpix
