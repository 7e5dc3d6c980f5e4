// /api/image and /api/image_original on the real server, over real photo
// folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/thumbnail.h"
#include "backend/job/info_cache.h"
#include "backend/session/state_file.h"
#include "support/file_lease.h"
#include "support/imaging_fixtures.h"
#include "support/pipe_guard.h"
#include "support/server_harness.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using namespace imaging_fixtures;
using testing::LiveServer;

std::string encode_query(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::string& body) {
  auto img = imaging_internal::decode_jpeg_stream(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!img) return {0, 0};
  return {img->width, img->height};
}

// The colour at the centre of a JPEG answer; -1s when it does not decode.
std::array<int, 3> centre_of(const std::string& body) {
  auto img = imaging_internal::decode_jpeg_stream(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!img || img->width == 0 || img->height == 0) return {-1, -1, -1};
  const std::uint8_t* p =
      &img->pixels[(std::size_t{img->height / 2} * img->width + img->width / 2) * 3];
  return {p[0], p[1], p[2]};
}

bool looks_like(std::array<int, 3> got, std::array<int, 3> want) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > 40) return false;
  return true;
}

// Sets the file's modification (and access) time to the nanosecond.
void set_file_time(const fs::path& p, std::int64_t seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

struct timespec file_time_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return st.st_mtim;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ImageRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    photos_ = dir_ / "photos";
    write_bytes(photos_ / "wide.jpg", jpeg_of(gradient_image(2000, 1000)));
    write_bytes(photos_ / "sub" / "a.jpg", jpeg_of(gradient_image(300, 200)));
    write_bytes(photos_ / "broken.jpg", "not a jpeg");
    write_bytes(dir_ / "photos2" / "a.jpg", jpeg_of(gradient_image(30, 20)));
    write_bytes(dir_ / "other" / "secret.jpg", jpeg_of(gradient_image(30, 20)));
    fs::create_symlink(dir_ / "other" / "secret.jpg", photos_ / "escape.jpg");
    fs::create_directory_symlink(dir_ / "other", photos_ / "escape_dir");
    client_ = server_.client();
    // Queries are sent exactly as written: the tests spell every escape.
    client_->set_url_encode(false);
  }
  void open_session(const fs::path& folder) {
    std::lock_guard lock(server_.shared_state()->mutex);
    server_.shared_state()->session.emplace();
    server_.shared_state()->session->folder = folder.string();
  }
  httplib::Result get(const std::string& route, const std::string& query) {
    return client_->Get(route + (query.empty() ? "" : "?" + query));
  }
  httplib::Result image(const fs::path& p, const std::string& extra = "") {
    return get("/api/image", "path=" + encode_query(p.string()) + extra);
  }

  TempDir dir_;
  fs::path photos_;
  LiveServer server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ImageRoutes, RefusesWithoutPathSessionOrContainment) {
  for (const char* route : {"/api/image", "/api/image_original"}) {
    SCOPED_TRACE(route);
    auto no_path = get(route, "");
    ASSERT_TRUE(no_path);
    EXPECT_EQ(no_path->status, 400);
    EXPECT_EQ(no_path->body, R"({"error":"缺少 path"})");
    auto no_session = get(route, "path=" + encode_query((photos_ / "wide.jpg").string()));
    ASSERT_TRUE(no_session);
    EXPECT_EQ(no_session->status, 403);
    EXPECT_EQ(no_session->body, R"({"error":"没有活跃会话，不允许访问文件"})");
  }
  open_session(photos_);
  const std::string outside[] = {(dir_ / "photos2" / "a.jpg").string(),
                                 photos_.string() + "/../other/secret.jpg",
                                 (photos_ / "escape.jpg").string(),
                                 (photos_ / "escape_dir" / "secret.jpg").string(),
                                 "photos/wide.jpg",
                                 (photos_ / "wide.jpg").string() + std::string(1, '\0') + ".png",
                                 ""};
  for (const char* route : {"/api/image", "/api/image_original"}) {
    for (const auto& p : outside) {
      auto res = get(route, "path=" + encode_query(p));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << route << " " << p;
      EXPECT_EQ(res->body, R"({"error":"路径不在会话文件夹内"})");
    }
  }
}

