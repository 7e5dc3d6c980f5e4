/*
 * Downloads from a local test server and copies from a temporary folder, then compares the
 * returned outcome with what lies on disk: the destination, its part file and the recorded state.
 * The fixture supplies one file body and the counters of a run that is already under way. Several
 * tests run more than one transfer to the same destination, so files and requests from one step
 * reach the next unless they are replaced or removed.
 */
#include "backend/model_components/component_transfer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/model_components/component_records.h"
#include "support/temp_dir.h"
#include "support/web_server.h"

namespace vorpix {
namespace {

using testing::Fault;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::WebServer;
using testing::write_bytes;

class ComponentTransfer : public ::testing::Test {
 protected:
  // Describes the second of three files, with 1000 bytes done before it. The 400000-byte body
  // brings the run to 401000, which is what a finished transfer has to report. An empty size
  // stands for a manifest that gives none.
  TransferProgress progress(std::optional<std::uint64_t> size) const {
    return TransferProgress{.state_file = dir_ / "expert/install_state.json",
                            .control_file = dir_ / "expert/install_control.json",
                            .id = "expert",
                            .current = "models/a.onnx",
                            .done = 1,
                            .total = 3,
                            .bytes_done = 1000,
                            .bytes_total = 1000 + body_.size(),
                            .size_bytes = size};
  }
  // The request stays on disk and applies to each later transfer until it is rewritten or the file
  // is removed.
  void request(bool pause, bool cancel) const {
    ASSERT_TRUE(write_install_control(dir_ / "expert/install_control.json", pause, cancel));
  }
  std::filesystem::path dest() const { return dir_ / "expert.installing/models/a.onnx"; }
  std::filesystem::path part() const { return part_file_path(dest()); }

  // The part file is opened inside this folder, and open() creates a file but not its parent
  // folders.
  void SetUp() override { std::filesystem::create_directories(dest().parent_path()); }

