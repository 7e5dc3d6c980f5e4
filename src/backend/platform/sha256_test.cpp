#include "backend/platform/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileInPiecesMatchesTheWholeBytes) {
  testing::TempDir dir;
  // Longer than one 1 MiB read and not a multiple of it.
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  testing::write_bytes(dir / "model.onnx", bytes);
  auto digest = sha256_file_hex(dir / "model.onnx");
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->sha256, sha256_hex(bytes));
  EXPECT_EQ(digest->size, bytes.size());

  testing::write_bytes(dir / "empty", "");
  EXPECT_EQ(sha256_file_hex(dir / "empty")->sha256, sha256_hex(""));
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A pipe in a model file's place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.onnx").c_str(), 0600), 0);
  auto pipe = testing::within_wait(dir.path(), [&] { return sha256_file_hex(dir / "pipe.onnx"); });
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), (dir / "pipe.onnx").string() + " is not a regular file");
}

}  // namespace
}  // namespace vorpix
