#include "backend/imaging/heif_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/imaging/decode.h"
#include "backend/imaging/heif_items.h"
#include "backend/imaging/heif_worker/heif_here.h"
#include "support/heif_files.h"
#include "support/imaging_fixtures.h"

namespace vorpix::imaging_internal {
namespace {

using namespace imaging_fixtures;
namespace fs = std::filesystem;

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The processes this one has started and not reaped, zombies included.
std::vector<std::string> children() {
  std::vector<std::string> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) pids.push_back(pid);
  }
  return pids;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The files of make_heif_files.py, made once for the tests below.
class HeifChild : public HeifFilesTest {
 protected:
  // The photo open and checked, as decode_heif() has it before it starts a
  // worker; the primary item 0 for a file the check refuses (the tests hand
  // those to the worker on purpose).
  struct Checked {
    RegularFile file;
    std::uint32_t primary = 0;
    std::uint64_t claim = 0;
    std::uint64_t items = 0;
  };
  static Checked checked(std::string_view name) {
    auto opened = open_regular_file(file(name));
    if (!opened) throw std::runtime_error(opened.error().text);
    Checked c{std::move(*opened)};
    if (auto claim = check_heif_claims(c.file, "HEIC/HEIF")) {
      c.primary = claim->primary;
      c.claim = claim->held_bytes;
      c.items = claim->items;
    }
    return c;
  }
};

TEST_F(HeifChild, LegalFilesDecodeInTheWorkerToThePixelsOfADecodeHere) {
  // Rows of 161 pixels are not a multiple of libheif's row alignment: its
  // rows have padding ours do not.
  write_bytes(file("odd.jpg"), jpeg_of(gradient_image(161, 99)));
  ASSERT_TRUE(make_heic(file("odd.jpg"), file("odd.heic")));
  for (const char* name : {"grid.heic", "photo_alpha.heic", "photo_av1.heif", "tile_10bit.heic",
                           "tiles_512.heic", "split_extents.heic", "odd.heic"}) {
    SCOPED_TRACE(name);
    const Checked c = checked(name);
    ASSERT_NE(c.primary, 0u);
    auto here = decode_heif_here(c.file.fd(), "HEIC/HEIF", c.primary);
    ASSERT_TRUE(here) << here.error();
    auto worker = decode_image(file(name));
    ASSERT_TRUE(worker) << worker.error();
    EXPECT_EQ(worker->width, here->width);
    EXPECT_EQ(worker->height, here->height);
    EXPECT_TRUE(worker->pixels == here->pixels);
  }
}

// Each way a worker can end without an image: the photo is refused with its
// reason, nothing of the worker is left behind, and the next decode works.
TEST_F(HeifChild, EachWayAWorkerEndsIsARefusalWithItsReason) {
  TempDir dir;
  write_bytes(dir / "not-a-program", "just some text\n");
  ::chmod((dir / "not-a-program").c_str(), 0755);
  // libheif reads the 16384 items of many_items.heic in time that grows
  // with the square of their count: many seconds of processor time, with
  // little memory. The check refuses the file, so it is handed to the
  // worker directly.
  enum class Job { decode, exif };
  struct Case {
    const char* what;
    const char* file;
    Job job = Job::decode;
    std::function<void(HeifChildLimits&)> limit = [](HeifChildLimits&) {};
    // Done to the worker once it runs; true: the caller stops wanting it.
    std::function<bool(pid_t)> act = [](pid_t) { return false; };
    std::optional<std::chrono::milliseconds> deadline_in = {};
    std::optional<fs::path> worker = {};
    const char* says = "";
  };
  const Case cases[] = {
      {.what = "past its memory limit",
       .file = "tiles_512.heic",
       .limit = [](HeifChildLimits& l) { l.memory_bytes = std::uint64_t{1} << 20; },
       .says = "HEIC/HEIF 解码所需内存超出上限: "},
      {.what = "past its processor time",
       .file = "many_items.heic",
       .limit = [](HeifChildLimits& l) { l.cpu_seconds = 1; },
       .says = "HEIC/HEIF 解码超出处理器时间上限: the decoder used more than 1 s"},
      {.what = "the Exif read past its processor time",
       .file = "many_items.heic",
       .job = Job::exif,
       .limit = [](HeifChildLimits& l) { l.cpu_seconds = 1; },
       .says = "HEIC/HEIF 解码超出处理器时间上限: "},
      {.what = "cancelled",
       .file = "many_items.heic",
       .act = [](pid_t) { return true; },
       .says = "HEIC/HEIF 解码已取消: "},
      {.what = "past the caller's deadline",
       .file = "many_items.heic",
       .deadline_in = std::chrono::milliseconds(200),
       .says = "HEIC/HEIF 解码超时: the decode was stopped at its request's deadline"},
      {.what = "past its own bound without a deadline",
       .file = "many_items.heic",
       .limit = [](HeifChildLimits& l) { l.wall = std::chrono::milliseconds(300); },
       .says = "HEIC/HEIF 解码超时: the decoder ran longer than 0.3 s"},
      {.what = "stopped from outside, so stuck",
       .file = "many_items.heic",
       .limit = [](HeifChildLimits& l) { l.stall = std::chrono::milliseconds(300); },
       .act = [](pid_t pid) { return ::kill(pid, SIGSTOP) != 0; },
       .says = "HEIC/HEIF 解码进程停止响应: the decoder used no processor time for 0.3 s"},
      {.what = "killed from outside",
       .file = "many_items.heic",
       .act = [](pid_t pid) { return ::kill(pid, SIGKILL) != 0; },
       .says = "HEIC/HEIF 解码进程被终止: the decoder was killed (SIGKILL)"},
      {.what = "crashed",
       .file = "many_items.heic",
       .act = [](pid_t pid) { return ::kill(pid, SIGSEGV) != 0; },
       .says = "HEIC/HEIF 解码进程异常结束: the decoder crashed (SIGSEGV)"},
      {.what = "missing",
       .file = "grid.heic",
       .worker = dir / "nowhere" / "vorpix-heif-worker",
       .says = "找不到 HEIC/HEIF 解码程序: "},
      {.what = "not a program",
       .file = "grid.heic",
       .worker = dir / "not-a-program",
       .says = "找不到 HEIC/HEIF 解码程序: "},
  };
  const std::size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Checked photo = checked(c.file);
      HeifChildLimits limits = heif_child_limits(photo.claim, photo.file.size(), photo.items);
      limits.memory_bytes = std::max<std::uint64_t>(limits.memory_bytes, std::uint64_t{1} << 30);
      c.limit(limits);
      std::atomic<bool> unwanted{false};
      DecodeControl control{.cancelled = [&] { return unwanted.load(); }};
      if (c.deadline_in) control.deadline = DecodeControl::Clock::now() + *c.deadline_in;
      const HeifChildStart start{.worker = c.worker,
                                 .started = [&](pid_t pid) { unwanted = c.act(pid); }};
      std::string error;
      if (c.job == Job::decode) {
        auto image =
            decode_heif_in_child(photo.file, "HEIC/HEIF", photo.primary, limits, control, start);
        error = image ? "decoded" : image.error();
      } else {
        auto block = read_heif_exif_in_child(photo.file, "HEIC/HEIF", limits, control, start);
        error = block ? "read" : block.error();
      }
      EXPECT_TRUE(starts_with(error, c.says)) << error;
    }
    EXPECT_EQ(children(), std::vector<std::string>{});
    EXPECT_EQ(open_descriptors(), descriptors);
    auto next = decode_image(file("grid.heic"));
    EXPECT_TRUE(next) << next.error();
  }
}

