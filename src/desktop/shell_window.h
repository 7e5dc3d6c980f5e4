// The application window: a GTK window with one web view that shows the
// embedded shell page, answers its commands and stops the backend when the
// window is asked to close.
#pragma once

namespace vorpix {

/// Builds the window, starts the backend and runs until the window has
/// closed. Answers the process's exit status; when the window system cannot
/// be reached, it writes "failed to run vorpix desktop" and the reason to
/// standard error and answers 1.
int run_desktop_app();

}  // namespace vorpix
