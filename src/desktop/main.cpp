/*
 * Runs the desktop app and returns its result as exit code.
 */
#include "desktop/shell_window.h"

int main() {
  return vorpix::run_desktop_app();
}
