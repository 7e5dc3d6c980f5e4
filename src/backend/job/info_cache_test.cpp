/*
 * Checks that a folder's cached photo records survive being written, read back and matched against
 * the files they describe. The InfoCacheFile tests send sample_record() through
 * render_info_cache(), compare the text with kGolden, and feed that text or hand-written variants
 * to parse_info_cache(), or to load_info_cache() through a file in a temporary folder. The
 * InfoCacheReuse tests put one real file on disk with ReuseFixture and vary the cached record
 * around it, so that each case turns on one difference. sample_record() and kGolden describe the
 * same record and must be changed together.
 */
#include "backend/job/info_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "backend/platform/work_file.h"
#include "support/job_fixtures.h"

namespace vorpix {
namespace {

using testing::JobTempDir;
using testing::read_bytes;
using testing::set_mtime;
using testing::write_bytes;

// Fills some fields and leaves others unset on purpose, so that the rendered text shows both
// values and nulls. Whatever is set here must appear in kGolden at its place.
InfoRecord sample_record() {
  InfoRecord r;
  r.info.path = "/p/a.jpg";
  r.info.phash = "0123456789abcdef";
  r.info.ahash = "ffffffffffffffff";
  r.info.size = 1234;
  r.info.mtime = 1700000000.5;
  ExifSummary exif;
  exif.width = 4000;
  exif.height = 3000;
  exif.file_size = 1234;
  exif.datetime = "2023-11-14T22:13:20";
  // Entries of `extra` are written as plain keys after the declared ones: kGolden has "rating"
  // following "gps_lon", and "face_unavailable" closing the quality object.
  exif.extra["rating"] = 5;
  r.info.exif_summary = exif;
  QualityInfo q;
  q.blur_score = 1.0;
  q.flags = {"blur"};
  q.auto_reject = true;
  q.reject_reason = "模糊";
  q.extra["face_unavailable"] = "no";
  r.info.quality = q;
  // These two pin the number form of a float. It must be written in its own short form: 0.1f
  // widened to a double would read 0.10000000149011612, and 1e-7f checks the exponent form.
  r.info.color_hist = std::vector<float>{0.1f, 1e-7f};
  r.info.face_embeddings = {{0.5f}};
  r.companions = {"/p/a.CR2"};
  r.engine = "fast";
  r.prescreen_strength = "standard";
  return r;
}

// Compared byte for byte, both with the rendered text and with the saved file, so indentation, key
// order and the lack of a final newline all count.
constexpr std::string_view kGolden = R"([
  {
    "info": {
      "path": "/p/a.jpg",
      "phash": "0123456789abcdef",
      "dhash": null,
      "whash": null,
      "ahash": "ffffffffffffffff",
      "timestamp": null,
      "size": 1234,
      "mtime": 1700000000.5,
      "exif_summary": {
        "width": 4000,
        "height": 3000,
        "file_size": 1234,
        "camera": null,
        "lens": null,
        "aperture": null,
        "shutter": null,
        "iso": null,
        "focal_length": null,
        "datetime": "2023-11-14T22:13:20",
        "gps_lat": null,
        "gps_lon": null,
        "rating": 5
      },
      "quality": {
        "blur_score": 1.0,
        "brightness_mean": null,
        "brightness_std": null,
        "contrast_score": null,
        "overexposed_ratio": null,
        "underexposed_ratio": null,
        "entropy": null,
        "width": null,
        "height": null,
        "file_size": null,
        "quality_score": null,
        "flags": [
          "blur"
        ],
        "auto_reject": true,
        "reject_reason": "模糊",
        "salient_sharpness": null,
        "blur_combined": null,
        "motion_anisotropy": null,
        "edge_width_pix": null,
        "focus_ratio": null,
        "horizon_tilt_deg": null,
        "composition": null,
        "face_unavailable": "no"
      },
      "color_hist": [
        0.1,
        1e-7
      ],
      "orb_descs_len": null,
      "orb_kps_len": null,
      "dinov2": null,
      "face_embeddings": [
        [
          0.5
        ]
      ]
    },
    "companions": [
      "/p/a.CR2"
    ],
    "engine": "fast",
    "prescreen_strength": "standard"
  }
])";

