// The watermark routes through HTTP: templates, previews, and an export
// started, watched, cancelled, opened and stopped with the server.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/exif_builder.h"
#include "support/file_lease.h"
#include "support/imaging_fixtures.h"
#include "support/server_harness.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using imaging_fixtures::gradient_image;
using imaging_fixtures::jpeg_of;
using nlohmann::json;
namespace fs = std::filesystem;

json body_of(const httplib::Result& res) {
  return json::parse(res->body);
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A negative result means the text is not valid base64; callers then see an empty string.
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // The block decoder keeps the bytes that padding stands for.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

// Polls \p condition until it holds or 20 s pass (the machine may be busy).
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The condition is tried before the clock is looked at, so it runs at least once and once more
  // after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether \p failure, a (file name, reason) pair of the export's status,
// names \p path as a file another program holds.
bool names_in_use(const json& failure, const fs::path& path) {
  // The size is checked first, so the two elements are known to be there. Only the end of the
  // reason is compared, which leaves room for words in front of the path.
  return failure.size() == 2 && failure[0] == path.filename().string() &&
         failure[1].get<std::string>().ends_with(
             path.string() + " is in use by another program (it holds a lease on the file)");
}

// Winners that another program keeps a lease on (a file server sharing the
// folder): the export gives each a moment and lists it as not exported, so a
// run of them keeps an export busy for a while, one photo at a time.
class LeasedWinners {
 public:
  // Each photo is written before its lease is taken, so the fixture's own write is not the open
  // that the lease holds up. The two-digit numbers follow the order of the winners, leased_00.jpg
  // first.
  LeasedWinners(const fs::path& folder, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      names_.push_back(fmt::format("leased_{:02}.jpg", i));
      write_bytes(folder / names_.back(), jpeg_of(gradient_image(64, 48)));
      leases_.emplace_back(folder / names_.back());
    }
  }
  // Speaks for the first lease only, and needs a count of at least 1. Tests skip when it is false,
  // as no photo would then be held.
  bool held() const { return leases_.front().held(); }
  const std::string& refusal() const { return leases_.front().refusal(); }
  const std::vector<std::string>& names() const { return names_; }
  /// The lease on the \p i-th winner.
  FileLease& operator[](std::size_t i) { return leases_[i]; }

 private:
  std::vector<std::string> names_;
  std::vector<FileLease> leases_;
};

// A server, a client for it and a folder of three photos for each test. Member order matters: the
// client is made from the server, and at the end it goes first, then the server, then the photos
// the server may still be reading.
class WatermarkRoutes : public ::testing::Test {
 protected:
  WatermarkRoutes() : client(server.client()) {
    ExifBuilder exif;
    // Gives IMG_1.jpg a make, a model, an aperture of 28/10 and ISO 100, and nothing else; the
    // preview test expects these as "f/2.8" and "100" and the other fields empty.
    exif.chain = {{ascii(271, "Canon"), ascii(272, "EOS R5"),
                   exif_pointer({rational(33437, 28, 10), short_value(34855, 100)})}};
    write_bytes(shoot / "IMG_1.jpg", jpeg_with_exif(jpeg_of(gradient_image(64, 48)), exif.build()));
    // Larger than the 1400-pixel width the preview test expects, so this photo shows the scaling
    // down.
    write_bytes(shoot / "IMG_2.jpg", jpeg_of(gradient_image(2000, 1500), 80));
    // The same file name as the first photo, in another folder and upright instead of wide: it
    // tests name clashes in the export and tells the two apart by size in the preview.
    write_bytes(shoot / "sub/IMG_1.jpg", jpeg_of(gradient_image(48, 64)));
  }

  void open_session(const std::vector<std::vector<std::string>>& groups) {
    open_session(groups, server);
  }
  // In each group the first name becomes the winner and the rest extra winners, so a group needs
  // at least one name. The session is put straight into the server's state, under its mutex
  // because request threads read it, and replaces the one before. The files need not exist.
  void open_session(const std::vector<std::vector<std::string>>& groups, LiveServer& on) {
    SessionState session;
    session.folder = shoot.str();
    for (const auto& g : groups) {
      GroupState group;
      group.winner = shoot.str(g[0]);
      for (std::size_t i = 1; i < g.size(); ++i) group.extra_winners.push_back(shoot.str(g[i]));
      session.groups.push_back(group);
    }
    std::lock_guard lock(on.shared_state()->mutex);
    on.shared_state()->session = session;
  }