TEST_F(ImageRoutes, ThumbnailWidthsAndCacheFiles) {
  open_session(photos_);
  const fs::path wide = photos_ / "wide.jpg";
  struct Case {
    std::string w;
    std::uint32_t expect_w;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  const Case cases[] = {{"", 1600, {1600, 800}},
                        {"&w=abc", 1600, {1600, 800}},
                        {"&w=-5", 1600, {1600, 800}},
                        {"&w=", 1600, {1600, 800}},
                        {"&w=4294967296", 1600, {1600, 800}},
                        {"&w=+800", 1600, {1600, 800}},
                        {"&w=%2B800", 800, {800, 400}},
                        {"&w=0", 0, {1, 1}},
                        {"&w=5000", 5000, {2000, 1000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    auto res = image(wide, c.w);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(jpeg_size(res->body), c.size);
    const fs::path cache = thumbnail_cache_path(photos_, wide.string(), c.expect_w);
    EXPECT_TRUE(read_bytes(cache) == res->body) << cache;
  }
  // A photo in a sub-folder is cached in that sub-folder.
  const fs::path sub = photos_ / "sub" / "a.jpg";
  auto res = image(sub, "&w=100");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(fs::exists(thumbnail_cache_path(photos_ / "sub", sub.string(), 100)));
  EXPECT_EQ(jpeg_size(res->body), (std::pair<std::uint32_t, std::uint32_t>{100, 66}));
}

TEST_F(ImageRoutes, StalePhotoIsDecodedAgain) {
  open_session(photos_);
  const fs::path p = photos_ / "sub" / "a.jpg";
  auto first = image(p, "&w=64");
  ASSERT_TRUE(first);
  EXPECT_EQ(jpeg_size(first->body), (std::pair<std::uint32_t, std::uint32_t>{64, 42}));
  // The photo changes (a different shape) and is newer than its thumbnail.
  write_bytes(p, jpeg_of(gradient_image(100, 200)));
  fs::last_write_time(p,
                      fs::last_write_time(thumbnail_cache_path(photos_ / "sub", p.string(), 64)) +
                          std::chrono::seconds(3));
  auto second = image(p, "&w=64");
  ASSERT_TRUE(second);
  EXPECT_EQ(jpeg_size(second->body), (std::pair<std::uint32_t, std::uint32_t>{32, 64}));
  EXPECT_TRUE(read_bytes(thumbnail_cache_path(photos_ / "sub", p.string(), 64)) == second->body);
}

// A folder emptied and filled from the next card: the new photos carry the
// old names and their own times, kept by the copy. A thumbnail is answered
// from the cache only while the photo is the file it was made from.
TEST_F(ImageRoutes, APhotoReplacedUnderItsNameIsShownAsItIsNow) {
  open_session(photos_);
  constexpr std::array<int, 3> kRed = {255, 0, 0}, kBlue = {0, 0, 255};
  const DecodedImage red = solid_image(600, 400, 255, 0, 0);
  const DecodedImage blue = solid_image(600, 400, 0, 0, 255);
  const std::int64_t t0 = 1'700'000'000;
  const long ns0 = 123'456'789;
  struct Case {
    const char* name;
    std::string before, after;
    std::int64_t later_seconds;  // the new file's time against the old one's
    long later_nanoseconds;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", jpeg_of(red), jpeg_of(blue), -365 * 86400, 0},  // a year older
      // Same size (uncompressed), same second, another nanosecond.
      {"IMG_0002.BMP", bmp_of(red), bmp_of(blue), 0, 1000},
      // The very same time, another size.
      {"IMG_0003.JPG", jpeg_of(red), jpeg_of(solid_image(640, 400, 0, 0, 255)), 0, 0},
  };
  ASSERT_EQ(cases[1].before.size(), cases[1].after.size());
  ASSERT_NE(cases[2].before.size(), cases[2].after.size());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = photos_ / c.name;
    write_bytes(p, c.before);
    set_file_time(p, t0, ns0);
    for (const char* w : {"240", "400", "1600"}) {
      auto res = image(p, std::string("&w=") + w);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      EXPECT_TRUE(looks_like(centre_of(res->body), kRed)) << w;
    }
    // The photo left as it is: answered from its cache file, not made again.
    const fs::path cache = thumbnail_cache_path(photos_, p.string(), 1600);
    const ino_t made = inode_of(cache);
    ASSERT_NE(made, 0u);
    auto again = image(p, "&w=1600");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body == read_bytes(cache));
    EXPECT_EQ(inode_of(cache), made);

    // The next card's photo under the same name.
    fs::remove(p);
    write_bytes(p, c.after);
    set_file_time(p, t0 + c.later_seconds, ns0 + c.later_nanoseconds);
    if (c.later_seconds == 0 && file_time_of(p).tv_nsec != ns0 + c.later_nanoseconds) {
      // A file system that keeps whole seconds only cannot tell these apart.
      std::cout << "file times without nanoseconds here: " << c.name << " not checked\n";
      continue;
    }
    for (const char* w : {"240", "400", "1600"}) {
      auto res = image(p, std::string("&w=") + w);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      EXPECT_TRUE(looks_like(centre_of(res->body), kBlue)) << w;
      EXPECT_TRUE(read_bytes(thumbnail_cache_path(photos_, p.string(), std::stoul(w))) == res->body)
          << w;
    }
  }
}

// Whatever stands at a cache file's place that we did not write for this
// photo is made again (or, where no file can go, passed over): never
// answered, never followed, never waited on.
TEST_F(ImageRoutes, OddCacheFilesAreMadeAgain) {
  open_session(photos_);
  client_->set_read_timeout(10, 0);
  const fs::path p = photos_ / "odd.jpg";
  write_bytes(p, jpeg_of(gradient_image(300, 200)));
  auto fresh = image(p, "&w=100");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(jpeg_size(fresh->body), (std::pair<std::uint32_t, std::uint32_t>{100, 66}));
  const std::string good = fresh->body;
  const fs::path cache = thumbnail_cache_path(photos_, p.string(), 100);
  const fs::path other_width = thumbnail_cache_path(photos_, p.string(), 50);
  ASSERT_TRUE(image(p, "&w=50"));
  ASSERT_TRUE(fs::is_regular_file(other_width));

  struct Case {
    const char* name;
    std::function<void()> plant;
    bool file_after;  // a cache file can take the place again
  };
  const Case cases[] = {
      {"an unmarked picture of another photo",
       [&] { write_bytes(cache, jpeg_of(quadrant_image(100, 66), 75)); }, true},
      {"cut off", [&] { write_bytes(cache, good.substr(0, good.size() / 2)); }, true},
      {"a link to another thumbnail of the photo", [&] { fs::create_symlink(other_width, cache); },
       true},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0644), 0); }, true},
      {"larger than any thumbnail",
       [&] {
         write_bytes(cache, good);
         fs::resize_file(cache, (std::uintmax_t{256} << 20) + 4096);
         std::ofstream(cache, std::ios::binary | std::ios::app) << "\xFF\xD9";
       },
       true},
      {"a folder", [&] { fs::create_directory(cache); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    c.plant();
    auto res = image(p, "&w=100");
    // A reader stuck on the pipe would wait for a writer: be that writer
    // once the answer is in, so that nothing is left hanging.
    if (fs::is_fifo(fs::symlink_status(cache))) {
      const int fd = ::open(cache.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == good) << res->body.size() << " bytes";
    if (c.file_after) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
      EXPECT_TRUE(read_bytes(cache) == good);
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(cache)));
    }
  }
  EXPECT_TRUE(fs::is_regular_file(other_width));
}