// Besides comparing a few fields, the test renders the parsed records again. Equal text then
// covers the fields that have no check of their own, such as the companions or the strength.
TEST(InfoCacheFile, RendersDeclaredOrderAndNumberFormsAndReadsBack) {
  const std::string text = render_info_cache({sample_record()});
  EXPECT_EQ(text, kGolden);

  auto back = parse_info_cache(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  const InfoRecord& r = back->front();
  EXPECT_EQ(r.info.exif_summary, sample_record().info.exif_summary);
  EXPECT_EQ(r.info.quality, sample_record().info.quality);
  EXPECT_EQ(r.info.color_hist, (std::vector<float>{0.1f, 1e-7f}));
  EXPECT_FALSE(r.info.dhash.has_value());
  EXPECT_EQ(r.engine, "fast");
  EXPECT_EQ(render_info_cache(*back), text);
  EXPECT_EQ(render_info_cache({}), "[]");
}

// Writing and reading treat null differently here. A scalar that is not finite becomes null and
// would read back as absent, but a null inside a float array is no number, so color_hist alone
// makes the reader refuse the text.
TEST(InfoCacheFile, NonFiniteVectorItemIsWrittenNullAndThenRefused) {
  InfoRecord r = sample_record();
  r.info.color_hist = std::vector<float>{std::numeric_limits<float>::quiet_NaN()};
  r.info.mtime = std::numeric_limits<double>::infinity();
  const std::string text = render_info_cache({r});
  EXPECT_NE(text.find("\"mtime\": null"), std::string::npos);
  // The item stands eight spaces in, two for each of the levels around it: the outer array, the
  // record, the info object and the vector.
  EXPECT_NE(text.find("\"color_hist\": [\n        null\n      ]"), std::string::npos);
  EXPECT_FALSE(parse_info_cache(text));
}

// Both record types may be written as objects or as arrays in declared order. The array form needs
// at least 2 of 4 values for a record and 13 of 15 for its info; the refusing test below covers 12
// and 16.
TEST(InfoCacheFile, ReaderAcceptsCompactAndArrayForms) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t records;
  };
  // The last case is for the scan that splits the array into records. It must step over the
  // escaped quote and must not take the escaped backslash before the closing quote as escaping
  // that quote, or it would split the text at a bracket or comma inside a string.
  const Case cases[] = {
      {"empty list", " [ ]\n", 0},
      {"only path, face_embeddings missing", R"([{"info":{"path":"/a.jpg"},"companions":[]}])", 1},
      {"unknown keys skipped", R"([{"info":{"path":"/a.jpg","x":1},"companions":[],"y":[1]}])", 1},
      {"record as a pair", R"([[{"path":"/a.jpg"},["/a.xmp"]]])", 1},
      {"info as 13 values",
       R"([{"info":["/a.jpg",null,null,null,null,null,5,1.0,null,null,null,null,null],"companions":[]}])",
       1},
      {"info as 15 values",
       R"([{"info":["/a.jpg",null,null,null,null,null,5,1.0,null,null,null,null,null,[1],[[2]]],"companions":[]}])",
       1},
      {"brackets, commas and quotes inside strings",
       R"( [{"info":{"path":"/a],[{\",\\"},"companions":["x,y]"]} , {"info":{"path":"/b"},"companions":[]}] )",
       2},
  };
  for (const auto& c : cases) {
    auto got = parse_info_cache(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->size(), c.records) << c.name;
  }
  // The count alone would not show that the second position of the pair was read as the
  // companions.
  auto pair = parse_info_cache(R"([[{"path":"/a.jpg"},["/a.xmp"]]])");
  EXPECT_EQ(pair->front().companions, std::vector<std::string>{"/a.xmp"});
}

