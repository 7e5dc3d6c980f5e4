#include "backend/platform/data_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vorpix {

namespace {

// A folder we may create entries in (AT_EACCESS: the rights of the user we
// run as; a read-only file system refuses root too).
bool writable_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::filesystem::path user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "vorpix";
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr && home[0] != '\0' ? home : "/";
  return base / ".local" / "share" / "vorpix";
}

std::filesystem::path writable_data_folder(const std::filesystem::path& backend_dir,
                                           std::string_view name) {
  const std::filesystem::path inside = backend_dir / name;
  struct stat st {};
  const bool usable =
      ::lstat(inside.c_str(), &st) == 0 ? writable_folder(inside) : writable_folder(backend_dir);
  return usable ? inside : user_data_folder() / name;
}

}  // namespace vorpix
