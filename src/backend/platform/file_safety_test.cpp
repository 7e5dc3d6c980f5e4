/*
 * Runs the write, move, copy and naming operations on real files in throwaway folders and compares
 * the folder's entries, file contents and error texts afterwards. A table of same-shaped
 * no-replace operations is driven through shared tests for occupied, free and missing paths;
 * separate groups cover copies, atomic writes, free names and moves between file systems. Some
 * cases call the internal functions directly, to force a fallback or to read the errno next to the
 * text. Mid-write failures come from a lowered file-size limit, which holds for the whole process
 * and so is kept to a small scope around the call under test. Cases that depend on leases, a
 * read-only mount or a second file system skip themselves where the machine does not offer these.
 */
#include "backend/platform/file_safety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/platform/file_safety_internal.h"
#include "error/propagate.h"
#include "support/file_lease.h"
#include "support/pipe_guard.h"
#include "support/read_only_mount.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
namespace pi = platform_internal;

// Owns a fresh, uniquely named folder for one test or one loop pass and deletes it with all its
// content at the end of the scope. Names can therefore be reused between passes without one seeing
// the leftovers of another.
class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    // mkdtemp() replaces the six X characters in place, so the template has to be a writable
    // string and path_ is taken from it only after the call.
    std::string tmpl = (base / "vorpix-fs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    // remove_all() deletes symbolic links themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Only the first step of a chain such as dir / "a" / "b" comes here; the result is an fs::path,
  // whose own operator joins the rest.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Creates or truncates the file. The fatal assertion needs a void function and leaves this helper
// only: the calling test carries on after a failure here.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
  ASSERT_TRUE(out.good()) << p;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bare names directly inside the folder, not those in subfolders. Names starting with a dot
// are included, so a forgotten temporary shows up whatever it is called.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Makes content in which a lost, repeated or swapped block is noticed. The i / 4096 term shifts
// the pattern by one for each 4096-byte block: byte 0 is 0 and byte 1 is 131, while byte 4096 is 1
// and byte 4097 is 132.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Lowers the file-size limit so that writes beyond it fail with EFBIG, a real
// kernel error in the middle of a copy. Restores the limit when done.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it before the
    // limit drops is what turns the event into an EFBIG return.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit goes down. The hard limit stays, so an unprivileged process may raise
    // the soft one again in the destructor.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, so no
  // write can meet the low limit with the old handler back in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// Pins the exact wording and numbers that later tests look for as fragments such as "(os error
// 17)".
TEST(OsErrorText, NamesTheMessageAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
}

TEST(ReadFileBytes, WholeContentOrTheSystemText) {
  TempDir dir;
  const std::string bytes = pattern_bytes(200000);  // NUL bytes and more than one buffer
  write_text(dir / "data", bytes);
  write_text(dir / "empty", "");
  EXPECT_EQ(read_file_bytes(dir / "data"), bytes);
  // An empty file is a success holding an empty string, which has to stay distinct from the error
  // a missing file gives.
  EXPECT_EQ(read_file_bytes(dir / "empty"), std::string());
  const auto missing = read_file_bytes(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  const auto folder = read_file_bytes(dir.path());
  ASSERT_FALSE(folder) << "a folder is no empty file";
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  // A pipe is no file either: refused at once, not waited on for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto pipe = testing::within_wait(dir.path(), [&] { return read_file_bytes(dir / "pipe"); });
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), (dir / "pipe").string() + " is not a regular file");
}

