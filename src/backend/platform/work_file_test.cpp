#include "backend/platform/work_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

constexpr std::uint64_t kChunk = kWorkFileChunkBytes;

TEST(ReadWorkFile, ReadsUpToItsLimitAndRefusesWhatIsNotAWholeFileWithin) {
  TempDir dir;
  write_bytes(dir / "seven", "[1,2,3]");
  write_bytes(dir / "empty", "");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::optional<WorkFileFault> fault;  // none: read whole
  };
  const Case cases[] = {
      {"seven", 7, std::nullopt},
      {"seven", 6, WorkFileFault::too_large},
      {"seven", 0, WorkFileFault::too_large},
      {"empty", 0, std::nullopt},
      {"missing", 100, WorkFileFault::unreadable},
      {"folder", 100, WorkFileFault::unreadable},
      {"pipe", 100, WorkFileFault::unreadable},  // at once, with no writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " within " << c.limit);
    auto got = read_work_file(dir / c.name, {c.limit});
    if (!c.fault) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->size(), fs::file_size(dir / c.name));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, *c.fault) << got.error().text;
    EXPECT_EQ(got.error().bytes_read, 0u);
  }
  EXPECT_EQ(read_work_file(dir / "seven", {7}).value(), "[1,2,3]");
  const auto over = read_work_file(dir / "seven", {6});
  EXPECT_EQ(over.error().text, (dir / "seven").string() + " holds 7 bytes, more than 6");
}

// A sparse file claims a size it never stored; its holes read as NUL bytes,
// which none of our text files holds. Refused whatever the limit, before
// anything (or, where the file system cannot tell holes, one chunk) is read;
// a log is read as it stands.
TEST(ReadWorkFile, RefusesSparseFilesAndNulBytesButInLogs) {
  TempDir dir;
  const fs::path huge = dir / "huge.json";
  write_bytes(huge, "[]");
  ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{100} << 30), 0);  // 100 GiB, nothing stored

  const fs::path gap = dir / "gap.json";
  {
    const int fd = ::open(gap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "[", 1), 1);
    ASSERT_EQ(::pwrite(fd, "]", 1, 3 * kChunk), 1);
    ::close(fd);
  }

  // Written out, every byte stored: a NUL in the third chunk.
  const fs::path nul = dir / "nul.json";
  std::string dense(3 * kChunk, ' ');
  dense[2 * kChunk + 10] = '\0';
  write_bytes(nul, dense);

  // Where the file system tells holes (ext4, tmpfs, btrfs, xfs), nothing is read.
  bool tells_holes = false;
  {
    const int fd = ::open(gap.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    tells_holes = ::lseek(fd, 0, SEEK_HOLE) < static_cast<off_t>(fs::file_size(gap));
    ::close(fd);
  }
  const std::uint64_t no_limit = std::uint64_t{1} << 40;
  for (const fs::path& file : {huge, gap}) {
    SCOPED_TRACE(file.filename().string());
    const auto got = read_work_file(file, {no_limit});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, WorkFileFault::sparse) << got.error().text;
    EXPECT_LE(got.error().bytes_read, tells_holes ? 0 : kChunk);
  }
  const auto got = read_work_file(nul, {no_limit});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, WorkFileFault::sparse);
  EXPECT_EQ(got.error().bytes_read, 3 * kChunk) << "the read ends at the chunk holding the NUL";
  EXPECT_EQ(got.error().text, nul.string() + " holds a NUL byte");

  // A log is served as it stands, holes and all.
  const auto log = read_work_file(gap, {.max_bytes = no_limit, .refuse_holes = false});
  ASSERT_TRUE(log) << log.error().text;
  EXPECT_EQ(log->size(), 3 * kChunk + 1);
  EXPECT_EQ(log->back(), ']');
}

// The stop is asked between chunks: once it answers true, nothing more is
// read, so a file of any size within its limit is given up within a chunk.
TEST(ReadWorkFile, AStopEndsTheReadBeforeTheNextChunk) {
  TempDir dir;
  const fs::path file = dir / "big.json";
  write_bytes(file, std::string(8 * kChunk + 5, ' '));
  for (const std::size_t at : {1u, 3u}) {
    SCOPED_TRACE(at);
    std::size_t asked = 0;
    const auto got = read_work_file(file, {16 * kChunk}, [&] { return ++asked >= at; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, WorkFileFault::stopped);
    EXPECT_EQ(asked, at) << "nothing asked, and nothing read, after the stop";
    EXPECT_EQ(got.error().bytes_read, at * kChunk);
  }
  std::size_t asked = 0;
  const auto whole = read_work_file(file, {16 * kChunk}, [&] { return ++asked > 100; });
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->size(), 8 * kChunk + 5);
  EXPECT_GE(asked, 8u) << "asked between every two chunks";
}

// The size is checked when the file is opened and again as it is read: a
// file that another program makes longer meanwhile is refused at its limit.
TEST(ReadWorkFile, AFileThatGrowsPastItsLimitWhileReadIsRefused) {
  TempDir dir;
  const fs::path file = dir / "growing.json";
  write_bytes(file, std::string(2 * kChunk, ' '));
  const std::uint64_t limit = 3 * kChunk;
  bool grown = false;
  const auto got = read_work_file(file, {limit}, [&] {
    if (!grown) {
      grown = true;
      write_bytes(file, std::string(4 * kChunk, ' '));  // the same file, rewritten longer
    }
    return false;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, WorkFileFault::too_large) << got.error().text;
  EXPECT_EQ(got.error().bytes_read, limit + 1) << "never more than one byte past the limit";
}

}  // namespace
}  // namespace vorpix