  httplib::Result post(const std::string& path, const std::string& body = "{}") {
    return client->Post(path, body, "application/json");
  }

  json status() {
    auto res = client->Get("/api/watermark/status");
    EXPECT_TRUE(res);
    // A failed request counts as a test failure and gives a null value, which compares unequal to
    // every status text, so a polling caller keeps trying until its deadline.
    return res ? body_of(res) : json();
  }

  TempDir shoot;
  LiveServer server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(WatermarkRoutes, TemplatesListTheTableAndTheLogoFolder) {
  // 1536 bytes make the expected size_kb of 1.5. The content is no real image, so the listing has
  // to go by the file's name; readme.txt must stay out of it.
  write_bytes(server.backend_dir() / "assets/logos/canon.png", std::string(1536, 'x'));
  write_bytes(server.backend_dir() / "assets/logos/readme.txt", "x");
  auto res = client->Get("/api/watermark/templates");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json body = body_of(res);
  EXPECT_EQ(body["logos"].dump(), R"([{"file":"canon.png","name":"canon","size_kb":1.5}])");
  ASSERT_EQ(body["templates"].size(), 11u);
  EXPECT_EQ(body["templates"][8].dump(),
            R"({"desc":"大图 + 侧边色块 + 品牌","id":"F_clean","name":"杂志风-极简"})");
}

TEST_F(WatermarkRoutes, PreviewRendersTheChosenWinner) {
  // No session is open yet, so there is no winner to draw.
  auto none = post("/api/watermark/preview");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->body, R"({"error":"没有 winner 照片可预览"})");

  // Winners are counted across groups, extra ones included: 0 is IMG_1.jpg, 1 is IMG_2.jpg and 2
  // is sub/IMG_1.jpg.
  open_session({{"IMG_1.jpg", "IMG_2.jpg"}, {"sub/IMG_1.jpg"}});
  struct Case {
    const char* body;
    std::uint64_t index;
    int width, height;  // the framed preview: says which template was drawn
  };
  // Sizes are the photo plus the template's frame. The array form gives template and index by
  // position, and 7 is pulled back to the last winner, 2, whose 48x64 becomes 68x108. IMG_2.jpg is
  // first scaled from 2000x1500 to 1400x1050, then framed to 1420x1094. An index of -1 loses the
  // template too: the expected 64x136 is the same as for a null body.
  const Case cases[] = {
      {R"({"template": "D_clean"})", 0, 64 + 48, 48 + 48 + 72},
      {R"(["G", 7])", 2, 48 + 20, 64 + 44},
      {R"({"template": "G", "preview_index": 1})", 1, 1400 + 20, 1050 + 44},
      {R"({"template": "G", "preview_index": -1})", 0, 64, 48 + 88},  // falls back to the bar
      {"null", 0, 64, 48 + 88},
  };
  for (const Case& c : cases) {
    auto res = post("/api/watermark/preview", c.body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << c.body << " " << res->body;
    const json body = body_of(res);
    EXPECT_EQ(body["preview_index"], c.index) << c.body;
    EXPECT_EQ(body["total_winners"], 3) << c.body;
    const std::string b64 = body["image_b64"];
    EXPECT_EQ(b64.size() % 4, 0u) << "padded";
    EXPECT_EQ(b64.find('\n'), std::string::npos);
    std::string jpeg = base64_decode(b64);
    ASSERT_TRUE(jpeg.starts_with("\xFF\xD8")) << c.body;
    // The size is that of the JPEG itself, not of its longer base64 text, rounded to one decimal:
    // 2000 bytes would be 2.0.
    EXPECT_EQ(body["size_kb"], std::round(jpeg.size() / 1024.0 * 10) / 10) << c.body;
    const cv::Mat img = cv::imdecode(
        cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, jpeg.data()), cv::IMREAD_COLOR);
    EXPECT_EQ(img.cols, c.width) << c.body;
    EXPECT_EQ(img.rows, c.height) << c.body;
  }
  const json first = body_of(post("/api/watermark/preview", R"({"template": "A"})"));
  EXPECT_EQ(first["source_name"], "IMG_1.jpg");
  EXPECT_EQ(first["exif"].dump(),
            R"({"datetime":"","exposure":"","f_number":"f/2.8","focal_length":"","iso":"100",)"
            R"("lens":"","make":"Canon","model":"EOS R5"})");
  EXPECT_EQ(first.begin().key(), "exif") << "keys in ascending order";
}