TEST_F(ImageRoutes, PlaceholderAndUnwritableCache) {
  open_session(photos_);
  for (const fs::path& p : {photos_ / "broken.jpg", photos_ / "missing.jpg", photos_ / "sub"}) {
    auto res = image(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << p;
    EXPECT_EQ(res->get_header_value("X-Image-Status"), "failed") << p;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
  }
  // A file where the cache folder would go: nothing can be cached, every
  // request decodes anew and still succeeds.
  write_bytes(dir_ / "ro" / "_quorvel", "in the way");
  write_bytes(dir_ / "ro" / "p.jpg", jpeg_of(gradient_image(50, 40)));
  open_session(dir_ / "ro");
  for (int i = 0; i < 2; ++i) {
    auto res = image(dir_ / "ro" / "p.jpg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(jpeg_size(res->body), (std::pair<std::uint32_t, std::uint32_t>{50, 40}));
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "ro" / "_quorvel"));
}

// A pipe named like a photo, there from the start or put in a photo's place
// after its thumbnail was made, is answered at once as a photo that cannot be
// read: the thumbnail's placeholder, the original's 404. Requests that waited
// for a writer would hold their workers, and with more of them than the
// server has workers no other route would be answered.
TEST_F(ImageRoutes, APipeInAPhotosPlaceIsAnsweredAtOnceAsUnreadable) {
  open_session(photos_);
  const fs::path pipe = photos_ / "IMG_0051.JPG";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path replaced = photos_ / "sub" / "a.jpg";
  auto made = image(replaced, "&w=240");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->get_header_value("Content-Type"), "image/jpeg");
  fs::remove(replaced);
  ASSERT_EQ(::mkfifo(replaced.c_str(), 0600), 0);

  struct Answer {
    std::string route;
    int status = 0;
    std::string type, image_status, body;
  };
  const std::size_t workers = std::max<std::size_t>(16, std::thread::hardware_concurrency());
  std::vector<Answer> answers(workers + 4);
  int status_code = 0;
  testing::within_wait(photos_, [&] {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const fs::path& photo = i % 2 == 0 ? pipe : replaced;
      const std::string path = "path=" + encode_query(photo.string());
      answers[i].route = i % 3 == 0   ? "/api/image?" + path + "&w=240"
                         : i % 3 == 1 ? "/api/image?" + path + "&w=1600"
                                      : "/api/image_original?" + path;
      threads.emplace_back([&, i] {
        auto c = server_.client();
        c->set_url_encode(false);
        // Longer than the guard's wait, so that a request held on the pipe
        // is still there to be released.
        c->set_read_timeout(60, 0);
        if (auto res = c->Get(answers[i].route)) {
          answers[i].status = res->status;
          answers[i].type = res->get_header_value("Content-Type");
          answers[i].image_status = res->get_header_value("X-Image-Status");
          answers[i].body = res->body;
        }
      });
    }
    auto c = server_.client();
    c->set_read_timeout(60, 0);
    if (auto status = c->Get("/api/status")) status_code = status->status;
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(status_code, 200);
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.route);
    if (a.route.starts_with("/api/image_original")) {
      EXPECT_EQ(a.status, 404);
      EXPECT_TRUE(a.body.empty());
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.type, "image/svg+xml");
      EXPECT_EQ(a.image_status, "failed");
    }
  }
}