TEST(PathExistsExactly, OnlyEnoentCountsAsFree) {
  TempDir dir;
  write_text(dir / "file", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // An expected<bool> equals true or false only when it holds a value, so an error would fail
  // these comparisons instead of passing for "free".
  EXPECT_EQ(path_exists_exactly(dir / "file"), true);
  EXPECT_EQ(path_exists_exactly(dir / "dangling"), true);
  EXPECT_EQ(path_exists_exactly(dir / "missing"), false);
  // A file where a folder is expected: the system cannot say the name is free.
  auto under_file = path_exists_exactly(dir / "file" / "child");
  ASSERT_FALSE(under_file.has_value());
  // The text has to carry both the system's reason and the path that was asked about.
  EXPECT_NE(under_file.error().find("Not a directory (os error 20)"), std::string::npos);
  EXPECT_NE(under_file.error().find((dir / "file" / "child").string()), std::string::npos);

  // Two layers are opened here: the outer one says that lstat() gave a usable answer, the inner
  // one that an entry exists. The link type shows that the link itself was described, since
  // following it would have found nothing.
  auto st = lstat_path(dir / "dangling");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->has_value());
  EXPECT_TRUE(S_ISLNK((*st)->st_mode));
}

// ---------------------------------------------------------------------------
// No-clobber: every no-replace operation against every kind of occupied target.

struct Operation {
  // Shown in failure traces, but also read by TransfersToAFreeName: a name starting with "copy"
  // declares that the source stays. A new entry has to keep to that.
  const char* name;
  // Takes the source first, then the target; on failure it holds the error text.
  std::function<std::expected<void, std::string>(const fs::path&, const fs::path&)> run;
};

// The operations that must all keep the no-replace promise, brought to one signature.
// rename_by_link and the named temporary are called directly because the public functions turn to
// them only where the file system refuses the preferred way.
const std::vector<Operation>& no_replace_operations() {
  static const std::vector<Operation> ops = {
      {"rename_noreplace", [](auto& a, auto& b) { return rename_noreplace(a, b); }},
      {"rename_by_link",
       [](auto& a, auto& b) -> std::expected<void, std::string> {
         // The internal functions fail with an OsError; only its text is passed on, to match the
         // signature of the public ones.
         VORPIX_RETURN_IF_ERROR(pi::rename_by_link(a, b), std::move(_.text));
         return {};
       }},
      {"copy_noreplace", [](auto& a, auto& b) { return copy_noreplace(a, b); }},
      {"copy_noreplace(named temp)",
       [](auto& a, auto& b) -> std::expected<void, std::string> {
         VORPIX_RETURN_IF_ERROR(pi::copy_noreplace_os(a, b, false), std::move(_.text));
         return {};
       }},
      {"move_noreplace", [](auto& a, auto& b) { return move_noreplace(a, b); }},
  };
  return ops;
}