TEST_F(WatermarkRoutes, PreviewRefusalsAndRenderFailures) {
  // The session names a winner that is not on disk, so the request is well formed and only the
  // drawing fails: 500, not 400.
  open_session({{"missing.jpg"}});
  auto failed = post("/api/watermark/preview");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_FALSE(body_of(failed)["error"].get<std::string>().empty());

  auto not_json = post("/api/watermark/preview", "{template");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  // The body is valid JSON; only its content type is wrong, which must be enough to refuse it.
  auto wrong_type = client->Post("/api/watermark/start", "{}", "text/plain");
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 415);
  EXPECT_EQ(status()["status"], "") << "a refused body starts nothing";
}

// A server whose decodes may hold 40 MiB: the small winner's frame fits,
// the 3 MP one's does not (its decode, its upright copy and its canvas).
TEST_F(WatermarkRoutes, AFrameLargerThanTheBudgetIsRefusedWithTheReason) {
  LiveServerOptions options;
  // The test keeps its own handle on the budget, so it can look at what is still held once the
  // export is over.
  options.memory_budget =
      std::make_shared<MemoryBudget>(MemoryBudget::Limits{40u << 20, 40u << 20});
  LiveServer tight(options);
  open_session({{"IMG_1.jpg"}, {"IMG_2.jpg"}}, tight);
  auto client = tight.client();
  auto small = client->Post("/api/watermark/preview", R"({"preview_index":0})", "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << small->body;
  auto large = client->Post("/api/watermark/preview", R"({"preview_index":1})", "application/json");
  ASSERT_TRUE(large);
  // The refusal is expected as 503, apart from the 500 of a photo that cannot be drawn.
  EXPECT_EQ(large->status, 503);
  EXPECT_TRUE(body_of(large)["error"].get<std::string>().starts_with("内存不足: 解码这张图片需要"))
      << large->body;

  auto started = client->Post("/api/watermark/start", R"({"template":"A"})", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  // Declared outside the lambda so that a timeout can print the last status seen.
  json view;
  ASSERT_TRUE(eventually([&] {
    view = body_of(client->Get("/api/watermark/status"));
    return view["status"] == "done";
  })) << view.dump();
  // One refused photo does not fail the run: it still ends as "done", with the small winner
  // exported.
  EXPECT_EQ(view["ok"], 1);
  ASSERT_EQ(view["failed"].size(), 1u);
  EXPECT_EQ(view["failed"][0][0], "IMG_2.jpg");
  EXPECT_TRUE(view["failed"][0][1].get<std::string>().starts_with("内存不足: 解码这张图片需要"))
      << view.dump();
  // Both the drawn and the refused frames must have given back what they took.
  EXPECT_EQ(options.memory_budget->held(), 0u);
}

TEST_F(WatermarkRoutes, ExportRunsToTheEndAndOpensItsFolder) {
  // Before the first export the status already has all its keys, with empty or null values.
  EXPECT_EQ(status().dump(),
            R"({"current":"","done":0,"elapsed":0.0,"error":null,"failed":[],"failed_count":0,)"
            R"("failed_sample":[],"ok":0,"out_dir":null,"status":"","total":0})");
  auto no_session = post("/api/watermark/start");
  EXPECT_EQ(no_session->status, 400);
  EXPECT_EQ(no_session->body, R"({"error":"没有 winner 照片可导出"})");
  auto nothing_to_open = post("/api/watermark/open_out_dir");
  EXPECT_EQ(nothing_to_open->status, 400);
  EXPECT_EQ(nothing_to_open->body, R"({"error":"没有可打开的输出目录"})");

  open_session({{"IMG_1.jpg", "sub/IMG_1.jpg"}, {"broken.jpg"}});
  // The file only has to be there when the export starts, and it fails at decoding, not at
  // opening.
  write_bytes(shoot / "broken.jpg", "not a photo");
  auto started = post("/api/watermark/start", R"(["H"])");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const json answer = body_of(started);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["total"], 3);
  const fs::path out = answer["out_dir"].get<std::string>();
  EXPECT_EQ(out.parent_path(), shoot / "winners");
  EXPECT_TRUE(out.filename().string().starts_with("watermarked_"));

  ASSERT_TRUE(eventually([&] { return status()["status"] == "done"; })) << status().dump();
  const json done = status();
  // done counts failures as well: 2 exported and 1 failed make 3.
  EXPECT_EQ(done["done"], 3);
  EXPECT_EQ(done["ok"], 2);
  EXPECT_EQ(done["failed_count"], 1);
  EXPECT_EQ(done["failed"][0][0], "broken.jpg");
  // The last photo's name stays in place after the run.
  EXPECT_EQ(done["current"], "broken.jpg");
  EXPECT_EQ(done["out_dir"], out.string());
  EXPECT_TRUE(fs::exists(out / "IMG_1.jpg"));
  EXPECT_TRUE(fs::exists(out / "IMG_1_1.jpg")) << "the second IMG_1 keeps its own file";
  // A run that has ended can no longer be cancelled.
  EXPECT_EQ(post("/api/watermark/cancel")->body, R"({"error":"没有运行中的水印任务"})");

  // The folder is shown with xdg-open, one argument, no shell.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Puts PATH back however the test ends, also when an ASSERT returns early. It refers to
  // old_path, a copy made before setenv could change the text getenv points at.
  struct RestorePath {
    const std::string& path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};
  TempDir bin;
  const fs::path seen = bin / "seen.txt";
  write_bytes(bin / "xdg-open",
              "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", bin.str().c_str(), 1);
  auto opened = post("/api/watermark/open_out_dir");
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, R"({"ok":true})");
  // The answer may arrive before the script has written its file, so the content is polled.
  ASSERT_TRUE(eventually([&] { return read_bytes(seen) == "1|" + out.string(); }))
      << read_bytes(seen);

  TempDir empty_bin;
  ::setenv("PATH", empty_bin.str().c_str(), 1);
  // PATH now names an empty folder, so there is no xdg-open to start.
  auto cannot_start = post("/api/watermark/open_out_dir");
  EXPECT_EQ(cannot_start->status, 500);
  EXPECT_TRUE(body_of(cannot_start)["error"].get<std::string>().starts_with("打开失败: "));

  fs::remove_all(out);
  // PATH still has no xdg-open, yet the answer is 400 and not 500: the missing folder is noticed
  // before anything is launched.
  auto gone = post("/api/watermark/open_out_dir");
  EXPECT_EQ(gone->status, 400);
  EXPECT_EQ(gone->body, R"({"error":"输出目录不存在"})");
}

