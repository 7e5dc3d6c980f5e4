// File: install_lock.h
//
// The record of which components are being installed right now: an
// installation run holds its component's lock (an open-file-description lock
// on `.<id>.lock` in the model-components folder) from its first step to its
// last. A second run of the same component, in this process or another, finds
// the lock taken and is refused; a delete does the same; pause and cancel
// learn from it that a run is live and leave its outcome to that run; the
// status asks whether it is held without taking it, and so tells a live run
// from a state file that a run left behind. The lock goes with the run, even
// when the process dies, so a crash never leaves a component "busy".
//
//   auto lock = InstallLock::try_take(root, "expert");
//   if (!lock) return internal(lock.error());
//   if (!*lock) return conflict("组件正在安装中 ...");   // another run holds it
//   ... install; the lock is released when `lock` goes
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorpix {

class InstallLock {
 public:
  /// Takes the lock of component \p id under \p root (created when missing)
  /// unless someone holds it: none then. Fails with the system's text when
  /// the lock file cannot be opened.
  static std::expected<std::optional<InstallLock>, std::string> try_take(
      const std::filesystem::path& root, std::string_view id);

  /// Whether a run holds the lock of component \p id under \p root right
  /// now, asked without taking it (and without creating anything): false
  /// when there is no lock file. Fails with the system's text.
  static std::expected<bool, std::string> held(const std::filesystem::path& root,
                                               std::string_view id);

  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vorpix