// Tries each operation against each kind of occupied target, 5 x 4 = 20 combinations, each in its
// own folder. The error must be "name taken", and the source, the target and the folder's entries
// must be as before.
TEST(NoReplace, NeverTouchesAnOccupiedTarget) {
  enum class Kind { file, dangling_link, link_to_file, folder };
  const std::vector<std::pair<const char*, Kind>> kinds = {
      {"existing file", Kind::file},
      {"dangling symlink", Kind::dangling_link},
      {"symlink to a file", Kind::link_to_file},
      {"folder", Kind::folder},
  };
  for (const Operation& op : no_replace_operations()) {
    for (const auto& [kind_name, kind] : kinds) {
      SCOPED_TRACE(std::string(op.name) + " onto " + kind_name);
      TempDir dir;
      write_text(dir / "src.jpg", "new photo");
      write_text(dir / "victim", "victim");
      fs::path target = dir / "dst.jpg";
      switch (kind) {
        case Kind::file:
          write_text(target, "old photo");
          break;
        // A check that follows links would call this name free, as nothing exists at the other
        // end. The operations have to see the link itself.
        case Kind::dangling_link:
          fs::create_symlink(dir / "ghost", target);
          break;
        case Kind::link_to_file:
          fs::create_symlink(dir / "victim", target);
          break;
        case Kind::folder:
          fs::create_directory(target);
          break;
      }
      // Taken once the target is in place, so the later comparison shows just what the operation
      // added or removed.
      const auto before = entries(dir.path());

      auto r = op.run(dir / "src.jpg", target);
      ASSERT_FALSE(r.has_value());
      // 17 is EEXIST. It is expected for the folder and the links too, because the search for a
      // free name goes on to the next candidate on that error alone.
      EXPECT_NE(r.error().find("(os error 17)"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(target.string()), std::string::npos) << r.error();

      EXPECT_EQ(entries(dir.path()), before);  // nothing created, nothing left behind
      EXPECT_EQ(read_text(dir / "src.jpg"), "new photo");
      EXPECT_EQ(read_text(dir / "victim"), "victim");
      switch (kind) {
        case Kind::file:
          EXPECT_EQ(read_text(target), "old photo");
          break;
        case Kind::dangling_link:
          EXPECT_TRUE(fs::is_symlink(target));
          // Had the operation written through the dangling link, the data would have created this
          // file.
          EXPECT_FALSE(fs::exists(dir / "ghost"));
          break;
        case Kind::link_to_file:
          EXPECT_EQ(fs::read_symlink(target), dir / "victim");
          break;
        case Kind::folder:
          EXPECT_TRUE(fs::is_empty(target));
          break;
      }
    }
  }
}

TEST(NoReplace, TransfersToAFreeName) {
  for (const Operation& op : no_replace_operations()) {
    SCOPED_TRACE(op.name);
    TempDir dir;
    fs::create_directory(dir / "winners");
    // Large enough that the content check covers many 4096-byte blocks, each with its own shift of
    // the pattern.
    const std::string data = pattern_bytes(300'000);
    write_text(dir / "src.jpg", data);

    auto r = op.run(dir / "src.jpg", dir / "winners" / "src.jpg");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_text(dir / "winners" / "src.jpg"), data);
    // Copies leave the source and the rest remove it; the table tells them apart by the start of
    // the name.
    const bool is_copy = std::string(op.name).starts_with("copy");
    EXPECT_EQ(fs::exists(dir / "src.jpg"), is_copy);
    // Also shows that the named temporary, which is made in the target's folder, is gone after
    // success.
    EXPECT_EQ(entries(dir / "winners"), std::set<std::string>{"src.jpg"});
  }
}

// A missing source and a missing target folder both give ENOENT (2). The final checks show that
// the folder was not created on the way and that the source survived the failed attempt.
TEST(NoReplace, MissingSourceOrFolderFailsWithTheSystemText) {
  for (const Operation& op : no_replace_operations()) {
    SCOPED_TRACE(op.name);
    TempDir dir;
    write_text(dir / "src.jpg", "x");

    auto missing_source = op.run(dir / "absent.jpg", dir / "out.jpg");
    ASSERT_FALSE(missing_source.has_value());
    EXPECT_NE(missing_source.error().find("(os error 2)"), std::string::npos);

    auto missing_folder = op.run(dir / "src.jpg", dir / "no-such" / "out.jpg");
    ASSERT_FALSE(missing_folder.has_value());
    EXPECT_NE(missing_folder.error().find("(os error 2)"), std::string::npos);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"src.jpg"});
    EXPECT_EQ(read_text(dir / "src.jpg"), "x");
  }
}

// ---------------------------------------------------------------------------
// Copies.