// A photo another program keeps a lease on (a file server sharing the
// folder): its thumbnail is the placeholder and its original a 404, as for
// any photo that cannot be read, after a moment rather than the kernel's 45 s
// with a server worker held; once the lease is given up it is served.
TEST_F(ImageRoutes, APhotoAnotherProgramKeepsALeaseOnIsAnsweredAsUnreadable) {
  open_session(photos_);
  const fs::path photo = photos_ / "leased.jpg";
  write_bytes(photo, jpeg_of(gradient_image(300, 200)));
  testing::FileLease lease(photo);
  if (!lease.held()) GTEST_SKIP() << lease.refusal();
  const std::string path = "path=" + encode_query(photo.string());
  for (const std::string& query : {path + "&w=240", path + "&w=1600"}) {
    SCOPED_TRACE(query);
    const auto res = testing::while_leased(lease, [&] { return get("/api/image", query); });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(res->get_header_value("X-Image-Status"), "failed");
  }
  const auto original =
      testing::while_leased(lease, [&] { return get("/api/image_original", path); });
  ASSERT_TRUE(original);
  EXPECT_EQ(original->status, 404);
  EXPECT_TRUE(lease.asked());

  lease.release();
  const auto served = image(photo, "&w=240");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(jpeg_size(served->body), (std::pair<std::uint32_t, std::uint32_t>{240, 160}));
}

