#include "backend/watermark/brand_logos.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "support/temp_dir.h"

// The folder listing fails once when told to, as a failing disk or share
// may; otherwise it is the system's own.
std::atomic<int> g_listing_failure_after{-1};
extern "C" dirent* readdir(DIR* dir) {
  using Readdir = dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (g_listing_failure_after.load() == 0) {
    g_listing_failure_after = -1;
    errno = EIO;
    return nullptr;
  }
  if (g_listing_failure_after.load() > 0) --g_listing_failure_after;
  return real(dir);
}

namespace vorpix {
namespace {

using testing::TempDir;
using testing::write_bytes;

// A canvas width no logo of these tests reaches.
constexpr std::uint32_t kWide = 100000;

// A w x h PNG of one BGRA colour.
std::string png(int w, int h, cv::Scalar bgra = {0, 0, 255, 255}) {
  std::vector<std::uint8_t> out;
  cv::imencode(".png", cv::Mat(h, w, CV_8UC4, bgra), out);
  return {out.begin(), out.end()};
}

class Logos : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const {
    return logo_folder(root.path()) / name;
  }
  void put(const std::string& name, const std::string& bytes) const {
    write_bytes(file(name), bytes);
  }
  std::string chosen(std::string_view make) const {
    const auto f = brand_logo_file(root.path(), make);
    return f ? f->filename().string() : "(none)";
  }
  TempDir root;
};

TEST_F(Logos, ChoosesByKeywordWhenTheFileExists) {
  for (const char* name : {"canon.png", "leica_logo.png", "olympus_blue_gold.png", "xmage.png",
                           "nikon.png", "default.png"}) {
    put(name, png(8, 8));
  }
  const std::pair<const char*, const char*> cases[] = {
      {"Canon", "canon.png"},
      {"NIKON CORPORATION", "nikon.png"},
      {"LEICA CAMERA AG", "leica_logo.png"},
      {"OM Digital Solutions", "olympus_blue_gold.png"},
      {"OM SYSTEM", "olympus_blue_gold.png"},
      {"Xiaomi", "xmage.png"},
      {"\"Canon\"", "canon.png"},
      {"FUJIFILM", "default.png"},  // fuji and fujifilm match, neither file exists
      {"SONY", "default.png"},
      {"", "default.png"},
  };
  for (const auto& [make, expected] : cases) EXPECT_EQ(chosen(make), expected) << make;

  put("fujifilm.png", png(8, 8));
  EXPECT_EQ(chosen("FUJIFILM"), "fujifilm.png");
  std::filesystem::remove(file("default.png"));
  EXPECT_EQ(chosen("Hasselblad"), "(none)");
}

TEST_F(Logos, ScalesToTheTargetHeightWithLanczos) {
  put("canon.png", png(400, 100, {40, 80, 200, 255}));
  const auto logo = load_brand_logo(root.path(), "Canon", 46, kWide);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 184u);
  EXPECT_EQ(logo->height, 46u);
  EXPECT_EQ(pixel_at(*logo, 92, 23), (Rgba{200, 80, 40, 255})) << "BGR file, RGBA logo";

  const auto own = load_brand_logo(root.path(), "Canon", 0, kWide);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->width, 400u);
  EXPECT_EQ(own->height, 100u);

  put("default.png", png(3, 1000));
  const auto thin = load_brand_logo(root.path(), "", 10, kWide);
  ASSERT_TRUE(thin);
  EXPECT_EQ(thin->width, 1u) << "never narrower than one pixel";
}

