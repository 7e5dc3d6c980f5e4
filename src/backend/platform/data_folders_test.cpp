/*
 * Checks which folder the backend picks for its data, using real directories inside a temporary
 * folder. The fixture points XDG_DATA_HOME into that folder, so the expected fallback paths are
 * known, and restores the variable afterwards.
 */
#include "backend/platform/data_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::TempDir;
using testing::write_bytes;

class DataFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", dir_.str("data").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  TempDir dir_;
  // Empty when the variable was not set before the test; TearDown then unsets it instead of
  // leaving an empty value.
  std::optional<std::string> saved_;
};

TEST_F(DataFolders, BackendFolderWhenWritableElseUserFolder) {
  // With model_components still missing, the rights of app decide; once it exists, its own rights
  // do.
  std::filesystem::create_directories(dir_ / "app/static");
  EXPECT_EQ(writable_data_folder(dir_ / "app", "model_components"), dir_ / "app/model_components");
  std::filesystem::create_directories(dir_ / "app/model_components");
  EXPECT_EQ(writable_data_folder(dir_ / "app", "model_components"), dir_ / "app/model_components");

  // A backend folder that cannot hold the folder: missing, or the name taken by a file.
  EXPECT_EQ(writable_data_folder(dir_ / "missing", "model_components"),
            dir_ / "data/vorpix/model_components");
  // The name exists, so the file itself is tested and fails as a non-folder, although app is
  // writable.
  write_bytes(dir_ / "app/llm_provider", "a file");
  EXPECT_EQ(writable_data_folder(dir_ / "app", "llm_provider"), dir_ / "data/vorpix/llm_provider");

  if (::geteuid() != 0) {  // root writes into read-only folders anyway
    std::filesystem::create_directories(dir_ / "ro");
    std::filesystem::permissions(
        dir_ / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(writable_data_folder(dir_ / "ro", "model_components"),
              dir_ / "data/vorpix/model_components");
  }
}

TEST_F(DataFolders, UserFolderFollowsXdgThenHome) {
  EXPECT_EQ(user_data_folder(), dir_ / "data/vorpix");
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  // HOME is taken from the environment as it is, so the test fails where it is unset.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(user_data_folder(), std::filesystem::path(home) / ".local/share/vorpix");
}

}  // namespace
}  // namespace vorpix