TEST(InfoCacheFile, ReaderRefusesWholeFileOnAnyFault) {
  const std::string ok_info = R"({"path":"/a.jpg"})";
  const std::string ok_record = "{\"info\":" + ok_info + ",\"companions\":[]}";
  // Records are read one at a time, and none beyond what a record can hold
  // (a thousand faces): such a text would cost forty times its size parsed.
  std::string many_values = R"([{"info":{"path":"/a","color_hist":[0)";
  // Goes over the item limit only. The separators add up to 1,048,587 values and keys against the
  // 1,048,576 allowed, while the text is about 2 MiB, far below the 16 MiB a record may take.
  for (int i = 0; i < (1 << 20); ++i) many_values += ",0";
  many_values += "]},\"companions\":[]}]";
  // The opposite of many_values: a handful of values, but the path alone is 16 MiB, so that with
  // the text around it the element exceeds the byte limit.
  const std::string long_path =
      R"([{"info":{"path":")" + std::string(std::size_t{16} << 20, 'a') + R"("},"companions":[]}])";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"face_embeddings null",
       R"([{"info":{"path":"/a","face_embeddings":null},"companions":[]}])"},
      {"null inside color_hist",
       R"([{"info":{"path":"/a","color_hist":[0.1,null]},"companions":[]}])"},
      {"info without path", R"([{"info":{"size":1},"companions":[]}])"},
      {"record without companions", "[{\"info\":" + ok_info + "}]"},
      {"companions null", "[{\"info\":" + ok_info + ",\"companions\":null}]"},
      {"top-level object", "{\"info\":" + ok_info + ",\"companions\":[]}"},
      {"stray character after the array", "[]x"},
      {"byte-order mark", "\xEF\xBB\xBF[]"},
      {"size with a fraction", R"([{"info":{"path":"/a","size":1.5},"companions":[]}])"},
      {"negative size", R"([{"info":{"path":"/a","size":-1},"companions":[]}])"},
      {"iso as a number", R"([{"info":{"path":"/a","exif_summary":{"iso":200}},"companions":[]}])"},
      {"width as a float",
       R"([{"info":{"path":"/a","exif_summary":{"width":4000.0}},"companions":[]}])"},
      {"field given twice", R"([{"info":{"path":"/a","size":1,"size":2},"companions":[]}])"},
      {"info as 12 values",
       R"([{"info":["/a",null,null,null,null,null,5,1.0,null,null,null,null],"companions":[]}])"},
      {"info as 16 values",
       R"([{"info":["/a",null,null,null,null,null,5,1.0,null,null,null,null,null,null,[],1],"companions":[]}])"},
      {"bytes that are not UTF-8", "[{\"info\":{\"path\":\"/a\xFF\"},\"companions\":[]}]"},
      {"an encoded surrogate", "[{\"info\":{\"path\":\"/a\xED\xA0\x80\"},\"companions\":[]}]"},
      {"an overlong slash", "[{\"info\":{\"path\":\"/a\xC0\xAF\"},\"companions\":[]}]"},
      {"a sequence cut short", "[{\"info\":{\"path\":\"/a\xE4\xB8\"},\"companions\":[]}]"},
      {"hash of another type", R"([{"info":{"path":"/a","ahash":7},"companions":[]}])"},
      {"a comma after the last record", "[" + ok_record + ",]"},
      {"an empty record", "[" + ok_record + ",," + ok_record + "]"},
      {"no closing bracket", "[" + ok_record},
      {"a closing brace for the array", "[" + ok_record + "}"},
      {"bytes that are not UTF-8 between records", "[" + ok_record + ",\xFF" + ok_record + "]"},
      {"more values in a record than a record holds", many_values},
      {"a record larger than a record can be", long_path},
  };
  // Some faults are met by the scan itself, such as a wrong closing bracket or text after the
  // array, the others by parsing one element. A comma after the last record is of the second kind:
  // once a record has been taken, the blank before the closing bracket counts as an element too,
  // and an empty one does not parse.
  for (const auto& c : cases) EXPECT_FALSE(parse_info_cache(c.text)) << c.name;
}