TEST(CopyNoReplace, KeepsModificationTimeAndPermissions) {
  // Both kinds of temporary have to carry the metadata over, so the whole check runs once for
  // each.
  for (bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "O_TMPFILE" : "named temporary");
    TempDir dir;
    write_text(dir / "a.cr3", pattern_bytes(5000));
    ASSERT_EQ(::chmod((dir / "a.cr3").c_str(), 0640), 0);
    // utimensat() takes the access time first and the modification time second. The two differ
    // here, so a copy that mixed them up would be caught, and the odd nanoseconds catch one that
    // keeps whole seconds only.
    const timespec times[2] = {{1'600'000'000, 111}, {1'500'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.cr3").c_str(), times, 0), 0);

    auto r = pi::copy_noreplace_os(dir / "a.cr3", dir / "b.cr3", anonymous);
    ASSERT_TRUE(r.has_value()) << r.error().text;

    struct stat st;
    ASSERT_EQ(::stat((dir / "b.cr3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
    // Masks off the file-type bits that st_mode also holds. 0640 differs from the usual 0644, so a
    // default mode would not pass unnoticed.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_text(dir / "b.cr3"), read_text(dir / "a.cr3"));
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a.cr3", "b.cr3"}));
  }
}

// With no bytes to transfer, the copy must still produce a file at the target and not take the
// immediate end of data for a failure.
TEST(CopyNoReplace, EmptySourceGivesEmptyCopy) {
  TempDir dir;
  write_text(dir / "empty.xmp", "");
  ASSERT_TRUE(copy_noreplace(dir / "empty.xmp", dir / "copy.xmp").has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "copy.xmp"));
  EXPECT_EQ(fs::file_size(dir / "copy.xmp"), 0u);
}

TEST(CopyNoReplace, ErrorMidCopyLeavesNoPartialFile) {
  for (bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "O_TMPFILE" : "named temporary");
    TempDir dir;
    fs::create_directory(dir / "winners");
    write_text(dir / "big.jpg", pattern_bytes(1 << 20));

    // Declared outside the block so that the size limit is lifted again before the assertions run.
    pi::OsResult r;
    {
      // The source has 1 << 20 = 1,048,576 bytes and the limit is 65,536, so the copy can get
      // under way but cannot finish.
      FileSizeLimit limit(64 * 1024);
      r = pi::copy_noreplace_os(dir / "big.jpg", dir / "winners" / "big.jpg", anonymous);
    }
    ASSERT_FALSE(r.has_value());
    // The code, not just the text, has to come through, as callers inside the layer decide by it.
    EXPECT_EQ(r.error().code, EFBIG) << r.error().text;
    EXPECT_TRUE(fs::is_empty(dir / "winners"));  // no partial file, no temporary
    EXPECT_EQ(fs::file_size(dir / "big.jpg"), 1u << 20);
  }
}

TEST(CopyNoReplace, RefusesSourcesThatAreNotRegularFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // would block a plain open
  fs::create_directory(dir / "folder");
  for (const char* name : {"pipe", "folder"}) {
    SCOPED_TRACE(name);
    auto r =
        testing::within_wait(dir.path(), [&] { return copy_noreplace(dir / name, dir / "out"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();
    // symlink_status() does not follow links, so even a dangling link left at the target would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out")));
  }
}

// A photo another program keeps a lease on: the copy fails, naming the photo
// and why, and leaves nothing behind.
TEST(CopyNoReplace, ASourceAnotherProgramKeepsALeaseOnIsReportedInUse) {
  TempDir dir;
  write_text(dir / "IMG_7.JPG", "the photo");
  fs::create_directory(dir / "winners");
  testing::FileLease lease(dir / "IMG_7.JPG");
  // Without the lease the copy would simply succeed and the expectations below would be wrong, so
  // the test is skipped with the helper's reason.
  if (!lease.held()) GTEST_SKIP() << lease.refusal();
  const auto r = testing::while_leased(
      lease, [&] { return copy_noreplace(dir / "IMG_7.JPG", dir / "winners/IMG_7.JPG"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (dir / "IMG_7.JPG").string() +
                           " is in use by another program (it holds a lease on the file)");
  EXPECT_TRUE(fs::is_empty(dir / "winners"));
}

// ---------------------------------------------------------------------------
// Atomic writes.

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporary) {
  TempDir dir;
  fs::path state = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(state, "{\"a\":1}").has_value());
  // The second write replaces a file made with the default 0644. Since a new file is renamed into
  // place, the result has the mode of this call and does not inherit the old one.
  ASSERT_TRUE(write_file_atomic(state, "{\"a\":2}", 0600).has_value());
  EXPECT_EQ(read_text(state), "{\"a\":2}");
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"});
}

// Puts three kinds of leftovers at the temporary's name. Each time the write has to succeed with a
// new file of its own, leaving whatever a link points to unchanged or uncreated.
TEST(WriteFileAtomic, NeverFollowsWhatIsPlantedAtTheTemporaryName) {
  enum class Plant { stale_file, link_to_victim, dangling_link };
  for (Plant plant : {Plant::stale_file, Plant::link_to_victim, Plant::dangling_link}) {
    SCOPED_TRACE(static_cast<int>(plant));
    TempDir dir;
    fs::path state = dir / "state.json";
    // Spells out the documented `<path>.tmp` name. If the implementation chose another, the
    // leftovers would no longer be in its way and the test would prove nothing.
    fs::path temp = dir / "state.json.tmp";
    write_text(dir / "victim", "precious");
    switch (plant) {
      case Plant::stale_file:
        write_text(temp, "half-written junk");
        break;
      case Plant::link_to_victim:
        fs::create_symlink(dir / "victim", temp);
        break;
      case Plant::dangling_link:
        fs::create_symlink(dir / "created-through-link", temp);
        break;
    }

    auto r = write_file_atomic(state, "fresh");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_text(state), "fresh");
    // Renaming a link that had been left at the temporary name would have made the final name a
    // link as well.
    EXPECT_FALSE(fs::is_symlink(state));
    EXPECT_EQ(read_text(dir / "victim"), "precious");
    EXPECT_FALSE(fs::exists(dir / "created-through-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

// rename() acts on the directory entry, so a link at the final name is itself replaced by the
// regular file and its former target keeps its content.
TEST(WriteFileAtomic, ReplacesALinkAtTheFinalNameWithoutWritingThroughIt) {
  TempDir dir;
  write_text(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "state.json");
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "fresh").has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(read_text(dir / "state.json"), "fresh");
  EXPECT_EQ(read_text(dir / "victim"), "precious");
}

TEST(WriteFileAtomic, FailureKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  fs::path state = dir / "state.json";
  write_text(state, "old");
  {
    // The old content was written before this point, as the limit of 4 bytes would hit the test's
    // own writes too. The new text has 27 bytes and cannot fit.
    FileSizeLimit limit(4);
    auto r = write_file_atomic(state, "much longer than four bytes");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("File too large"), std::string::npos) << r.error();
    // The staged form must fail at the same point with the same text, adding just the stage.
    auto staged = write_file_atomic_staged(state, "much longer than four bytes");
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().stage, AtomicWriteStage::temporary);
    EXPECT_EQ(staged.error().text, r.error());
  }
  EXPECT_EQ(read_text(state), "old");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"});

  // A folder in the way of the final name: the rename fails, nothing is lost.
  fs::create_directory(dir / "busy");
  write_text(dir / "busy" / "inside", "kept");
  // Here the temporary can be written in full; it is the rename of a file over a folder that the
  // system refuses. That makes this the case for the rename stage.
  auto r = write_file_atomic(dir / "busy", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_text(dir / "busy" / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  auto staged = write_file_atomic_staged(dir / "busy", "data");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().stage, AtomicWriteStage::rename);
  EXPECT_TRUE(staged.error().text.starts_with("rename ")) << staged.error().text;
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));

  // A folder path is not a file to write.
  EXPECT_FALSE(write_file_atomic(dir.path() / "", "data").has_value());
  // Joining an empty name adds a trailing slash, so appending ".tmp" to that path would name a
  // file called ".tmp" inside the folder. It must not be left there.
  EXPECT_FALSE(fs::exists(dir.path() / ".tmp"));
}

// On a read-only file system unlink fails (EROFS) whether or not anything
// is there: a stale temporary is named as the obstacle only when there is
// one, otherwise the failure is the temporary's creation.
TEST(WriteFileAtomic, OnAReadOnlyFileSystemNamesWhatStoppedTheWrite) {
  struct Case {
    const char* what;
    // Whether a leftover temporary is put in place while the folder is still writable.
    bool stale;
    // The word or words the error text must begin with after the stage.
    const char* step;
  };
  for (const Case c : {Case{"nothing in the way", false, "create"},
                       Case{"a stale temporary", true, "remove stale"}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path state = dir / "state.json";
    const fs::path temp = dir / "state.json.tmp";
    if (c.stale) write_text(temp, "half-written");
    // The result is folded into one string that holds both stage and text. An error in the outer
    // value means that the read-only setting could not be had, which skips the test.
    auto said = testing::run_where_read_only(dir.path(), [&] {
      auto r = write_file_atomic_staged(state, "fresh");
      if (r) return std::string("written");
      return (r.error().stage == AtomicWriteStage::temporary ? "temporary: " : "rename: ") +
             r.error().text;
    });
    if (!said) GTEST_SKIP() << said.error();
    // For the first case the whole string reads "temporary: create '<folder>/state.json.tmp':
    // Read-only file system (os error 30)"; with the leftover file, "create" becomes "remove
    // stale".
    EXPECT_EQ(*said, "temporary: " + std::string(c.step) + " '" + temp.string() +
                         "': Read-only file system (os error 30)");
    EXPECT_FALSE(fs::exists(state));
  }
}

// ---------------------------------------------------------------------------
// Free names.

TEST(FileNames, SplitAndNumber) {
  struct Case {
    const char* name;
    const char* stem;
    const char* extension;
    const char* first;
    const char* second;
  };
  // The rows fix the edge cases. A dot in first place does not start an extension, but the second
  // dot of "..x" does. A number already in the name is kept and another is added: "IMG_7_1"
  // becomes "IMG_7_1_1". A trailing dot gives an empty extension and is dropped once a number is
  // added.
  const Case cases[] = {
      {"IMG_0001.JPG", "IMG_0001", "JPG", "IMG_0001_1.JPG", "IMG_0001_2.JPG"},
      {"notes", "notes", "", "notes_1", "notes_2"},
      {".xmp", ".xmp", "", ".xmp_1", ".xmp_2"},
      {"a.tar.gz", "a.tar", "gz", "a.tar_1.gz", "a.tar_2.gz"},
      {"IMG_7_1.CR3", "IMG_7_1", "CR3", "IMG_7_1_1.CR3", "IMG_7_1_2.CR3"},
      {"trailing.", "trailing", "", "trailing_1", "trailing_2"},
      {"..x", ".", "x", "._1.x", "._2.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileNameParts parts = split_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.extension, c.extension);
    // Zero must answer the name untouched. Rebuilding it from its parts would turn "trailing."
    // into "trailing".
    EXPECT_EQ(numbered_file_name(c.name, 0), c.name);
    EXPECT_EQ(numbered_file_name(c.name, 1), c.first);
    EXPECT_EQ(numbered_file_name(c.name, 2), c.second);
  }
  EXPECT_EQ(numbered_file_name("IMG.JPG", 12), "IMG_12.JPG");
}

TEST(FirstFreePath, SkipsEverythingThatExists) {
  TempDir dir;
  write_text(dir / "IMG.JPG", "a");
  fs::create_directory(dir / "IMG_1.JPG");
  fs::create_symlink(dir / "ghost", dir / "IMG_2.JPG");
  // IMG.JPG is a file, IMG_1.JPG a folder and IMG_2.JPG a dangling link. All three count as taken,
  // which leaves number 3.
  EXPECT_EQ(first_free_path(dir.path(), "IMG.JPG"), dir / "IMG_3.JPG");
  EXPECT_EQ(first_free_path(dir.path(), "other.JPG"), dir / "other.JPG");

  write_text(dir / "plain", "x");
  EXPECT_FALSE(first_free_path(dir / "plain", "IMG.JPG").has_value());  // ENOTDIR is not free
}

// Follows the numbering over several transfers into one folder. The plain name, _1 and the
// dangling link _2 are taken, so the first transfer gets _3 and the second, finding that one used,
// gets _4.
TEST(TransferToFreeName, TakesTheNextNameAtTransferTime) {
  for (TransferMode mode : {TransferMode::copy, TransferMode::move}) {
    SCOPED_TRACE(mode == TransferMode::copy ? "copy" : "move");
    TempDir dir;
    fs::path winners = dir / "winners";
    fs::create_directory(winners);
    write_text(winners / "IMG_7.JPG", "first");
    write_text(winners / "IMG_7_1.JPG", "second");
    fs::create_symlink(dir / "ghost", winners / "IMG_7_2.JPG");
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    write_text(dir / "a" / "IMG_7.JPG", "from a");
    write_text(dir / "b" / "IMG_7.JPG", "from b");

    auto first = transfer_to_free_name(dir / "a" / "IMG_7.JPG", winners, "IMG_7.JPG", mode);
    auto second = transfer_to_free_name(dir / "b" / "IMG_7.JPG", winners, "IMG_7.JPG", mode);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*first, winners / "IMG_7_3.JPG");
    EXPECT_EQ(*second, winners / "IMG_7_4.JPG");
    EXPECT_EQ(read_text(*first), "from a");
    EXPECT_EQ(read_text(*second), "from b");
    EXPECT_EQ(read_text(winners / "IMG_7.JPG"), "first");
    EXPECT_EQ(read_text(winners / "IMG_7_1.JPG"), "second");
    EXPECT_TRUE(fs::is_symlink(winners / "IMG_7_2.JPG"));
    EXPECT_FALSE(fs::exists(dir / "ghost"));
    EXPECT_EQ(fs::exists(dir / "a" / "IMG_7.JPG"), mode == TransferMode::copy);

    // A free name the caller still speaks for is passed over.
    write_text(dir / "c.jpg", "from c");
    // Numbers up to _4 are taken by now. _5 is free on disk but claimed by the callback, so it is
    // skipped without being created and the file lands on _6.
    auto third =
        transfer_to_free_name(dir / "c.jpg", winners, "IMG_7.JPG", mode,
                              [&](const fs::path& p) { return p == winners / "IMG_7_5.JPG"; });
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ(*third, winners / "IMG_7_6.JPG");
    EXPECT_FALSE(fs::exists(winners / "IMG_7_5.JPG"));
  }
}

// Any failure other than "name taken" must end the search: with a plain file as the folder, each
// further number would fail in the same way.
TEST(TransferToFreeName, StopsAtTheFirstRealError) {
  TempDir dir;
  write_text(dir / "src.jpg", "x");
  write_text(dir / "not-a-folder", "y");
  for (TransferMode mode : {TransferMode::copy, TransferMode::move}) {
    auto r = transfer_to_free_name(dir / "src.jpg", dir / "not-a-folder", "src.jpg", mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("Not a directory (os error 20)"), std::string::npos) << r.error();
  }
  EXPECT_EQ(read_text(dir / "src.jpg"), "x");
  // The name must be a single entry inside the folder. Empty names, the dot entries and anything
  // with a slash are refused, or a transfer could end up outside the folder it was given.
  for (const char* bad : {"", ".", "..", "../escape.jpg", "sub/x.jpg"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(transfer_to_free_name(dir / "src.jpg", dir.path(), bad, TransferMode::copy));
    EXPECT_FALSE(first_free_path(dir.path(), bad));
  }
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"not-a-folder", "src.jpg"}));
}

// Many writers racing for one name: a check-then-act helper would let two of
// them land on the same destination and one photo would be lost.
TEST(TransferToFreeName, ConcurrentTransfersNeverShareADestination) {
  for (TransferMode mode : {TransferMode::copy, TransferMode::move}) {
    SCOPED_TRACE(mode == TransferMode::copy ? "copy" : "move");
    TempDir dir;
    fs::path out = dir / "out";
    fs::create_directory(out);
    constexpr int kWriters = 8;
    constexpr int kEach = 10;
    for (int w = 0; w < kWriters; ++w) {
      fs::create_directory(dir / std::to_string(w));
      for (int i = 0; i < kEach; ++i) {
        // Each file holds its own "writer:index" text, such as "3:7", so the results can be
        // matched with their sources although all ask for the same name.
        write_text(dir / std::to_string(w) / ("p" + std::to_string(i)),
                   std::to_string(w) + ":" + std::to_string(i));
      }
    }
    // One list per thread, sized before the threads start, so each writes to its own element and
    // no lock is needed.
    std::vector<std::vector<std::string>> errors(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop changes it while the threads run; the shared
      // objects captured by reference outlive the joins below.
      threads.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          auto r = transfer_to_free_name(dir / std::to_string(w) / ("p" + std::to_string(i)), out,
                                         "IMG.JPG", mode);
          if (!r) errors[w].push_back(r.error());
        }
      });
    }
    for (auto& t : threads) t.join();
    // front() is evaluated only when the expectation fails, which means that the list is not
    // empty.
    for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();

    // A multiset keeps duplicates, so both a lost file and one that arrived twice would differ
    // from the 8 x 10 = 80 expected texts.
    std::multiset<std::string> contents;
    for (const auto& e : fs::directory_iterator(out)) contents.insert(read_text(e.path()));
    std::multiset<std::string> expected;
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kEach; ++i) expected.insert(std::to_string(w) + ":" + std::to_string(i));
    EXPECT_EQ(contents, expected);
  }
}

