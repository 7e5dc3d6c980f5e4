#include "backend/platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/file_lease.h"
#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::within_wait;
using testing::write_bytes;

// A Unix socket bound at \p path, closed with the object (the name stays).
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Everything that is not a regular file is refused at once, without waiting
// for a writer, whatever way it is reached.
TEST(OpenRegularFile, RefusesEverythingButARegularFileAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "IMG_0051.JPG").c_str(), 0600), 0);
  fs::create_symlink(dir / "IMG_0051.JPG", dir / "link_to_pipe.jpg");
  fs::create_directory(dir / "folder.jpg");
  const BoundSocket socket(dir / "socket.jpg");
  ASSERT_TRUE(socket.bound());
  fs::create_symlink("/dev/null", dir / "device.jpg");
  write_bytes(dir / "photo.jpg", "bytes");
  fs::create_symlink(dir / "photo.jpg", dir / "link_to_photo.jpg");

  struct Case {
    fs::path path;
    LinkPolicy links;
    int code;
    std::string text;
  };
  const auto not_regular = [](const fs::path& p) { return p.string() + " is not a regular file"; };
  const Case cases[] = {
      {dir / "IMG_0051.JPG", LinkPolicy::follow, 0, not_regular(dir / "IMG_0051.JPG")},
      {dir / "link_to_pipe.jpg", LinkPolicy::follow, 0, not_regular(dir / "link_to_pipe.jpg")},
      // A socket cannot be opened at all.
      {dir / "socket.jpg", LinkPolicy::follow, ENXIO, "No such device or address (os error 6)"},
      {dir / "device.jpg", LinkPolicy::follow, 0, not_regular(dir / "device.jpg")},
      {dir / "folder.jpg", LinkPolicy::follow, EISDIR, "Is a directory (os error 21)"},
      {dir / "missing.jpg", LinkPolicy::follow, ENOENT, "No such file or directory (os error 2)"},
      {dir / "IMG_0051.JPG", LinkPolicy::refuse, 0, not_regular(dir / "IMG_0051.JPG")},
      {dir / "link_to_photo.jpg", LinkPolicy::refuse, ELOOP,
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    const auto opened = within_wait(dir.path(), [&] { return open_regular_file(c.path, c.links); });
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_EQ(opened.error().text, c.text);
  }
}

TEST(OpenRegularFile, GivesABlockingDescriptorAndANameForTheVeryFileOpened) {
  TempDir dir;
  write_bytes(dir / "IMG_1.JPG", "the photo");
  fs::create_symlink(dir / "IMG_1.JPG", dir / "link.jpg");
  for (const char* name : {"IMG_1.JPG", "link.jpg"}) {
    SCOPED_TRACE(name);
    auto file = open_regular_file(dir / name);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    EXPECT_EQ(file->size(), 9u);
    EXPECT_TRUE(S_ISREG(file->status().st_mode));
    EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
    EXPECT_EQ(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    char buffer[16] = {};
    EXPECT_EQ(::read(file->fd(), buffer, sizeof buffer), 9);
  }

  // The photo is replaced by a pipe after it was opened: the descriptor's
  // name still opens the photo, and never waits on the pipe.
  auto file = open_regular_file(dir / "IMG_1.JPG");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::rename(dir / "pipe", dir / "IMG_1.JPG");
  EXPECT_EQ(within_wait(dir.path(), [&] { return read_bytes(file->fd_path()); }), "the photo");

  const int fd = file->fd();
  EXPECT_EQ(file->release(), fd);
  EXPECT_EQ(file->fd(), -1);
  EXPECT_EQ(::close(fd), 0);  // still open: released, not closed
}

// A file another program holds a lease on (a file server sharing the
// folder, a sync tool): the open asks the holder to let go and opens the file
// when it does so at once; a holder that keeps the lease costs a moment, then
// the file is reported in use, by name.
TEST(OpenRegularFile, AFileUnderALeaseOpensWhenLetGoAndIsReportedInUseWhenKept) {
  TempDir dir;
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "let go when asked" : "kept");
    const fs::path photo = dir / (lets_go ? "let_go.jpg" : "kept.jpg");
    write_bytes(photo, "leased");
    testing::FileLease lease(photo);
    if (!lease.held()) GTEST_SKIP() << lease.refusal();
    std::thread holder;
    if (lets_go) {
      holder = std::thread([&] {
        if (lease.wait_until_asked()) lease.release();
      });
    }
    const auto opened = testing::while_leased(lease, [&] { return open_regular_file(photo); });
    if (holder.joinable()) holder.join();
    if (lets_go) {
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      EXPECT_EQ(read_bytes(opened->fd_path()), "leased");
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, EWOULDBLOCK);
      EXPECT_EQ(opened.error().text, photo.string() +
                                         " is in use by another program (it holds a lease on "
                                         "the file)");
      EXPECT_TRUE(lease.asked()) << "the open asked the holder to let go";
    }
  }
}

}  // namespace
}  // namespace vorpix