// No cache and an empty cache are different answers: a missing or refused file gives no value,
// whereas "[]" gives a value that holds no records.
TEST(InfoCacheFile, LoadAnswersNothingForMissingOrBrokenFiles) {
  JobTempDir dir;
  // No stop is passed, so the outer value() can be taken without asking stopped() first.
  const auto load = [&] { return load_info_cache(dir.path(), 1).value(); };
  EXPECT_FALSE(load());
  // Well-formed JSON, but the record lacks its required companions.
  write_bytes(dir / ".quorvel_infos.json", "[{\"info\":{\"path\":\"/a\"}}]");
  EXPECT_FALSE(load());
  write_bytes(dir / ".quorvel_infos.json", "[]");
  auto empty = load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A cache no larger than its photos can need is read; one byte more, or a
// sparse file of any size, is no cache at all and is never taken into memory.
TEST(InfoCacheFile, LoadTakesNoFileLargerThanItsPhotosCanNeedNorASparseOne) {
  JobTempDir dir;
  const auto cache = dir / ".quorvel_infos.json";
  // For two photos this is 16 MiB + 2 × 512 KiB = 17 MiB; for one it is 16.5 MiB. The same 17 MiB
  // file is therefore taken for two photos and refused for one.
  const std::uint64_t limit = info_cache_byte_limit(2);
  EXPECT_LT(info_cache_byte_limit(1), limit);
  // Two real records, padded with the white space a reader skips.
  std::string text = render_info_cache({sample_record(), sample_record()});
  // Brings the file to exactly the limit without changing its records, since white space may
  // follow the closing bracket.
  text.resize(static_cast<std::size_t>(limit), ' ');
  write_bytes(cache, text);
  auto within = load_info_cache(dir.path(), 2);
  ASSERT_TRUE(within.value());
  EXPECT_EQ(within.value()->size(), 2u);
  EXPECT_FALSE(load_info_cache(dir.path(), 1).value()) << "beyond the bound of one photo";
  text.push_back(' ');
  write_bytes(cache, text);
  EXPECT_FALSE(load_info_cache(dir.path(), 2).value()) << "one byte beyond the bound";

  write_bytes(cache, "[]");
  // Extending a file with truncate() leaves a hole instead of stored bytes, so the test needs no
  // 100 GiB of disk.
  ASSERT_EQ(::truncate(cache.c_str(), std::int64_t{100} << 30), 0);  // 100 GiB, nothing stored
  const std::size_t photos = 1'000'000;
  // Makes sure that the size is not what refuses the file: a million photos allow some 488 GiB, so
  // only the hole is left as the reason.
  ASSERT_GT(info_cache_byte_limit(photos), std::uint64_t{100} << 30);
  EXPECT_FALSE(load_info_cache(dir.path(), photos).value()) << "sparse, whatever its bound";
}

// A stop asked while the cache is read ends the read, and so does one asked
// while its text is parsed: between records, and in a long run of white
// space. Nothing is answered then.
TEST(InfoCacheFile, LoadEndsAtAStopWhileReadingOrParsing) {
  JobTempDir dir;
  const auto cache = dir / ".quorvel_infos.json";
  // A single record whose path spans several chunks. There is no comma between records at which
  // the parser could ask, so its look has to come while the scan is still inside the record.
  InfoRecord long_path = sample_record();
  long_path.info.path = "/p/" + std::string(3 * kWorkFileChunkBytes, 'a');
  std::string padded = render_info_cache({sample_record()});
  padded.resize(4 * kWorkFileChunkBytes, ' ');
  for (const std::string& text : {padded, render_info_cache({long_path})}) {
    write_bytes(cache, text);
    // The read looks before each read but the first, the last one included.
    const std::size_t read_looks = (text.size() + kWorkFileChunkBytes - 1) / kWorkFileChunkBytes;
    // Look 2 falls within the read; look read_looks + 1 is the first one made by the parser.
    for (const std::size_t at : {std::size_t{2}, read_looks + 1}) {
      SCOPED_TRACE(::testing::Message() << text.size() << " bytes, stop at look " << at);
      std::size_t looks = 0;
      // The callback answers true once only, at look `at`. If that answer were dropped and the
      // work went on, later looks would raise the count, which the next check would show.
      EXPECT_TRUE(load_info_cache(dir.path(), 1, [&] { return ++looks == at; }).stopped());
      EXPECT_EQ(looks, at);
    }
  }
  write_bytes(cache, padded);
  std::size_t looks = 0;
  // The same padded text with a stop that does not come within 100 looks: it loads, so the stops
  // above were due to the callback and not to the text.
  auto read = load_info_cache(dir.path(), 1, [&] { return ++looks > 100; });
  ASSERT_FALSE(read.stopped());
  ASSERT_TRUE(read.value());
  EXPECT_EQ(read.value()->size(), 1u);

  // Three records in one chunk: one look in the read, one after each record
  // but the last.
  write_bytes(cache, render_info_cache({sample_record(), sample_record(), sample_record()}));
  looks = 0;
  // Look 1 belongs to the read, look 2 follows the first record and look 3 the second. The third
  // record ends at the closing bracket, where nothing is asked.
  EXPECT_TRUE(load_info_cache(dir.path(), 3, [&] { return ++looks == 3; }).stopped());
  EXPECT_EQ(looks, 3u);
}

// What the engines write is read back: an expert engine's records with the
// largest embedding, forty faces each, an AI review and the longest paths
// stay within the bound of their folder, and a photo of a thousand faces
// within what one record may hold.
TEST(InfoCacheFile, WhatTheEnginesWriteIsWithinItsBound) {
  // A fixed seed, so that the sizes checked below do not change from run to run.
  std::mt19937 gen(7);
  std::normal_distribution<float> normal;
  // A random vector scaled to length 1. Its values have many digits, as those of a real embedding
  // do; zeros or round numbers would take far less text and make the size checks too easy to pass.
  const auto unit = [&](std::size_t n) {
    std::vector<float> v(n);
    double sum = 0;
    for (float& x : v) {
      x = normal(gen);
      sum += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
  };
  const auto expert = [&](int n, std::size_t faces) {
    InfoRecord r = sample_record();
    r.engine = "riviro";
    // Close to the 4096 bytes Linux allows for a path. The number at the end keeps the paths of
    // the folder's records distinct.
    r.info.path = "/p/" + std::string(4000, 'a') + std::to_string(n) + ".jpg";
    r.companions = {r.info.path + ".CR3", r.info.path + ".xmp"};
    r.info.color_hist = unit(432);
    r.info.dinov2 = unit(1024);
    r.info.face_embeddings.clear();
    // Relies on sample_record() setting a quality; without one this would dereference an empty
    // optional.
    QualityInfo& q = *r.info.quality;
    nlohmann::json details = nlohmann::json::array();
    for (std::size_t f = 0; f < faces; ++f) {
      r.info.face_embeddings.push_back(unit(512));
      details.push_back({{"area_ratio", 0.01234},
                         {"bbox", {1234.5, 234.5, 1345.6, 456.7}},
                         {"det_score", 0.91234},
                         {"eye_score", 0.45678},
                         {"sharpness", 123.456}});
    }
    q.extra["faces_detail"] = std::move(details);
    // size() counts bytes, not characters. The sentence has 15 characters of three bytes each, so
    // 45 rounds give 2025 bytes.
    std::string reason;
    while (reason.size() < 2000) reason += "主体失焦，面部模糊，构图偏左。";
    q.extra["llm_reason"] = reason;
    q.extra["llm_flaws"] = nlohmann::json::array({"构图", "曝光", "背景杂乱"});
    return r;
  };
  JobTempDir dir;
  std::vector<InfoRecord> folder;
  for (int n = 0; n < 64; ++n) folder.push_back(expert(n, 40));
  const std::string text = render_info_cache(folder);
  // For 64 photos the bound is 16 MiB + 64 × 512 KiB = 48 MiB, or 768 KiB a record on average.
  EXPECT_LE(text.size(), info_cache_byte_limit(folder.size()));
  write_bytes(dir / ".quorvel_infos.json", text);
  // Loaded for the same number of photos, so the file is read under the very bound checked above.
  auto read = load_info_cache(dir.path(), folder.size()).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), folder.size());

  // Each face adds 513 items for its embedding and 15 for its details, so a thousand make about
  // 528,000, roughly half of the 2^20 a record may have. Parsed from text rather than loaded, so
  // that only the limits of a single record apply.
  const InfoRecord crowd = expert(0, 1000);
  auto back = parse_info_cache(render_info_cache({crowd}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->front().info.face_embeddings.size(), 1000u);
}

// The temporary name is taken beforehand by a link to another file. A save that wrote through the
// link would overwrite victim.txt, so the victim's text is checked as well as the cache.
TEST(InfoCacheFile, SaveReplacesAtomicallyAndNeverFollowsAPlantedLink) {
  JobTempDir dir;
  const auto cache = dir / ".quorvel_infos.json";
  const auto victim = dir / "victim.txt";
  write_bytes(victim, "keep me");
  ::symlink(victim.c_str(), (dir / ".quorvel_infos.json.tmp").c_str());
  ASSERT_TRUE(save_info_cache(dir.path(), {sample_record()}));
  EXPECT_EQ(read_bytes(cache), kGolden);
  EXPECT_EQ(read_bytes(victim), "keep me");
  // exists() follows links and the victim is still there, so a link left behind would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(dir / ".quorvel_infos.json.tmp"));

  // A folder that cannot take the file: the error names the step and the old
  // cache elsewhere is untouched.
  write_bytes(dir / "not_a_folder", "x");
  // The folder is a regular file, so the save fails before there is anything to rename, and the
  // message carries the prefix of the write step.
  auto failed = save_info_cache(dir / "not_a_folder", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write infos tmp: ")) << failed.error();
}

// ---- Reuse

struct ReuseFixture {
  // One listed photo with a real file behind it, as reuse_cached_infos() asks the file system for
  // the photo's type, size and time. A test builds a record to hold against that file and asks
  // whether it is reused.
  JobTempDir dir;
  PhotoEntry entry;

  explicit ReuseFixture(std::int64_t mtime_seconds, long mtime_nanos = 0) {
    entry.path = dir / "IMG_1.JPG";
    write_bytes(entry.path, "0123456789");  // 10 bytes
    // Set after the write, because writing the bytes would move the time to the present.
    set_mtime(entry.path, mtime_seconds, mtime_nanos);
    entry.companions = {dir / "IMG_1.xmp"};
    entry.analysis_path = entry.path;
  }

  // Size and time are left to the caller; path, engine and strength match the fixture's photo and
  // the defaults of reused(). The companion is deliberately not the listed one, so that a reused
  // record shows where its companions came from.
  InfoRecord record(std::optional<std::uint64_t> size, std::optional<double> mtime) const {
    InfoRecord r;
    r.info.path = entry.path.string();
    r.info.size = size;
    r.info.mtime = mtime;
    r.info.ahash = "00000000000000ff";
    r.companions = {"/old/companion.xmp"};
    r.engine = "fast";
    r.prescreen_strength = "standard";
    return r;
  }

  bool reused(const InfoRecord& r, std::string_view engine = "fast",
              std::string_view strength = "standard") const {
    auto split = reuse_cached_infos({entry}, {r}, engine, strength);
    // The photo must land in exactly one of the two lists, neither lost nor both reused and
    // analysed.
    EXPECT_EQ(split.reused.size() + split.to_analyse.size(), 1u);
    return split.reused.size() == 1;
  }
};

TEST(InfoCacheReuse, ComparesSizeAndModificationTime) {
  const std::int64_t t = 1'000'000'000;
  const long ns = 250'000'000;
  ReuseFixture f(t, ns);
  // Computed just as the cache code does it, since the times are compared for exact equality.
  // Doubles near 1e9 lie about 1.2e-7 apart, so the case a microsecond away is still a different
  // value.
  const double now = double(t) + double(ns) / 1e9;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::optional<double> mtime;
    bool reused;
  };
  // Another file copied in under the same name keeps its own time, which
  // may lie within a second of the old one's: only the very time counts.
  const Case cases[] = {
      {"unchanged", 10, now, true},
      {"a microsecond away", 10, now + 1e-6, false},
      {"the same second, another fraction", 10, double(t), false},
      {"1.99 s earlier", 10, now - 1.99, false},
      {"exactly 2.0 s away", 10, now + 2.0, false},
      {"one byte larger", 11, now, false},
      {"no cached size", std::nullopt, now, false},
      {"no cached mtime", 10, std::nullopt, false},
      {"NaN mtime", 10, std::nan(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.reused(f.record(c.size, c.mtime)), c.reused) << c.name;
}

TEST(InfoCacheReuse, APipeInAPhotosPlaceKeepsNoRecord) {
  // Made with the very size and time its record holds, as a record of the
  // pipe itself would.
  ReuseFixture f(1'000'000'000);
  // Asserted, because with the ten-byte file still in place the record of size 0 would be rejected
  // for its size and the test would pass for the wrong reason.
  ASSERT_TRUE(std::filesystem::remove(f.entry.path));
  ASSERT_EQ(::mkfifo(f.entry.path.c_str(), 0600), 0);
  set_mtime(f.entry.path, 1'000'000'000);
  // Size and time both agree, which leaves the check for a regular file as the only ground for
  // refusal.
  EXPECT_FALSE(f.reused(f.record(0, 1e9)));
}

// Such a time is treated as absent on the file's side. A record without a time therefore matches
// as long as the size agrees, while one that holds -100.0 has a time where the file has none.
TEST(InfoCacheReuse, FilesFromBefore1970HaveNoModificationTime) {
  ReuseFixture f(-100);
  EXPECT_TRUE(f.reused(f.record(10, std::nullopt)));
  EXPECT_FALSE(f.reused(f.record(10, -100.0)));
}

// With the file gone, stat() fails and there is nothing to compare. The record is kept only if it
// too has neither size nor time; either one alone is enough to reject it.
TEST(InfoCacheReuse, UnreadableMetadataReusesOnlyRecordsWithoutSizeAndTime) {
  ReuseFixture f(1'000'000'000);
  std::filesystem::remove(f.entry.path);
  EXPECT_TRUE(f.reused(f.record(std::nullopt, std::nullopt)));
  EXPECT_FALSE(f.reused(f.record(10, std::nullopt)));
  EXPECT_FALSE(f.reused(f.record(std::nullopt, 1e9)));
}

TEST(InfoCacheReuse, OnlyRecordsOfTheSameEngineAndStrengthAreReused) {
  ReuseFixture f(1'000'000'000);
  InfoRecord r = f.record(10, 1e9);
  EXPECT_TRUE(f.reused(r));
  EXPECT_FALSE(f.reused(r, "fast", "aggressive")) << "verdict of another strength";
  r.engine = "expert";
  EXPECT_FALSE(f.reused(r)) << "faces and AI verdicts of the expert engines";
  // An absent engine equals no engine name, so such a record is analysed again rather than taken
  // to match.
  r.engine.reset();
  EXPECT_FALSE(f.reused(r)) << "older cache without the maker";
  // The engine is put back so that the missing strength is the only difference left.
  r.engine = "fast";
  r.prescreen_strength.reset();
  EXPECT_FALSE(f.reused(r));
}

TEST(InfoCacheReuse, ReusedRecordTakesPathAndCompanionsFromTheListing) {
  ReuseFixture f(1'000'000'000);
  // Has the photo's path but a size of 99 where the file has 10 bytes, so it fails whenever it is
  // the record compared.
  InfoRecord stale = f.record(99, 1e9);
  InfoRecord fresh = f.record(10, 1e9);
  InfoRecord other = f.record(10, 1e9);
  other.info.path = (f.dir / "img_1.jpg").string();  // spelled otherwise: no match
  // `stale` comes last and replaces `fresh` in the path index. The earlier record is not tried
  // again when the later one fails, so the photo goes to analysis.
  auto split = reuse_cached_infos({f.entry}, {fresh, other, stale}, "fast", "standard");
  EXPECT_TRUE(split.reused.empty()) << "the later of two records with one path is compared";

  split = reuse_cached_infos({f.entry}, {stale, fresh}, "fast", "standard");
  ASSERT_EQ(split.reused.size(), 1u);
  EXPECT_EQ(split.reused[0].info.path, f.entry.path.string());
  EXPECT_EQ(split.reused[0].companions, std::vector<std::string>{(f.dir / "IMG_1.xmp").string()});
  // What the listing does not supply, here the hash, is carried over from the cached record.
  EXPECT_EQ(split.reused[0].info.ahash, "00000000000000ff");

  PhotoEntry second = f.entry;
  // No file of this name is created and none is needed: without a record for the path, the photo
  // goes to analysis before its file is looked at.
  second.path = f.dir / "IMG_2.JPG";
  split = reuse_cached_infos({f.entry, second}, {fresh}, "fast", "standard");
  ASSERT_EQ(split.to_analyse.size(), 1u);
  EXPECT_EQ(split.to_analyse[0].path, second.path);
}

}  // namespace
}  // namespace vorpix
