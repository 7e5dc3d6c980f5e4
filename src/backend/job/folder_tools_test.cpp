/*
 * Runs the folder description and the job log functions against real files in temporary
 * directories, so links, pipes, sparse files and modification times behave as the file system
 * makes them. A test lays out files, calls one function and compares the result, often as the
 * whole JSON text or the exact error text, because pages receive these as they stand. The log
 * tests share a fixture that supplies a fresh photo folder and the path of its log folder. Listing
 * and reading follow different name rules, and the last test holds them against each other.
 */
#include "backend/job/folder_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/job_fixtures.h"
#include "support/pipe_guard.h"

namespace vorpix {
namespace {

using testing::JobTempDir;
using testing::set_mtime;
using testing::write_bytes;

TEST(FolderTools, SizeText) {
  // The unit is chosen from the byte count before rounding, so 1048575 stays in KB and rounds up
  // to "1024 KB". 1536 is 1.5 KB and 2560 is 2.5 KB; both become "2 KB" because ties go to the
  // even number.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},     {1023, "1023 B"},     {1024, "1 KB"},      {1536, "2 KB"},
      {2560, "2 KB"}, {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(FolderTools, PeekDescribesAFolder) {
  JobTempDir dir;
  // The JSON library keeps object keys sorted, so the dumped text has a fixed order and can be
  // compared whole.
  EXPECT_EQ(peek_folder((dir / "missing").string()).dump(),
            R"({"count":0,"error":"目录不存在","ok":false})");
  // This one-byte file stays in the folder and is counted as a photo in the later checks.
  write_bytes(dir / "file.jpg", "x");
  EXPECT_EQ(peek_folder((dir / "file.jpg").string()).at("ok"), false);
  EXPECT_EQ(peek_folder("").at("ok"), false);

  JobTempDir empty;
  EXPECT_EQ(peek_folder(empty.path().string()).dump(),
            R"({"active_period":"","count":0,"earliest":"","latest":"","ok":true,"samples":[],)"
            R"("size_text":"0 B","sorted":{"losers":0,"winners":0},"span_days":1})");

  // Photo sizes count, companions do not.
  write_bytes(dir / "a.jpg", std::string(1000, 'a'));
  // The RAW file and b.jpg form one entry that goes by the RAW path. The 5000 bytes of the JPEG
  // would raise the total to 6048 and the text to "6 KB" if they were counted.
  write_bytes(dir / "b.CR2", std::string(47, 'b'));
  write_bytes(dir / "b.jpg", std::string(5000, 'c'));
  // An empty picture file still counts as a photo; it just adds nothing to the total.
  write_bytes(dir / "d.png", "");
  const nlohmann::json j = peek_folder(dir.path().string());
  EXPECT_EQ(j.at("count"), 4);
  // Four photos are found but only the first three are sampled, so file.jpg, last by name, is left
  // out.
  EXPECT_EQ(j.at("samples"), (nlohmann::json{(dir / "a.jpg").string(), (dir / "b.CR2").string(),
                                             (dir / "d.png").string()}));
  EXPECT_EQ(j.at("size_text"), "1 KB");  // 1 + 1000 + 47 bytes
}

// An earlier session's results: the photos lying in winners and losers
// themselves, each RAW+JPEG pair once; the framed exports a winners folder
// holds in its sub-folders are no sorted photos, and neither is a winners
// folder that holds nothing else (a dry run's export).
TEST(FolderTools, PeekCountsSortedPhotosOnly) {
  // The top folder's own count must stay at 1: left.jpg counts, and nothing under winners or
  // losers may leak into it. w2.CR3 and w2.JPG are one pair despite the upper-case extension,
  // which makes two winners rather than three.
  JobTempDir dir;
  write_bytes(dir / "left.jpg", "x");
  write_bytes(dir / "winners" / "w1.jpg", "x");
  write_bytes(dir / "winners" / "w2.CR3", "x");
  write_bytes(dir / "winners" / "w2.JPG", "x");
  write_bytes(dir / "winners" / "watermarked_20240501_120000" / "w1.jpg", "x");
  write_bytes(dir / "winners" / "watermarked_20240501_120000" / "w2.jpg", "x");
  write_bytes(dir / "winners" / "_quorvel" / "thumbs" / "w1.jpg", "x");
  write_bytes(dir / "losers" / "l1.png", "x");
  nlohmann::json j = peek_folder(dir.path().string());
  EXPECT_EQ(j.at("count"), 1);
  EXPECT_EQ(j.at("sorted"), (nlohmann::json{{"losers", 1}, {"winners", 2}}));
  // The same folder named with a trailing separator.
  j = peek_folder(dir.path().string() + "/");
  EXPECT_EQ(j.at("sorted"), (nlohmann::json{{"losers", 1}, {"winners", 2}}));

  // Here winners exists as a directory, so the early return for a missing folder does not apply.
  // The zero comes from comparing the photo's parent, the watermarked folder, with winners itself.
  JobTempDir dry;
  write_bytes(dry / "a.jpg", "x");
  write_bytes(dry / "winners" / "watermarked_20240501_120000" / "a.jpg", "x");
  EXPECT_EQ(peek_folder(dry.path().string()).at("sorted"),
            (nlohmann::json{{"losers", 0}, {"winners", 0}}));
}

class JobLog : public ::testing::Test {
 protected:
  // Only computes the path; the folder is not created here, which lets a test start without one.
  std::filesystem::path logs() const { return job_log_folder(dir_.path()); }
  JobTempDir dir_;
};

TEST_F(JobLog, RefusesUnsafeNames) {
  // A readable log exists, so the last check shows that the refusals come from the names and not
  // from an empty folder.
  write_bytes(logs() / "x.log", "ok");
  // Two dots are refused anywhere in the name, even in "..x.log", which climbs nowhere. The
  // extension is compared with case, so "x.LOG" fails too.
  const char* refused[] = {"a/b.log", "a\\b.log", "..x.log",  "x.txt",
                           "x.LOG",   "x.log\n",  "x\x01.log"};
  for (const char* name : refused) {
    auto got = read_job_log(dir_.path(), name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind, ErrorKind::bad_input) << name;
    EXPECT_EQ(got.error().text, "非法文件名") << name;
  }
  // The explicit length of 10 keeps the NUL inside the view; a plain C string would end at "x.log"
  // and be accepted. The name does end in ".log", so only the control character check can refuse
  // it.
  EXPECT_FALSE(read_job_log(dir_.path(), std::string_view("x.log\0.log", 10)));
  EXPECT_EQ(*read_job_log(dir_.path(), "x.log"), "ok");
}

TEST_F(JobLog, ServesFilesAndLinksOnlyInsideTheLogFolder) {
  // This file sits in the photo folder, two levels above the logs. Seen from the log folder, the
  // link target becomes "../../secret.log", and the leading ".." is what gets it refused.
  write_bytes(dir_ / "secret.log", "outside");
  write_bytes(logs() / "real.log", "inside");
  std::filesystem::create_directories(logs() / "dir.log");
  ::symlink((dir_ / "secret.log").c_str(), (logs() / "out.log").c_str());
  ::symlink((logs() / "real.log").c_str(), (logs() / "alias.log").c_str());

  EXPECT_EQ(read_job_log(dir_.path(), "out.log").error().text, "非法文件名");
  EXPECT_EQ(*read_job_log(dir_.path(), "alias.log"), "inside");
  EXPECT_EQ(read_job_log(dir_.path(), "none.log").error().kind, ErrorKind::not_found);
  EXPECT_EQ(read_job_log(dir_.path(), "none.log").error().text, "文件不存在");
  // A directory passes both the name check and the lstat, so the failure comes from reading it and
  // is reported as internal, not as bad input.
  auto folder = read_job_log(dir_.path(), "dir.log");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::internal);
  EXPECT_EQ(folder.error().text, "读取日志失败: Is a directory (os error 21)");
  // A pipe named like a log is refused at once, not waited on for a writer.
  ASSERT_EQ(::mkfifo((logs() / "pipe.log").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, so the call runs under a
  // guard instead of directly in the test.
  auto pipe =
      testing::within_wait(dir_.path(), [&] { return read_job_log(dir_.path(), "pipe.log"); });
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, ErrorKind::internal);
  EXPECT_EQ(pipe.error().text,
            "读取日志失败: " + (logs() / "pipe.log").string() + " is not a regular file");
}

// The route holds a log whole: one up to 64 MiB is served as it stands
// (holes and all), a larger one, sparse or not, is refused with its size and
// never taken into memory.
TEST_F(JobLog, ServesLogsUpTo64MiBAndRefusesLargerOnes) {
  const std::uint64_t limit = std::uint64_t{64} << 20;
  // Writes four real bytes, then stretches the file to the wanted size. The added part is a hole
  // that reads as zeros, so even the 100 GiB file needs hardly any disk space.
  const auto sized = [&](const char* name, std::uint64_t size) {
    write_bytes(logs() / name, "log\n");
    EXPECT_EQ(::truncate((logs() / name).c_str(), static_cast<off_t>(size)), 0);
  };
  // The limit is inclusive: exactly 67108864 bytes are served, one byte more is refused.
  sized("full.log", limit);
  sized("over.log", limit + 1);
  sized("huge.log", std::uint64_t{100} << 30);
  auto full = read_job_log(dir_.path(), "full.log");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->size(), limit);
  EXPECT_TRUE(full->starts_with("log\n"));
  for (const char* name : {"over.log", "huge.log"}) {
    SCOPED_TRACE(name);
    auto got = read_job_log(dir_.path(), name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::internal);
    // Only the start and end of the message are compared; the size reported between them is left
    // open.
    EXPECT_TRUE(
        got.error().text.starts_with("读取日志失败: " + (logs() / name).string() + " holds "))
        << got.error().text;
    EXPECT_TRUE(got.error().text.ends_with(" bytes, more than 67108864")) << got.error().text;
  }
}

TEST_F(JobLog, ListsTheFiftyNewestLogFiles) {
  EXPECT_EQ(list_job_logs(dir_.path())->dump(), R"({"logs":[]})");
  // Size and time both grow with the number, so run59 is the newest of these and has 59 bytes.
  for (int i = 0; i < 60; ++i) {
    const auto f = logs() / ("run" + std::to_string(i) + ".log");
    write_bytes(f, std::string(static_cast<std::size_t>(i), 'x'));
    set_mtime(f, 1'700'000'000 + i, 500'000'000);
  }
  write_bytes(logs() / "a.log.txt", "");
  write_bytes(logs() / ".log", "");
  std::filesystem::create_directories(logs() / "sub.log");
  set_mtime(logs() / "sub.log", 1'800'000'000);
  // A time before 1970 is reported as 0, which puts this file last and outside the first fifty.
  write_bytes(logs() / "old.log", "");
  set_mtime(logs() / "old.log", -5);

  const nlohmann::json list = list_job_logs(dir_.path())->at("logs");
  // 62 entries qualify: sixty runs, sub.log and old.log. After sub.log there is room for 49 runs,
  // 59 down to 11.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].at("name"), "sub.log") << "a folder with the extension is listed too";
  EXPECT_EQ(list[1].at("name"), "run59.log");
  EXPECT_DOUBLE_EQ(list[1].at("mtime").get<double>(), 1'700'000'059.5);
  EXPECT_EQ(list[1].at("size"), 59);
  EXPECT_EQ(list[49].at("name"), "run11.log");
  for (const auto& e : list) {
    EXPECT_NE(e.at("name"), "a.log.txt");
    EXPECT_NE(e.at("name"), ".log");
  }
  // The listing sees a leading dot as no extension, while reading only asks that the name end in
  // ".log".
  EXPECT_EQ(*read_job_log(dir_.path(), ".log"), "") << "still fetchable by name";
}

}  // namespace
}  // namespace vorpix
