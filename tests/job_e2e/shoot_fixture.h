#pragma once
// The generated photo shoot of the job tests (see make_shoot.sh) and a way
// to run the job body on it without a server.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backend/job/job_runner.h"
#include "backend/state/job_state.h"
#include "backend/state/shared_state.h"

namespace vorpix::testing {

/// The frames of each burst, the blurred frames, the distinct shots, the RAW
/// photos (with their JPEG twins) and the undecodable file, by file name.
struct ShootLayout {
  std::vector<std::vector<std::string>> bursts;
  std::set<std::string> blurred;
  std::vector<std::string> singles;
  std::vector<std::string> raw_photos;
  std::vector<std::string> raw_twins;
  std::string broken;
  /// Every photo the listing yields (RAW photos stand for their twins).
  std::size_t photo_count() const;
};
const ShootLayout& shoot_layout();

/// A fresh copy of the shoot (made once per test program) in a temporary
/// folder, modification times kept; removed with the object.
class ShootCopy {
 public:
  ShootCopy();
  ~ShootCopy();
  ShootCopy(const ShootCopy&) = delete;
  ShootCopy& operator=(const ShootCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// A shared state whose job is "scanning" under generation 1, and the
/// context a job body would get for it.
struct DirectJob {
  SharedStateHandle shared = make_shared_state();
  JobContext ctx;
  DirectJob();
  /// Runs the body on this thread, as the job thread would.
  void run(const StartRequest& request);
};

/// The start of the fast engine on the shoot, in copy mode with the pre-screen on.
StartRequest request_for(const ShootCopy& shoot);

/// The file name of a path text.
std::string name_of(const std::string& path);

}  // namespace vorpix::testing
