/*
 * Pins down the path helpers with tables of paths and expected texts, including names that are not
 * valid UTF-8.
 */
#include "text/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorpix {
namespace {

// In ".x.TIFF" the last dot is at index 2, so the leading one does not suppress the extension as
// it does in ".hidden".
TEST(LowercaseExtension, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_1.JPG", ".jpg"},
      {"archive.tar.GZ", ".gz"},
      {".hidden", ""},
      {"noext", ""},
      {"name.", "."},
      {"dir/..", ""},
      {"a/b.PnG", ".png"},
      {"dir.d/file", ""},
      {"photo.ÄRW", ".ärw"},
      {"x.\xFF", ""},
      {"a.jpg/", ".jpg"},
      {"..", ""},
      {"/p/.x.TIFF", ".tiff"},
      {"d/x.JPG/.", ".jpg"},
      {"/", ""},
      {"", ""},
      {"bad\xff.jpg", ".jpg"},
      {"photo.\xffjpg", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(lowercase_extension(path), ext) << path;
}

TEST(LowercaseStem, Table) {
  // The two rows with a 0xFF byte mirror those of the extension table: before the dot it empties
  // the stem, after the dot it leaves the stem readable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/IMG_1.JPG", "img_1"},
      {"/d/a.", "a"},
      {"/d/.hidden", ".hidden"},
      {"/d/noext", "noext"},
      {"/d/x.tar.GZ", "x.tar"},
      {"/d/ÄRGER.ÄRW", "ärger"},
      {"/d/bad\xff.jpg", ""},
      {"/d/photo.\xffjpg", "photo"},
      {"", ""},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(lowercase_stem(path), stem) << path;
}

TEST(PathText, ValidPathsStayExactAndBadBytesEachBecomeOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/photos/Ärger 1.jpg", "/photos/Ärger 1.jpg"},
      {"/tmp/ph\xFFoto", "/tmp/ph" + r + "oto"},
      // Unlike utf8_lossy, a truncated sequence is one replacement per byte.
      {"/a\xE6\x97/b", "/a" + r + r + "/b"},
      {"/s\xED\xA0\x80", "/s" + r + r + r},
  };
  for (const auto& [bytes, text] : cases) {
    const std::filesystem::path p(bytes);
    EXPECT_EQ(path_text(p), text) << bytes;
    // A path is exact just when replacement changes nothing, so the expected flag follows from the
    // row itself.
    EXPECT_EQ(path_text_is_exact(p), bytes == text) << bytes;
  }
}

}  // namespace
}  // namespace vorpix
