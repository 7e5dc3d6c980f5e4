// Routes of the analysis job and the folder helpers.
#include "backend/server/routes.h"

namespace vorpix {

void register_job_routes(RouteRegistry& /*routes*/) {}

}  // namespace vorpix
