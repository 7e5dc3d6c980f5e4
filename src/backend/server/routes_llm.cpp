// Routes of the AI-provider settings and review.
#include "backend/server/routes.h"

namespace vorpix {

void register_llm_routes(RouteRegistry& /*routes*/) {}

}  // namespace vorpix
