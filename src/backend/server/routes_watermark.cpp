// Routes of the watermark export.
#include "backend/server/routes.h"

namespace vorpix {

void register_watermark_routes(RouteRegistry& /*routes*/) {}

}  // namespace vorpix