// ---------------------------------------------------------------------------
// Moves across file systems: /dev/shm is a tmpfs apart from the temporary folder.

class CrossDevice : public ::testing::Test {
 protected:
  // Two folders on the same device would let a plain rename succeed, so the device numbers are
  // compared first. A skip here also keeps the test body from running, so the bodies may use both
  // optionals without checking them.
  void SetUp() override {
    struct stat a, b;
    if (::stat("/dev/shm", &a) != 0 || ::stat(fs::temp_directory_path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no second file system to move across";
    }
    shm_.emplace("/dev/shm");
    disk_.emplace();
  }
  // Optional because constructing a TempDir already creates a folder, which should wait until
  // SetUp() has found two file systems.
  std::optional<TempDir> shm_;
  std::optional<TempDir> disk_;
};

TEST_F(CrossDevice, RenameRefusesAndMoveFallsBackToACopy) {
  fs::path src = *shm_ / "IMG.CR3";
  const std::string data = pattern_bytes(200'000);
  write_text(src, data);
  const timespec times[2] = {{1'400'000'000, 0}, {1'400'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  auto renamed = rename_noreplace(src, *disk_ / "IMG.CR3");
  ASSERT_FALSE(renamed.has_value());
  // 18 is EXDEV: the plain rename reports the boundary and does not copy on its own.
  EXPECT_NE(renamed.error().find("(os error 18)"), std::string::npos) << renamed.error();

  write_text(*disk_ / "IMG.CR3", "taken");
  // Joins the two mechanisms: the move has to cross the boundary by copying and still treat the
  // taken name as a reason to try the next number, ending at IMG_1.CR3.
  auto moved = transfer_to_free_name(src, disk_->path(), "IMG.CR3", TransferMode::move);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, *disk_ / "IMG_1.CR3");
  EXPECT_EQ(read_text(*moved), data);
  EXPECT_EQ(read_text(*disk_ / "IMG.CR3"), "taken");
  // The source goes away only after a successful copy; the checks that follow show that its
  // modification time came along, down to the 5 nanoseconds.
  EXPECT_FALSE(fs::exists(src));
  struct stat st;
  ASSERT_EQ(::stat(moved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'400'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
}

TEST_F(CrossDevice, FailedCopyKeepsTheSource) {
  fs::path src = *shm_ / "big.jpg";
  write_text(src, pattern_bytes(1 << 20));
  std::expected<void, std::string> r;
  {
    FileSizeLimit limit(64 * 1024);
    // The rename cannot cross file systems, so this move depends on the copy, which hits the
    // 65,536-byte limit. The source must then keep its full 1,048,576 bytes and the target folder
    // must stay empty.
    r = move_noreplace(src, *disk_ / "big.jpg");
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fs::file_size(src), 1u << 20);
  EXPECT_TRUE(fs::is_empty(disk_->path()));
}

}  // namespace
}  // namespace vorpix
