/*
 * Exercises sealing and opening against real key files. Each test gets its own temporary folder
 * and points XDG_CONFIG_HOME at it, so keys are made there and not in the user's own
 * configuration. Switching the variable within a test stands for a different user, because the key
 * folder is worked out anew on each call.
 */
#include "backend/platform/user_data_protection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vorpix {
namespace {

class UserDataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorpix-udp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    use_config(dir_ / "config");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void use_config(const std::filesystem::path& p) { ::setenv("XDG_CONFIG_HOME", p.c_str(), 1); }
  std::filesystem::path dir_;
};

TEST_F(UserDataProtection, SealsAndOpensWithAPrivateMasterKey) {
  auto sealed = protect_user_data("sk-秘密-key");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("sk-"), std::string::npos) << "the secret is not in the sealed bytes";
  EXPECT_EQ(unprotect_user_data(*sealed).value(), "sk-秘密-key");
  auto again = protect_user_data("sk-秘密-key");
  EXPECT_NE(*again, *sealed) << "a fresh nonce for every sealing";

  const auto key_file = dir_ / "config/vorpix/user-data.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(unprotect_user_data(*protect_user_data("")).value().empty());
}

TEST_F(UserDataProtection, RefusesPlainAlteredAndForeignData) {
  auto sealed = protect_user_data("secret");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(is_sealed_user_data(*sealed));
  EXPECT_FALSE(is_sealed_user_data("secret"));
  EXPECT_FALSE(unprotect_user_data("secret"));
  EXPECT_FALSE(unprotect_user_data(""));
  // Starts after the magic, whose damage would fail the prefix check instead of the tag. The 42
  // bytes here are hit at 8 and 15 (nonce), 22 (ciphertext), 29 and 36 (tag).
  for (std::size_t i = 8; i < sealed->size(); i += 7) {
    std::string bad = *sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(unprotect_user_data(bad)) << "byte " << i;
  }
  EXPECT_FALSE(unprotect_user_data(sealed->substr(0, sealed->size() - 1)));

  use_config(dir_ / "elsewhere");
  EXPECT_FALSE(unprotect_user_data(*sealed)) << "no master key here, and none is made";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere/vorpix/user-data.key"));
  // Sealing creates a second key here, so the next refusal comes from the tag check and no longer
  // from a missing key.
  ASSERT_TRUE(protect_user_data("x"));
  EXPECT_FALSE(unprotect_user_data(*sealed)) << "another master key";
}

TEST_F(UserDataProtection, ABrokenMasterKeyFileIsAnError) {
  std::filesystem::create_directories(dir_ / "config/vorpix");
  // Five bytes instead of 32: sealing must report this and not put a fresh key in its place, which
  // would leave earlier sealed data without its key.
  FILE* f = std::fopen((dir_ / "config/vorpix/user-data.key").c_str(), "w");
  std::fputs("short", f);
  std::fclose(f);
  auto sealed = protect_user_data("x");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("not a key file"), std::string::npos) << sealed.error();
}

}  // namespace
}  // namespace vorpix