TEST_F(HeifChild, TheWorkerGetsThePhotoAndItsPipesAndNothingElseOfOurs) {
  // A descriptor that would pass to any program started without care (no
  // close-on-exec), and a listening socket like the server's.
  TempDir dir;
  write_bytes(dir / "secret", "x");
  // Both numbered well above the worker's own three.
  const auto high = [](int fd) {
    const int moved = ::fcntl(fd, F_DUPFD, 100);
    ::close(fd);
    return moved;
  };
  const int stray = high(::open((dir / "secret").c_str(), O_RDONLY));
  ASSERT_GE(stray, 0);
  const int listener = high(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat socket_stat {};
  ASSERT_EQ(::fstat(listener, &socket_stat), 0);

  // The worker is looked at as soon as it runs (libheif reads this file
  // for many seconds), then stopped.
  Checked photo = checked("many_items.heic");
  std::vector<std::string> seen;
  std::string environment = "unread";
  std::atomic<bool> looked{false};
  const HeifChildStart start{.started = [&](pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    // posix_spawn may return while the system still sets up the new
    // program (its environment not yet in place): the worker is looked at
    // once its environment can be read.
    const auto read_environment = [&] {
      std::ifstream env(proc / "environ");
      std::stringstream text;
      text << env.rdbuf();
      return text.str();
    };
    while ((environment = read_environment()).empty() && fs::exists(proc))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // What this process holds open, as files (the photo aside).
    std::set<std::pair<dev_t, ino_t>> ours;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0) ours.insert({st.st_dev, st.st_ino});
    }
    ours.erase({photo.file.status().st_dev, photo.file.status().st_ino});
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
      const std::string fd = entry.path().filename().string();
      // One the worker closed again since it was listed is no longer there.
      std::error_code gone;
      const std::string target = fs::read_symlink(entry.path(), gone).string();
      struct stat st {};
      if (gone || ::stat(entry.path().c_str(), &st) != 0) continue;
      bool expected = false;
      if (fd == "0" || fd == "1" || fd == "2") {
        expected = target == "/dev/null";
      } else if (fd == "4") {
        expected = target.rfind("pipe:", 0) == 0;
      } else if (fd == "5") {
        expected = target.rfind("/memfd:", 0) == 0;
      } else {
        // fd 3 is the photo; whatever else the worker opens itself (libheif
        // opens the photo again) is nothing of ours.
        expected = !ours.contains({st.st_dev, st.st_ino});
      }
      if (!expected) seen.push_back(fd + " -> " + target);
    }
    looked = true;
  }};
  const DecodeControl control{.cancelled = [&] { return looked.load(); }};
  // Our standard input is something else than the null device meanwhile.
  const int saved_input = ::dup(0);
  ::dup2(stray, 0);
  auto image = decode_heif_in_child(photo.file, "HEIC/HEIF", 0,
                                    heif_child_limits(photo.claim, photo.file.size(), photo.items),
                                    control, start);
  ::dup2(saved_input, 0);
  ::close(saved_input);
  EXPECT_TRUE(!image && starts_with(image.error(), "HEIC/HEIF 解码已取消"));
  EXPECT_EQ(seen, std::vector<std::string>{});
  EXPECT_EQ(environment, std::string("GLIBC_TUNABLES=glibc.malloc.hugetlb=1\0", 38));
  ::close(stray);
  ::close(listener);
}

TEST_F(HeifChild, SixteenDecodesAtOnceAllGiveTheirImage) {
  const char* names[] = {"grid.heic", "photo_alpha.heic", "photo_av1.heif", "tiles_512.heic"};
  std::vector<DecodedImage> alone;
  for (const char* name : names) {
    auto image = decode_image(file(name));
    ASSERT_TRUE(image) << name << ": " << image.error();
    alone.push_back(std::move(*image));
  }
  std::vector<std::string> wrong(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto image = decode_image(file(names[i % 4]));
      if (!image)
        wrong[i] = image.error();
      else if (image->pixels != alone[i % 4].pixels)
        wrong[i] = "other pixels";
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>(16));
  EXPECT_EQ(children(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorpix::imaging_internal
