#include "backend/imaging/folder_walk.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "backend/imaging/file_names.h"
#include "support/imaging_fixtures.h"

// A fault put into the C library's folder listing for the walk's tests. While
// armed, readdir() fails with an I/O error in place of the first entry of a
// listing that names a file (that entry is lost, as a damaged folder block
// loses it) and lists the rest as usual; in the persistent mode it keeps
// failing, as a folder on a failing disk does. Disarmed, it only passes on.
namespace readdir_fault {
enum Mode { off, lose_first_file, persistent };
std::atomic<int> mode{off};
std::atomic<int> failures{0};
std::string lost;  // the entry lost in lose_first_file mode
}  // namespace readdir_fault

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  const int mode = readdir_fault::mode.load();
  if (mode == readdir_fault::persistent) {
    ++readdir_fault::failures;
    errno = EIO;
    return nullptr;
  }
  struct dirent* entry = next(dir);
  if (mode == readdir_fault::lose_first_file && entry != nullptr &&
      std::strchr(entry->d_name, '.') != nullptr && std::strcmp(entry->d_name, ".") != 0 &&
      std::strcmp(entry->d_name, "..") != 0) {
    readdir_fault::mode = readdir_fault::off;
    readdir_fault::lost = entry->d_name;
    ++readdir_fault::failures;
    errno = EIO;
    return nullptr;
  }
  return entry;
}

namespace vorpix {
namespace {

using namespace imaging_fixtures;
namespace fs = std::filesystem;

void touch(const fs::path& p) {
  write_bytes(p, "x");
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(FileNames, RawExtensions) {
  EXPECT_EQ(raw_extensions().size(), 32u);
  EXPECT_TRUE(is_raw_extension(".cr3"));
  EXPECT_FALSE(is_raw_extension(".CR3"));
  EXPECT_FALSE(is_raw_extension(".jpg"));
}

TEST(FolderWalk, GroupsByFolderAndLowerCaseStem) {
  TempDir dir;
  const fs::path root = dir.path();
  for (const char* n :
       {"IMG_0001.CR2", "IMG_0001.JPG", "IMG_0001.xmp", "IMG_0001.CR2.xmp", "b.JPEG", "c.Tif",
        "d.gif", "e.txt", "f.json", "noext", "winners.jpg", "Ärger.PNG", "ärger.webp", ".xmp"}) {
    touch(root / n);
  }
  touch(root / "sub" / "IMG_0001.JPG");
  touch(root / "Winners" / "w.jpg");  // only the exact lower-case name is skipped
  touch(root / "winners" / "x.jpg");
  touch(root / "losers" / "y.jpg");
  touch(root / "_quorvel" / "thumbs" / "0123456789abcdef.jpg");
  fs::create_directories(root / "empty");

  const StemGroups groups = scan_image_folder(root, root).value();

  auto group = [&](const fs::path& folder, const std::string& stem) {
    auto it = groups.find(StemKey{folder, stem});
    return it == groups.end() ? std::vector<std::string>{} : names(it->second);
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(group(root, "img_0001")),
            (std::vector<std::string>{"IMG_0001.CR2", "IMG_0001.JPG", "IMG_0001.xmp"}));
  EXPECT_EQ(group(root, "img_0001.cr2"), (std::vector<std::string>{"IMG_0001.CR2.xmp"}));
  EXPECT_EQ(group(root / "sub", "img_0001"), (std::vector<std::string>{"IMG_0001.JPG"}));
  EXPECT_EQ(group(root, "b"), (std::vector<std::string>{"b.JPEG"}));
  EXPECT_EQ(group(root, "c"), (std::vector<std::string>{"c.Tif"}));
  EXPECT_EQ(group(root, "winners"), (std::vector<std::string>{"winners.jpg"}));
  EXPECT_EQ(group(root / "Winners", "w"), (std::vector<std::string>{"w.jpg"}));
  EXPECT_EQ(sorted(group(root, "ärger")), (std::vector<std::string>{"Ärger.PNG", "ärger.webp"}));
  // ".xmp" is a hidden file with no extension; gif, txt, json are not photos.
  std::size_t files = 0;
  for (const auto& [key, list] : groups) {
    files += list.size();
    EXPECT_NE(key.folder, root / "winners");
    EXPECT_NE(key.folder, root / "losers");
    EXPECT_EQ(key.folder.string().find("_quorvel"), std::string::npos);
  }
  EXPECT_EQ(files, 11u);
}

TEST(FolderWalk, LinkLoopsEndAndUnreadableFoldersAreSilent) {
  TempDir dir;
  const fs::path root = dir.path();
  touch(root / "a" / "one.jpg");
  touch(root / "a" / "b" / "two.jpg");
  fs::create_directory_symlink(root, root / "a" / "b" / "back_to_root");
  fs::create_directory_symlink(root / "a", root / "a" / "b" / "back_to_a");
  fs::create_directory_symlink(root / "nowhere", root / "dangling");

  const StemGroups groups = scan_image_folder(root, root).value();
  std::size_t files = 0;
  for (const auto& [key, list] : groups) files += list.size();
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(groups.count(StemKey{root / "a", "one"}), 1u);
  EXPECT_EQ(groups.count(StemKey{root / "a" / "b", "two"}), 1u);

  // A folder that cannot be listed gives no group.
  const StemGroups untouched = scan_image_folder(root / "missing", root / "missing").value();
  EXPECT_TRUE(untouched.empty());
  if (::geteuid() != 0) {
    touch(root / "locked" / "hidden.jpg");
    fs::permissions(root / "locked", fs::perms::none);
    const StemGroups locked = scan_image_folder(root / "locked", root / "locked").value();
    EXPECT_TRUE(locked.empty());
  }
}

TEST(FolderWalk, AnEntryThatCannotBeReadIsSkippedAndTheRestListed) {
  TempDir dir;
  const fs::path root = dir.path();
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    all.push_back("IMG_" + std::to_string(i) + ".jpg");
    touch(root / all.back());
  }
  readdir_fault::failures = 0;
  readdir_fault::mode = readdir_fault::lose_first_file;
  const StemGroups groups = scan_image_folder(root, root).value();
  readdir_fault::mode = readdir_fault::off;
  ASSERT_EQ(readdir_fault::failures, 1) << "the fault was not met";
  std::vector<std::string> listed;
  for (const auto& [key, list] : groups)
    for (const auto& n : names(list)) listed.push_back(n);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const auto& n : all)
    if (n != readdir_fault::lost) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // A listing that keeps failing is left after a few tries instead of being
  // retried for ever.
  readdir_fault::failures = 0;
  readdir_fault::mode = readdir_fault::persistent;
  const StemGroups none = scan_image_folder(root, root).value();
  readdir_fault::mode = readdir_fault::off;
  EXPECT_TRUE(none.empty());
  EXPECT_GT(readdir_fault::failures, 1);
  EXPECT_LT(readdir_fault::failures, 100);
}

}  // namespace
}  // namespace vorpix
