/*
 * Builds small folders of empty files and named pipes and checks which photo entries the listing
 * makes of them. Most tests go through expect_listing, which has listing_of create the files, list
 * them and turn the entries into relative paths, then compares entries and companions in order.
 * The remaining tests call the listing directly to cover missing folders, unreadable names and
 * stops.
 */
#include "backend/job/folder_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "support/job_fixtures.h"

namespace vorpix {
namespace {

using testing::JobTempDir;
using testing::write_bytes;

struct Expected {
  std::string path;
  std::string analysis;
  std::vector<std::string> companions;
};

// Lists a folder holding \p files (empty files; named pipes for the names
// in \p pipes) and answers the entries with paths relative to the folder.
std::vector<Expected> listing_of(const std::vector<std::string>& files,
                                 const std::set<std::string>& pipes = {}) {
  JobTempDir dir;
  for (const auto& f : files) {
    if (pipes.contains(f)) {
      // Needs no reader or writer at the other end: the listing calls stat on the pipe, whereas
      // opening it could block. A name in pipes has an effect only if files lists it too.
      EXPECT_EQ(::mkfifo((dir / f).c_str(), 0600), 0) << f;
    } else {
      write_bytes(dir / f, "");
    }
  }
  std::vector<Expected> out;
  for (const auto& e : list_folder_images(dir.path()).value()) {
    Expected x;
    x.path = e.path.lexically_relative(dir.path()).string();
    x.analysis = e.analysis_path ? e.analysis_path->lexically_relative(dir.path()).string() : "";
    for (const auto& c : e.companions)
      x.companions.push_back(c.lexically_relative(dir.path()).string());
    out.push_back(std::move(x));
  }
  return out;
}

void expect_listing(const std::vector<std::string>& files, const std::vector<Expected>& want,
                    const std::set<std::string>& pipes = {}) {
  const auto got = listing_of(files, pipes);
  // The loop below indexes both vectors. A failure here leaves only this helper, so the test goes
  // on with its next listing.
  ASSERT_EQ(got.size(), want.size()) << "files: " << ::testing::PrintToString(files);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].analysis, want[i].analysis) << want[i].path;
    EXPECT_EQ(got[i].companions, want[i].companions) << want[i].path;
  }
}

TEST(FolderListing, GroupsCompanionsByStem) {
  expect_listing({"IMG_1.CR2", "IMG_1.JPG", "img_1.xmp"},
                 {{"IMG_1.CR2", "IMG_1.JPG", {"IMG_1.JPG", "img_1.xmp"}}});
  expect_listing({"A.jpg", "A.png"}, {{"A.jpg", "A.jpg", {"A.png"}}});
  // A HEIC file beside a standard image or a RAW file is left out entirely, not even kept as a
  // companion.
  expect_listing({"B.heic", "B.jpg"}, {{"B.jpg", "B.jpg", {}}});
  expect_listing({"C.nef"}, {{"C.nef", "C.nef", {}}});
  expect_listing({"C.nef", "C.heic"}, {{"C.nef", "C.nef", {}}});
  // Byte order puts "D" before "d", so D.HEIC stands for the photo. Sidecars are appended last,
  // which is why D.xmp follows d.heif.
  expect_listing({"D.HEIC", "d.heif", "D.xmp"}, {{"D.HEIC", "D.HEIC", {"d.heif", "D.xmp"}}});
  expect_listing({"E.xmp"}, {});
  expect_listing({"E.CR2", "e.nef"}, {{"E.CR2", "E.CR2", {"e.nef"}}});
  // The stem of IMG_3.CR2.xmp is "IMG_3.CR2", so it forms a group of its own, and a sidecar alone
  // gives no entry.
  expect_listing({"IMG_3.CR2", "IMG_3.CR2.xmp"}, {{"IMG_3.CR2", "IMG_3.CR2", {}}});
  expect_listing({"X.JPG", "notes.txt", "noext"}, {{"X.JPG", "X.JPG", {}}});
  // The stems differ only in the case of a letter outside ASCII and must still pair up.
  expect_listing({"\xC3\x84RGER.NEF", "\xC3\xA4rger.xmp"},
                 {{"\xC3\x84RGER.NEF", "\xC3\x84RGER.NEF", {"\xC3\xA4rger.xmp"}}});
}

