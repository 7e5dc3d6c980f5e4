#pragma once
// Handing work from any thread to the thread that runs a GLib main context,
// such as the window's UI thread.
//
//   run_on_context(nullptr, [] { gtk_widget_show(window); });  // default context

#include <glib.h>

#include <functional>

namespace vorpix {

/// Runs \p fn once on the thread of \p context (nullptr: the default
/// context); at once when the calling thread already owns it. The closure
/// is freed after it ran, or with the context if it never runs.
void run_on_context(GMainContext* context, std::function<void()> fn);

}  // namespace vorpix
