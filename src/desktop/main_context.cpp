/*
 * GLib callbacks take a plain pointer, so the closure moves to the heap and a destroy function
 * deletes it when GLib is done with it.
 */
#include "desktop/main_context.h"

#include <utility>

namespace vorpix {

void run_on_context(GMainContext* context, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vorpix
