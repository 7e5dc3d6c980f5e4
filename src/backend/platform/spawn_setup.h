#pragma once
// posix_spawn's attribute and file-action objects for one spawn: both made
// by init() and freed on every path out of the caller.
//
//   SpawnSetup s;
//   if (int rc = s.init(); rc != 0) return rc;
//   posix_spawnattr_setflags(&s.attr, ...);

#include <spawn.h>

namespace vorpix {

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions);
  }

  // 0, or the error of the object that could not be made.
  int init() {
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    attr_ok_ = true;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    actions_ok_ = true;
    return 0;
  }

 private:
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace vorpix