// The pages read the session's state file and the analysis cache through
// this route. Each is served up to what the session can have made of it;
// one beyond that, however its name is spelled, or a sparse one is answered
// as a file that cannot be read, at once. Any other file of the folder is
// served whatever its size.
TEST_F(ImageRoutes, OurWorkFilesAreServedNoLargerThanTheSessionCanHaveMadeThem) {
  open_session(photos_);
  std::uint64_t state_limit = 0;
  {
    std::lock_guard lock(server_.shared_state()->mutex);
    SessionState& s = *server_.shared_state()->session;
    s.groups.push_back(
        new_group_state({(photos_ / "wide.jpg").string(), (photos_ / "sub" / "a.jpg").string()}));
    s.groups.push_back(new_group_state({(photos_ / "broken.jpg").string()}));
    s.companions[(photos_ / "wide.jpg").string()] = {(photos_ / "wide.xmp").string()};
    state_limit = state_file_byte_limit(s);
  }
  const std::pair<std::string_view, std::uint64_t> files[] = {
      {kSessionStateFileName, state_limit},
      {kInfoCacheFileName, info_cache_byte_limit(3)},
  };
  const auto padded = [](std::string text, std::uint64_t size) {
    text.resize(static_cast<std::size_t>(size), ' ');
    return text;
  };
  for (const auto& [name, limit] : files) {
    SCOPED_TRACE(std::string(name));
    const fs::path file = photos_ / std::string(name);
    const std::string query = "path=" + encode_query(file.string());
    write_bytes(file, padded("{}", limit));
    auto within = get("/api/image_original", query);
    ASSERT_TRUE(within);
    EXPECT_EQ(within->status, 200);
    EXPECT_EQ(within->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(within->body.size(), limit);
    EXPECT_TRUE(within->body.starts_with("{}  "));

    write_bytes(file, padded("{}", limit + 1));
    for (const std::string& spelled : {file.string(), photos_.string() + "/./" + std::string(name),
                                       photos_.string() + "//" + std::string(name)}) {
      SCOPED_TRACE(spelled);
      auto beyond = get("/api/image_original", "path=" + encode_query(spelled));
      ASSERT_TRUE(beyond);
      EXPECT_EQ(beyond->status, 404);
      EXPECT_TRUE(beyond->body.empty());
    }

    write_bytes(file, "{}");
    ASSERT_EQ(::truncate(file.c_str(), std::int64_t{100} << 30), 0);  // 100 GiB, nothing stored
    auto sparse = get("/api/image_original", query);
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->status, 404);
    EXPECT_TRUE(sparse->body.empty());
  }
  const fs::path other = photos_ / "notes.json";
  write_bytes(other, padded("{}", state_limit + 1));
  auto served = get("/api/image_original", "path=" + encode_query(other.string()));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), state_limit + 1);
}

TEST_F(ImageRoutes, ConcurrentRequestsNeverSeeAPartialCacheFile) {
  open_session(photos_);
  const fs::path wide = photos_ / "wide.jpg";
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = server_.client();
      c->set_url_encode(false);
      auto res = c->Get("/api/image?path=" + encode_query(wide.string()) + "&w=700");
      if (res && res->status == 200) bodies[i] = res->body;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& b : bodies)
    EXPECT_EQ(jpeg_size(b), (std::pair<std::uint32_t, std::uint32_t>{700, 350}));
  const fs::path cache = thumbnail_cache_path(photos_, wide.string(), 700);
  EXPECT_EQ(jpeg_size(read_bytes(cache)), (std::pair<std::uint32_t, std::uint32_t>{700, 350}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no staged files left behind
}

TEST_F(ImageRoutes, OriginalsAreServedAsBytes) {
  open_session(photos_);
  write_bytes(photos_ / "x.heic", "heic bytes");
  write_bytes(photos_ / "y.CR2", std::string("raw\0bytes", 9));
  for (const fs::path& p : {photos_ / "wide.jpg", photos_ / "x.heic", photos_ / "y.CR2"}) {
    auto res = get("/api/image_original", "path=" + encode_query(p.string()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == read_bytes(p)) << p;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
  for (const fs::path& p : {photos_ / "sub", photos_ / "nothing.jpg"}) {
    auto res = get("/api/image_original", "path=" + encode_query(p.string()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << p;
    EXPECT_TRUE(res->body.empty());
  }
}

}  // namespace
}  // namespace vorpix