// A pipe under a photo's name is no one's twin or companion: it stands
// alone (and the analysis then names it), and the files beside it make
// their photo without it.
TEST(FolderListing, FilesThatAreNotRegularFilesStandAlone) {
  expect_listing({"IMG_1.CR2", "IMG_1.JPG", "IMG_1.xmp"},
                 {{"IMG_1.CR2", "IMG_1.CR2", {}}, {"IMG_1.JPG", "IMG_1.JPG", {"IMG_1.xmp"}}},
                 {"IMG_1.CR2"});
  expect_listing({"IMG_2.CR2", "IMG_2.JPG", "IMG_2.xmp"},
                 {{"IMG_2.CR2", "IMG_2.CR2", {"IMG_2.xmp"}}, {"IMG_2.JPG", "IMG_2.JPG", {}}},
                 {"IMG_2.JPG"});
  expect_listing({"IMG_3.CR2", "IMG_3.NEF", "IMG_3.JPG"},
                 {{"IMG_3.CR2", "IMG_3.JPG", {"IMG_3.JPG"}}, {"IMG_3.NEF", "IMG_3.NEF", {}}},
                 {"IMG_3.NEF"});
  expect_listing({"IMG_4.JPG", "IMG_4.xmp"}, {{"IMG_4.JPG", "IMG_4.JPG", {}}}, {"IMG_4.xmp"});
  // With both files set apart, the group left over is empty and adds no third entry.
  expect_listing({"IMG_5.CR2", "IMG_5.JPG"},
                 {{"IMG_5.CR2", "IMG_5.CR2", {}}, {"IMG_5.JPG", "IMG_5.JPG", {}}},
                 {"IMG_5.CR2", "IMG_5.JPG"});
}

TEST(FolderListing, SortsComponentWiseAndSkipsWorkFolders) {
  expect_listing({"sub/F.jpg", "F.jpg"}, {{"F.jpg", "F.jpg", {}}, {"sub/F.jpg", "sub/F.jpg", {}}});
  // As plain text the space would sort before the slash; by component, "a" is a prefix of "a
  // b.jpg" and comes first.
  expect_listing({"a b.jpg", "a/b.jpg"}, {{"a/b.jpg", "a/b.jpg", {}}, {"a b.jpg", "a b.jpg", {}}});
  expect_listing({"winners/W.jpg", "losers/L.jpg", "_quorvel/thumbs/T.jpg", "Winners/K.jpg"},
                 {{"Winners/K.jpg", "Winners/K.jpg", {}}});
  expect_listing({"img_1.jpg", "IMG_2.jpg"},
                 {{"IMG_2.jpg", "IMG_2.jpg", {}}, {"img_1.jpg", "img_1.jpg", {}}});
}

TEST(FolderListing, EmptyOrMissingFolderGivesNothing) {
  JobTempDir dir;
  EXPECT_TRUE(list_folder_images(dir.path()).value().empty());
  EXPECT_TRUE(list_folder_images(dir / "missing").value().empty());
}

TEST(FolderListing, NamesThatAreNotUtf8StandAloneAndAreFlagged) {
  JobTempDir dir;
  // Neither 0xFF nor 0xFE occurs in UTF-8, so both stems land under the one key for unreadable
  // names. Pairing within it would make the JPEG a twin of the CR2.
  write_bytes(dir / "bad\xFF.jpg", "");
  write_bytes(dir / "bad\xFE.CR2", "");
  const auto entries = list_folder_images(dir.path()).value();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_TRUE(e.companions.empty());
    EXPECT_FALSE(path_text_is_exact(e.path));
    EXPECT_NE(path_text(e.path).find("\xEF\xBF\xBD"), std::string::npos);
  }
}

// A folder on a slow share lists a few entries a second: the listing asks
// for a stop before each entry, in every sub-folder, and ends at the first
// one it is told, whichever entry that comes at.
TEST(FolderListing, EndsAtTheFirstStopItIsTold) {
  JobTempDir dir;
  for (int f = 0; f < 3; ++f)
    for (int i = 0; i < 10; ++i) write_bytes(dir / fmt::format("day{}/IMG_{:02}.JPG", f, i), "");

  std::size_t asked = 0;
  const auto whole = list_folder_images(dir.path(), [&] {
    ++asked;
    return false;
  });
  ASSERT_FALSE(whole.stopped());
  EXPECT_EQ(whole.value().size(), 30u);
  EXPECT_GT(asked, 30u) << "asked for each entry";

  // The last value is the final look of the full run, when every file is already walked; the
  // listing must still answer Stopped. The predicate says true just once, so a further look would
  // raise the count past stop_at.
  for (const std::size_t stop_at : {std::size_t{1}, std::size_t{7}, std::size_t{25}, asked}) {
    SCOPED_TRACE(stop_at);
    std::size_t looks = 0;
    const auto listed = list_folder_images(dir.path(), [&] { return ++looks == stop_at; });
    EXPECT_TRUE(listed.stopped());
    EXPECT_EQ(looks, stop_at) << "nothing more was listed once it was told";
  }
}

TEST(FolderListing, SupportedImageExtensions) {
  for (const char* yes : {"a.jpg", "a.JPEG", "a.png", "a.Bmp", "a.tif", "a.TIFF", "a.webp"}) {
    EXPECT_TRUE(is_supported_image(yes)) << yes;
  }
  // In std::filesystem a name that only starts with a dot, such as ".jpg", has no extension. HEIC
  // is refused here although the listing accepts it through its own check.
  for (const char* no : {"a.heic", "a.cr2", "a.xmp", "jpg", ".jpg", "a.jpg.txt"}) {
    EXPECT_FALSE(is_supported_image(no)) << no;
  }
}

}  // namespace
}  // namespace vorpix