  // Larger than one copy block of 262144 bytes, so a copy has to go round its loop more than once.
  std::string body_ = pattern_bytes(400000);
  TempDir dir_;
  WebServer web_;
  // Short waits, so that a stall is seen within a test.
  TransferTimings quick_{.connect_timeout = std::chrono::seconds(5),
                         .stall_timeout = std::chrono::seconds(1),
                         .report_interval = std::chrono::milliseconds(0)};
};

TEST_F(ComponentTransfer, PartFileNames) {
  EXPECT_EQ(part_file_path("/t/models/det_10g.onnx"), "/t/models/det_10g.onnx.part");
  // A path that ends in a slash has an empty file name, which leaves just the suffix.
  EXPECT_EQ(part_file_path("/t/models/"), "/t/models/.part");
}

TEST_F(ComponentTransfer, DownloadWritesThePartThenTheFileAndReportsProgress) {
  web_.serve("/files/a.onnx", {.body = body_});
  auto got = download_component_file(web_.url("/files/a.onnx"), dest(), progress(body_.size()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->end, TransferEnd::completed);
  EXPECT_EQ(got->bytes, body_.size());
  EXPECT_EQ(read_bytes(dest()), body_);
  EXPECT_FALSE(std::filesystem::exists(part()));

  auto state = read_install_state(dir_ / "expert/install_state.json");
  ASSERT_TRUE(state);
  // The state still says running and done stays 1 after the file is complete: a transfer reports
  // the run's counters but does not advance them or end the run.
  EXPECT_EQ(state->status, "running");
  EXPECT_EQ(state->current, "models/a.onnx");
  EXPECT_EQ(state->done, 1u);
  EXPECT_EQ(state->bytes_done, 1000 + body_.size());
  EXPECT_EQ(state->current_file_bytes_done, body_.size());
  EXPECT_EQ(state->current_file_bytes_total, body_.size());
}

TEST_F(ComponentTransfer, ResumeAsksOnlyForTheRest) {
  web_.serve("/files/a.onnx", {.body = body_});
  // The first 150000 bytes are a true beginning of the body, so the final comparison fails if the
  // rest is written at the wrong offset or the file is fetched from the start and appended.
  write_bytes(part(), body_.substr(0, 150000));
  auto got = download_component_file(web_.url("/files/a.onnx"), dest(), progress(body_.size()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_bytes(dest()), body_);
  EXPECT_EQ(web_.ranges_seen("/files/a.onnx"), (std::vector<std::string>{"bytes=150000-"}));

  // A part file that already holds the whole file (a pause right after the
  // last piece): the server's 416 finishes it instead of failing for ever.
  write_bytes(part(), body_);
  // The destination exists from the step before; the rename replaces it.
  got = download_component_file(web_.url("/files/a.onnx"), dest(), progress(body_.size()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes, body_.size());
  EXPECT_EQ(read_bytes(dest()), body_);

  // An empty part file asks for no range; without a manifest size the
  // expected size comes from the answer.
  write_bytes(part(), "");
  got = download_component_file(web_.url("/files/a.onnx"), dest(), progress(std::nullopt));
  ASSERT_TRUE(got) << got.error();
  // A request without a range is recorded as an empty string, and back() is the latest request.
  EXPECT_EQ(web_.ranges_seen("/files/a.onnx").back(), "");
  EXPECT_EQ(read_install_state(dir_ / "expert/install_state.json")->current_file_bytes_total,
            body_.size());
}

TEST_F(ComponentTransfer, FailuresSayWhereTheyHappened) {
  struct Case {
    const char* name;
    testing::ServedFile file;
    // Only the start is compared, because what follows holds the server's changing address or the
    // HTTP library's own wording.
    std::string message_start;
  };
  const std::string prefix = "download component file failed: ";
  const Case cases[] = {
      {"500",
       {.body = body_, .fault = Fault::status_500},
       prefix + "server returned error: HTTP status 500 Internal Server Error for url (http://"},
      {"dropped connection",
       {.body = body_, .fault = Fault::drop, .fault_at = 100000},
       prefix + "read response body failed: "},
      {"more than the manifest says",
       {.body = body_, .fault = Fault::extra_bytes, .fault_at = 7},
       prefix + "server sent more than the expected 400000 bytes"},
      {"stall",
       {.body = body_, .fault = Fault::stall, .fault_at = 100000},
       prefix + "download stalled: no data received for 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes left by the previous case would turn this request into a resumed one and shift where
    // the fault strikes.
    std::filesystem::remove(part());
    web_.serve("/files/a.onnx", c.file);
    auto got =
        download_component_file(web_.url("/files/a.onnx"), dest(), progress(body_.size()), quick_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.message_start)) << got.error();
    EXPECT_FALSE(std::filesystem::exists(dest()));
    EXPECT_LE(read_bytes(part()).size(), body_.size());
    // Whatever arrived before the failure has to be an exact beginning of the body, since the next
    // run continues behind it. This includes the case with extra bytes, where the part file may
    // not exceed 400000.
    EXPECT_EQ(read_bytes(part()), body_.substr(0, read_bytes(part()).size()));
  }
  // Nothing is expected to listen on this port, so no response head arrives and the error takes
  // the "request failed" form.
  auto refused = download_component_file("http://127.0.0.1:1/x", dest(), progress(1), quick_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(prefix + "request failed: ")) << refused.error();
}

TEST_F(ComponentTransfer, PauseAndCancelRequests) {
  web_.serve("/files/a.onnx", {.body = body_});
  // The request is in place before the transfer starts, and the reporter's first look is always
  // due, so the default interval does not delay it.
  request(true, false);
  auto paused = download_component_file(web_.url("/files/a.onnx"), dest(), progress(body_.size()));
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->end, TransferEnd::paused);
  EXPECT_FALSE(std::filesystem::exists(dest()));

  request(true, true);  // both: cancel wins
  auto cancelled =
      download_component_file(web_.url("/files/a.onnx"), dest(), progress(body_.size()));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->end, TransferEnd::cancelled);

  // A stall while a pause waits ends paused, not failed.
  std::filesystem::remove(dir_ / "expert/install_control.json");
  web_.serve("/files/b.onnx", {.body = body_, .fault = Fault::stall, .fault_at = 100000});
  TransferTimings slow_reports = quick_;
  slow_reports.report_interval = std::chrono::hours(1);  // the control file is read once, first
  std::thread pauser([&] {
    // The request arrives after the transfer looked once and found none.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(part()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    request(true, false);
  });
  // With an hour between regular reads, a request that the first look missed is found by the extra
  // read the download makes once the one-second stall is reported.
  auto stalled = download_component_file(web_.url("/files/b.onnx"), dest(), progress(body_.size()),
                                         slow_reports);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  pauser.join();
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(stalled->end, TransferEnd::paused);
  EXPECT_GT(read_bytes(part()).size(), 0u) << "what arrived stays for the next run";
}

TEST_F(ComponentTransfer, DownloadOverHttpsWithTheTestCertificate) {
  WebServer tls(testing::make_certificate(dir_.path()));
  tls.serve("/files/a.onnx", {.body = body_});
  // The test certificate is not among the system's, so it is passed as the CA file; the empty
  // braces keep the default timings.
  auto got = download_component_file(tls.url("/files/a.onnx"), dest(), progress(body_.size()), {},
                                     dir_ / "cert.pem");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_bytes(dest()), body_);
}

TEST_F(ComponentTransfer, CopyFromALocalFile) {
  write_bytes(dir_ / "src/a.onnx", body_);
  // A copy does not resume: if these bytes were kept, the result would not equal the body.
  write_bytes(part(), "stale bytes of an earlier copy");
  auto got = copy_component_file(dir_ / "src/a.onnx", dest(), progress(body_.size()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes, body_.size());
  EXPECT_EQ(read_bytes(dest()), body_);
  EXPECT_EQ(read_install_state(dir_ / "expert/install_state.json")->current_file_bytes_done,
            body_.size());

  write_bytes(dir_ / "src/empty.onnx", "");
  // A size of 0 is a real limit here, not an unknown size. The first read returns 0, so the loop
  // ends before the limit is tested, and an empty file replaces the one copied before.
  got = copy_component_file(dir_ / "src/empty.onnx", dest(), progress(0));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes, 0u);
  EXPECT_EQ(read_bytes(dest()), "");

  auto missing = copy_component_file(dir_ / "src/none.onnx", dest(), progress(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read component file failed: No such file or directory (os error 2)");

  // The copy looks for requests before its first read, so the cancel takes effect at once. The
  // destination still holds the empty file from above, so its absence cannot be checked here.
  request(false, true);
  auto cancelled = copy_component_file(dir_ / "src/a.onnx", dest(), progress(body_.size()));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->end, TransferEnd::cancelled);
}

// A copy takes regular files only (a FIFO would block in open(), a device
// never ends), and never more bytes than the manifest's size.
TEST_F(ComponentTransfer, CopyTakesOnlyRegularFilesUpToTheirSize) {
  const std::filesystem::path src = dir_ / "src";
  std::filesystem::create_directories(src / "folder");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  // A link is judged by its target: this one leads to a device and is refused like the device
  // itself, while the message names the link.
  std::filesystem::create_symlink("/dev/zero", src / "zero-link");
  write_bytes(src / "big.onnx", body_);
  struct Case {
    std::filesystem::path source;
    std::optional<std::uint64_t> size;
    std::string error;
  };
  // Four sources are refused when they are opened, the folder with the system's own text and the
  // others with a message that names the path. The last one opens normally and fails on its size.
  const Case cases[] = {
      {src / "fifo", std::nullopt, (src / "fifo").string() + " is not a regular file"},
      {"/dev/zero", 1000, "/dev/zero is not a regular file"},
      {src / "zero-link", 1000, (src / "zero-link").string() + " is not a regular file"},
      {src / "folder", std::nullopt, "Is a directory (os error 21)"},
      {src / "big.onnx", 1000,
       (src / "big.onnx").string() + " holds more than the expected 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    std::filesystem::remove(part());
    auto got = copy_component_file(c.source, dest(), progress(c.size));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "read component file failed: " + c.error);
    EXPECT_FALSE(std::filesystem::exists(dest()));
    // Sources refused at opening leave no part file. For big.onnx one exists, but the size test
    // comes before the write, so it can never hold more than the limit.
    if (std::filesystem::exists(part())) {
      EXPECT_LE(std::filesystem::file_size(part()), 1000u);
    }
  }
  // The limit is inclusive. If the first read fills the block, 400000 - 262144 = 137856 bytes
  // remain, and a second read of exactly 137856 is not greater than that, so it passes.
  auto exact = copy_component_file(src / "big.onnx", dest(), progress(body_.size()));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(read_bytes(dest()), body_);
}

}  // namespace
}  // namespace vorpix
