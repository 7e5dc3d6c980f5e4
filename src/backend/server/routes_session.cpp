// Routes of the culling session.
#include "backend/server/routes.h"

namespace vorpix {

void register_session_routes(RouteRegistry& /*routes*/) {}

}  // namespace vorpix
