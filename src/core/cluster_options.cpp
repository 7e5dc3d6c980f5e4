/*
 * Hands out grouping parameters with their in-class default values.
 */
#include "core/cluster_options.h"

namespace vorpix {

ClusterOptions default_cluster_options() {
  return ClusterOptions{};
}

}  // namespace vorpix
