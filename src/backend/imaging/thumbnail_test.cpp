#include "backend/imaging/thumbnail.h"

#include <gtest/gtest.h>

#include "backend/imaging/path_scope.h"
#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

using namespace imaging_fixtures;

TEST(ThumbnailCachePath, WorkedNames) {
  EXPECT_EQ(thumbnail_cache_path("/photos", "C:\\photos\\IMG_0001.JPG", 1600),
            std::filesystem::path("/photos/_quorvel/thumbs/339474f8318acaae.jpg"));
  EXPECT_EQ(thumbnail_cache_path("/photos", "C:\\photos\\IMG_0001.JPG", 400).filename(),
            "e7a623ad72fa55ca.jpg");
  // The text is hashed as received: another separator is another file.
  EXPECT_NE(thumbnail_cache_path("/p", "C:/photos/IMG_0001.JPG", 1600).filename(),
            "339474f8318acaae.jpg");
}

TEST(ThumbnailWidth, ParsesDigitsWithOptionalPlus) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint32_t expect;
  };
  const Case cases[] = {{std::nullopt, 1600},
                        {"abc", 1600},
                        {"-5", 1600},
                        {"", 1600},
                        {"4294967296", 1600},
                        {" 800", 1600},
                        {"800 ", 1600},
                        {"+800", 800},
                        {"800", 800},
                        {"0", 0},
                        {"4294967295", 4294967295u},
                        {"+", 1600},
                        {"00042", 42}};
  for (const Case& c : cases)
    EXPECT_EQ(parse_thumbnail_width(c.text), c.expect) << (c.text ? *c.text : "<none>");
}

TEST(PathScope, ComponentContainment) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"C:\\photos", "C:\\photos\\a.jpg", true},
      {"C:\\photos", "C:\\photos\\sub\\a.jpg", true},
      {"C:\\photos", "c:\\photos\\a.jpg", true},    // drive letters ignore case
      {"C:\\photos", "C:\\Photos\\a.jpg", false},   // other components do not
      {"C:\\photos", "C:\\photos2\\a.jpg", false},  // components, not text prefixes
      {"C:\\photos", "C:\\photos\\..\\other\\a.jpg", false},
      {"C:\\photos", "C:/photos//./a.jpg", true},
      {"/home/u/photos", "/home/u/photos", true},  // the folder itself
      {"/home/u/photos", "/home/u/photos/", true},
      {"/home/u/photos/", "/home/u/photos/x/y.jpg", true},
      {"/home/u/photos", "/home/u/photos/sub/../a.jpg", false},
      {"/home/u/photos", "/home/u/photos\\..\\secret", false},
      {"/home/u/photos", "home/u/photos/a.jpg", false},  // relative is not under an absolute folder
      {"/home/u/photos", "/home/u", false},
      {"/home/u/photos", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_within_folder(c.folder, c.path), c.inside) << c.folder << " | " << c.path;
  EXPECT_FALSE(path_within_folder("/p", std::string_view("/p/a.jpg\0.png", 14)));
}

TEST(PathScope, ResolvedLinksMustStayInside) {
  TempDir dir;
  const auto session = dir / "session";
  write_bytes(session / "a.jpg", "x");
  write_bytes(dir / "outside" / "secret.jpg", "x");
  std::filesystem::create_symlink(dir / "outside" / "secret.jpg", session / "link.jpg");
  std::filesystem::create_directory_symlink(dir / "outside", session / "linked_dir");
  std::filesystem::create_symlink(session / "a.jpg", session / "inner_link.jpg");
  EXPECT_TRUE(resolved_within_folder(session, session / "a.jpg"));
  EXPECT_TRUE(resolved_within_folder(session, session / "inner_link.jpg"));
  EXPECT_TRUE(resolved_within_folder(session, session / "not_yet.jpg"));
  EXPECT_FALSE(resolved_within_folder(session, session / "link.jpg"));
  EXPECT_FALSE(resolved_within_folder(session, session / "linked_dir" / "secret.jpg"));
  // A session folder reached through a link still contains its own files.
  std::filesystem::create_directory_symlink(session, dir / "alias");
  EXPECT_TRUE(resolved_within_folder(dir / "alias", dir / "alias" / "a.jpg"));
}

TEST(Thumbnail, CachesAndRebuildsWhenThePhotoChanges) {
  TempDir dir;
  const auto photo = dir / "p.jpg";
  write_bytes(photo, jpeg_of(gradient_image(400, 300)));
  auto first = thumbnail_jpeg(photo, photo.string(), 100);
  ASSERT_TRUE(first) << first.error().text;
  const auto cache = thumbnail_cache_path(dir.path(), photo.string(), 100);
  ASSERT_TRUE(std::filesystem::exists(cache));
  EXPECT_EQ(read_bytes(cache), *first);
  // Nothing but the cache file is left in the cache folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);

  // A cache file made from the photo as it is now is answered as it is,
  // even when its picture differs from a fresh encode, and whatever its own
  // time.
  std::string tampered = *first;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  write_bytes(cache, tampered);
  std::filesystem::last_write_time(
      cache, std::filesystem::last_write_time(photo) - std::chrono::hours(24 * 365));
  auto hit = thumbnail_jpeg(photo, photo.string(), 100);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, tampered);

  // The photo touched since: decoded again and overwritten.
  std::filesystem::last_write_time(
      photo, std::filesystem::last_write_time(photo) + std::chrono::nanoseconds(1000));
  auto rebuilt = thumbnail_jpeg(photo, photo.string(), 100);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(*rebuilt, tampered);
  EXPECT_EQ(rebuilt->size(), first->size());
  EXPECT_EQ(read_bytes(cache), *rebuilt);
}

TEST(Thumbnail, OnlyADecodeTakesFromTheMemoryBudget) {
  TempDir dir;
  const auto photo = dir / "p.jpg";
  write_bytes(photo, jpeg_of(gradient_image(400, 300)));
  MemoryBudget budget({64ull << 20, 64ull << 20});
  auto first = thumbnail_jpeg(photo, photo.string(), 100, &budget);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.most_holds(), 1u);

  // With the budget full, the cached thumbnail is still answered, and a
  // thumbnail that must be decoded waits for room until its deadline, then
  // says it was only busy.
  auto everything = budget.admit(64ull << 20);
  ASSERT_TRUE(everything);
  const DecodeControl soon{.cancelled = {},
                           .deadline = DecodeControl::Clock::now() + std::chrono::milliseconds(50)};
  auto hit = thumbnail_jpeg(photo, photo.string(), 100, &budget, soon);
  ASSERT_TRUE(hit) << hit.error().text;
  EXPECT_EQ(*hit, *first);
  auto miss = thumbnail_jpeg(photo, photo.string(), 120, &budget, soon);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().busy);
  EXPECT_NE(miss.error().text.find("内存不足: 等待"), std::string::npos) << miss.error().text;

  // A photo larger than the whole budget is no thumbnail, and not busy.
  everything->release();
  MemoryBudget tiny({1u << 20, 1u << 20});
  auto refused = thumbnail_jpeg(photo, photo.string(), 140, &tiny);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().busy);
  EXPECT_TRUE(refused.error().text.starts_with("内存不足: 解码这张图片需要"))
      << refused.error().text;
}

}  // namespace
}  // namespace vorpix
