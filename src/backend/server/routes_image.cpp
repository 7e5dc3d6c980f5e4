// Routes of the photo decoding subsystem: thumbnails and original files.
#include "backend/server/routes.h"

namespace vorpix {

void register_image_routes(RouteRegistry& /*routes*/) {}

}  // namespace vorpix
