#include "shoot_fixture.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "backend/job/analysis_run.h"
#include "support/imaging_fixtures.h"

namespace vorpix::testing {
namespace {

namespace fs = std::filesystem;

fs::path fresh_temp_dir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

fs::path fresh_temp_dir_in(const fs::path& parent) {
  std::string tmpl = (parent / "making-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The master copy. Under CTest every test is a process of its own, so the
// shoot is kept in the build folder, under the script's content hash, and
// made only when missing; it is made aside and renamed into place, so that
// test processes running side by side never see half a shoot. Without a
// build folder it lives in a temporary folder for the program's lifetime.
struct MasterShoot {
  fs::path dir;
  bool owned = false;
  MasterShoot() {
    std::ifstream script(VORPIX_SHOOT_SCRIPT, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(script)),
                           std::istreambuf_iterator<char>());
    const std::string data_dir = VORPIX_TEST_DATA_DIR;
    if (!data_dir.empty()) {
      dir = fs::path(data_dir) / ("job-shoot-" + std::to_string(std::hash<std::string>{}(text)));
      if (fs::is_directory(dir)) return;
      fs::create_directories(dir.parent_path());
    }
    // Made beside its final place, so that the rename stays on one file system.
    const fs::path made =
        dir.empty() ? fresh_temp_dir("vorpix-shoot") : fresh_temp_dir_in(dir.parent_path());
    if (imaging_fixtures::run_program({"bash", VORPIX_SHOOT_SCRIPT, made.string()}) != 0) {
      throw std::runtime_error("make_shoot.sh failed");
    }
    if (dir.empty()) {
      dir = made;
      owned = true;
      return;
    }
    std::error_code ec;
    fs::rename(made, dir, ec);
    if (ec) {
      // Another test process put its shoot in place first.
      fs::remove_all(made, ec);
    }
  }
  ~MasterShoot() {
    if (!owned) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& master_dir() {
  static MasterShoot master;
  return master.dir;
}

}  // namespace

std::size_t ShootLayout::photo_count() const {
  std::size_t n = singles.size() + raw_photos.size() + 1;  // + the broken file
  for (const auto& b : bursts) n += b.size();
  return n;
}

const ShootLayout& shoot_layout() {
  static const ShootLayout layout = [] {
    ShootLayout l;
    l.bursts = {{"IMG_0101.jpg", "IMG_0102.jpg", "IMG_0103.jpg", "IMG_0104.jpg", "IMG_0105.jpg",
                 "IMG_0106.jpg"},
                {"IMG_0201.jpg", "IMG_0202.jpg", "IMG_0203.jpg", "IMG_0204.jpg", "IMG_0205.jpg"},
                {"DSC_0301.jpg", "DSC_0302.jpg", "DSC_0303.jpg", "DSC_0304.jpg"}};
    l.blurred = {"IMG_0106.jpg", "IMG_0201.jpg"};
    l.singles = {"P0_0500.jpg", "P1_0520.jpg", "P2_0540.jpg", "P3_0560.jpg",
                 "P4_0580.jpg", "P5_0600.jpg", "P6_0620.jpg", "P7_0640.jpg"};
    l.raw_photos = {"CAM_0700.CR2", "CAM_0750.CR2"};
    l.raw_twins = {"CAM_0700.JPG", "CAM_0750.JPG"};
    l.broken = "broken.jpg";
    return l;
  }();
  return layout;
}

ShootCopy::ShootCopy() {
  path_ = fresh_temp_dir("vorpix-shoot-copy");
  for (const auto& entry : fs::directory_iterator(master_dir())) {
    const fs::path to = path_ / entry.path().filename();
    fs::copy_file(entry.path(), to);
    fs::last_write_time(to, fs::last_write_time(entry.path()));
  }
}

ShootCopy::~ShootCopy() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

DirectJob::DirectJob() {
  std::lock_guard lock(shared->mutex);
  shared->job.generation = 1;
  shared->job.status = "scanning";
  ctx.shared = shared;
  ctx.generation = 1;
}

void DirectJob::run(const StartRequest& request) {
  run_analysis_job(ctx, request);
}

StartRequest request_for(const ShootCopy& shoot) {
  StartRequest r;
  r.folder = shoot.path().string();
  r.mode = "copy";
  r.engine = "fast";
  r.prescreen_enabled = true;
  return r;
}

std::string name_of(const std::string& path) {
  return fs::path(path).filename().string();
}

}  // namespace vorpix::testing
