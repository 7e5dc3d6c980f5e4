#pragma once
// The grids, AV1 images, crafted and legal HEIF files of
// tests/fixtures/make_heif_files.py, made once for a test suite that
// derives from HeifFilesTest and reached by file(name).
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "support/imaging_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vorpix::imaging_fixtures {

class HeifFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const char* python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    made_ = run_program({python, fixture_script("make_heif_files.py").string(), dir_->str()}) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << "make_heif_files.py needs python3, ImageMagick and heif-enc";
  }
  static std::filesystem::path file(std::string_view name) { return *dir_ / name; }

 private:
  static inline TempDir* dir_ = nullptr;
  static inline bool made_ = false;
};

}  // namespace vorpix::imaging_fixtures