TEST_F(Logos, AVeryWideLogoIsCappedAtTheCanvasWidth) {
  // A 277-byte stripe scaled to a bar's height would be hundreds of
  // thousands of pixels wide; only what fits the canvas is ever made.
  struct Case {
    std::uint32_t width, height, target, max_width;
    LogoPlan plan;
  };
  const Case cases[] = {
      {400, 100, 46, 2560, {184, 46, 400}},
      {2000, 1, 286, 2560, {2560, 286, 9}},  // 2560 / 286 = 8.95 columns
      {8000, 1, 858, 6000, {6000, 858, 7}},
      {8000, 2, 0, 6000, {6000, 2, 6000}},  // unscaled, cut at the canvas edge
      {3, 1000, 10, 1, {1, 10, 3}},         // never narrower than one pixel
      {100, 10, 10, 0, {1, 10, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_logo(c.width, c.height, c.target, c.max_width), c.plan)
        << c.width << "x" << c.height << " to " << c.target << " within " << c.max_width;
  }

  // Red on the left half, blue on the right: what is drawn is the left part
  // of the scaled logo, as the canvas edge would have cut it, not the whole
  // logo squeezed.
  cv::Mat stripe(1, 2000, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  stripe.colRange(1000, 2000).setTo(cv::Scalar(255, 0, 0, 255));
  std::vector<std::uint8_t> file;
  cv::imencode(".png", stripe, file);
  put("canon.png", std::string(file.begin(), file.end()));
  const auto logo = load_brand_logo(root.path(), "Canon", 286, 2560);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 2560u);
  EXPECT_EQ(logo->height, 286u);
  EXPECT_EQ(logo->pixels.size(), std::size_t{2560} * 286 * 4);
  EXPECT_EQ(pixel_at(*logo, 0, 143), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*logo, 2559, 143), (Rgba{255, 0, 0, 255}));
}

TEST_F(Logos, AnUnreadableChoiceGivesNoLogo) {
  put("default.png", png(8, 8));
  put("sony.png", "\x89PNG\r\n\x1a\n but then nothing sensible");
  EXPECT_FALSE(load_brand_logo(root.path(), "SONY", 20, kWide)) << "no second try with default.png";

  std::vector<std::uint8_t> jpeg;
  cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), jpeg);
  put("canon.png", std::string(jpeg.begin(), jpeg.end()));
  EXPECT_FALSE(load_brand_logo(root.path(), "Canon", 20, kWide))
      << "decoded as the PNG its name says";

  EXPECT_TRUE(load_brand_logo(root.path(), "Pentax", 20, kWide));
  TempDir empty;
  EXPECT_FALSE(load_brand_logo(empty.path(), "Pentax", 20, kWide));
}

TEST_F(Logos, ListsPngFilesInByteOrderWithTheirSize) {
  put("a.png", std::string(1536, 'x'));
  put("B.PNG", std::string(100, 'x'));
  put("c.png", std::string(51, 'x'));
  put("d.png", std::string(768, 'x'));
  put("notes.txt", "x");
  put(".png", "x");
  put("logo.png.bak", "x");
  std::filesystem::create_directories(file("folder.png"));  // listed entries are files
  const auto logos = list_logos(root.path());
  ASSERT_EQ(logos.size(), 4u);
  EXPECT_EQ(logos[0].file, "B.PNG");
  EXPECT_EQ(logos[0].name, "B");
  EXPECT_EQ(logos[0].size_kb, 0.1);
  EXPECT_EQ(logos[1].file, "a.png");
  EXPECT_EQ(logos[1].size_kb, 1.5);
  EXPECT_EQ(logos[2].size_kb, 0.0);
  EXPECT_EQ(logos[3].size_kb, 0.8) << "7.5 tenths round up";
  EXPECT_EQ(logo_view_json(logos[1]).dump(), R"({"name":"a","file":"a.png","size_kb":1.5})");

  TempDir empty;
  EXPECT_TRUE(list_logos(empty.path()).empty());
}

TEST_F(Logos, AnEntryThatCannotBeReadIsLeftOutAndTheListingGoesOn) {
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) put(name, std::string(100, 'x'));
  std::filesystem::create_symlink("missing.png", file("dangling.png"));
  std::filesystem::create_symlink("loop.png", file("loop.png"));
  ASSERT_EQ(::mkfifo(file("pipe.png").c_str(), 0600), 0);
  const auto names = [&] {
    std::vector<std::string> files;
    for (const LogoView& logo : list_logos(root.path())) files.push_back(logo.file);
    return files;
  };
  const std::vector<std::string> all = {"a.png", "b.png", "c.png", "d.png"};
  EXPECT_EQ(names(), all) << "links to nothing and a pipe are no logos";

  // The folder fails once after three entries (nine in all, with "." and
  // ".."); the next read goes on where it stopped, and nothing is lost.
  g_listing_failure_after = 3;
  EXPECT_EQ(names(), all);
  EXPECT_EQ(g_listing_failure_after.load(), -1) << "the failure was met";
}

}  // namespace
}  // namespace vorpix
