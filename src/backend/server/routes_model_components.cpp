// Routes of the downloadable model components.
#include "backend/server/routes.h"

namespace vorpix {

void register_model_component_routes(RouteRegistry& /*routes*/) {}

}  // namespace vorpix