TEST_F(WatermarkRoutes, APhotoInUseByAnotherProgramIsListedAsNotExported) {
  write_bytes(shoot / "leased.jpg", jpeg_of(gradient_image(64, 48)));
  FileLease lease(shoot / "leased.jpg");
  // Not every system or file system grants a lease, and without one the photo would simply be
  // exported.
  if (!lease.held()) GTEST_SKIP() << lease.refusal();
  open_session({{"leased.jpg", "IMG_1.jpg"}});
  auto started = post("/api/watermark/start");
  ASSERT_EQ(started->status, 200) << started->body;
  const fs::path out = body_of(started)["out_dir"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status()["status"] == "done"; })) << status().dump();
  json done = status();
  // The held photo comes first, so this also shows that the export goes on to the next winner.
  EXPECT_EQ(done["ok"], 1);
  ASSERT_EQ(done["failed"].size(), 1u) << done;
  EXPECT_TRUE(names_in_use(done["failed"][0], shoot / "leased.jpg")) << done;
  EXPECT_TRUE(fs::exists(out / "IMG_1.jpg"));
  // The failed photo must not leave a file under its final name.
  EXPECT_FALSE(fs::exists(out / "leased.jpg"));
}

// Winners another program keeps: the export lists one after another as not
// exported while a second start is refused and previews go on; a cancel ends
// it after the photo in hand, the next one not opened.
TEST_F(WatermarkRoutes, ASecondStartIsRefusedAndACancelEndsAfterThePhotoInHand) {
  LeasedWinners leased(shoot.path(), 40);
  if (!leased.held()) GTEST_SKIP() << leased.refusal();
  std::vector<std::string> winners = leased.names();
  // The one free photo stands last, at index 40: the preview below can draw it without meeting a
  // lease, and an export that ignored the cancel would reach it and end with ok at 1.
  winners.push_back("IMG_1.jpg");
  open_session({winners});
  auto first = post("/api/watermark/start");
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(status()["status"], "running");
  // Without this wait the cancel could arrive before any photo was opened, and done could be 0.
  ASSERT_TRUE(leased[0].wait_until_asked()) << "the export is inside its first photo";
  auto second = post("/api/watermark/start");
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, R"({"error":"已有水印任务正在运行"})");
  auto preview = post("/api/watermark/preview", R"({"preview_index": 40})");
  EXPECT_EQ(preview->status, 200) << "previews go on while an export runs";

  auto cancel = post("/api/watermark/cancel");
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(cancel->body, R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return status()["status"] == "cancelled"; })) << status().dump();
  json ended = status();
  // The exact count depends on timing, as the export may have moved on before the cancel arrived.
  // With done = 3, photos 0 to 2 must be listed in order and the lease on photo 3 never asked for.
  const std::size_t done = ended["done"];
  EXPECT_GE(done, 1u);
  // Also keeps leased[done] below within the 40 leases.
  ASSERT_LT(done, 40u) << "the cancel came long before the last photo";
  EXPECT_EQ(ended["total"], 41);
  EXPECT_EQ(ended["ok"], 0);
  ASSERT_EQ(ended["failed"].size(), done) << "the photo in hand is finished";
  for (std::size_t i = 0; i < done; ++i) {
    EXPECT_TRUE(names_in_use(ended["failed"][i], shoot / winners[i])) << ended["failed"][i];
  }
  EXPECT_FALSE(leased[done].asked()) << "the next photo is not begun";
  // The folder was made at the start, but no held photo may leave a file in it.
  EXPECT_TRUE(fs::is_empty(ended["out_dir"].get<std::string>()));
}

TEST_F(WatermarkRoutes, AStoppingServerEndsTheExportItStarted) {
  LeasedWinners leased(shoot.path(), 40);
  if (!leased.held()) GTEST_SKIP() << leased.refusal();
  open_session({leased.names()});
  ASSERT_EQ(post("/api/watermark/start")->status, 200);
  ASSERT_TRUE(leased[0].wait_until_asked()) << "the export is inside its first photo";
  // Taken before the stop, so the state can still be read afterwards.
  const SharedStateHandle state = server.shared_state();
  server.stop();
  std::lock_guard lock(state->mutex);
  // Read straight after stop() with no polling, so the export thread must have set its final
  // status before stop() returned.
  EXPECT_EQ(state->watermark.status, "cancelled") << "the stop waited for the thread";
  EXPECT_TRUE(state->watermark.cancel_requested);
  EXPECT_GE(state->watermark.done, 1u);
  // An upper bound as much for the lease index below as for the proof that the stop cut the run
  // short.
  ASSERT_LT(state->watermark.done, 40u);
  EXPECT_FALSE(leased[state->watermark.done].asked()) << "no photo is begun after the stop";
}

TEST_F(WatermarkRoutes, NoFrameIsNamedAfterTheStopReturned) {
  // The export is inside a frame when the stop's wait ends: its logo is a
  // file another program keeps a lease on, which the export gives a moment
  // (then draws the frame without it), far longer than the stop takes. The
  // frame it then finishes must not appear in the photo folder.
  LiveServerOptions options;
  // Short enough for the stop to give up on the export thread while the lease still holds up the
  // logo.
  options.export_stop_wait = 1ms;
  LiveServer quick(std::move(options));
  auto quick_client = quick.client();
  const fs::path logo = quick.backend_dir() / "assets/logos/default.png";
  write_bytes(logo, "a logo");
  FileLease lease(logo);
  if (!lease.held()) GTEST_SKIP() << lease.refusal();
  open_session({{"IMG_1.jpg", "IMG_2.jpg"}}, quick);
  auto started = quick_client->Post("/api/watermark/start", "{}", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const fs::path out = body_of(started)["out_dir"].get<std::string>();
  // Makes sure the thread is inside a frame before the server stops; otherwise it could end
  // between photos and prove nothing.
  ASSERT_TRUE(lease.wait_until_asked()) << "the export is drawing its first frame";
  const SharedStateHandle state = quick.shared_state();
  std::shared_future<void> ended;
  {
    std::lock_guard lock(state->mutex);
    // The copied future lets the test watch the thread after the server has let go of it.
    ended = state->watermark.thread_finished;
  }
  // The client goes first, so none of its connections is open while the server stops.
  quick_client.reset();
  quick.stop();
  // A wait of 0 s only asks for the state. Had the thread already ended, the checks below would
  // not cover a late frame.
  ASSERT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the export outlived the wait";

  // The folder is looked at only after the thread has ended; earlier, it could be empty just
  // because the frame was not finished.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fs::is_empty(out)) << "neither the frame nor its temporary file is left";
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->watermark.status, "cancelled");
  // A frame that was drawn but not given its name does not count as exported.
  EXPECT_EQ(state->watermark.ok, 0u);
}

}  // namespace
}  // namespace vorpix
