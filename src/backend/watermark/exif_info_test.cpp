/*
 * Checks the EXIF texts from raw bytes to finished strings: tests build a TIFF block in memory,
 * wrap it in a photo file and compare the record that comes back. Two tests go a level lower and
 * hand the block straight to exif_info_from_tiff or walk_tiff_fields, to count how much work it
 * causes. The damage cases patch one offset or count in a good block and expect all eight texts
 * empty, not just those behind the damage. The ExifText tests need no photo and cover number, line
 * and JSON formatting alone.
 */
#include "backend/watermark/exif_info.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/watermark/exif_internal.h"
#include "support/exif_builder.h"
#include "support/imaging_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using namespace testing;
using imaging_fixtures::jpeg_of;
using imaging_fixtures::quadrant_image;

// The tags a frame reads.
constexpr std::uint16_t kMake = 271, kModel = 272, kDateTime = 306, kExposure = 33434,
                        kFNumber = 33437, kIso = 34855, kIsoSpeed = 34867, kOriginal = 36867,
                        kFocal = 37386, kLens = 42036;

// The image is encoded on the first call only; later calls copy the stored bytes.
std::string plain_jpeg() {
  static const std::string jpeg = jpeg_of(quadrant_image(16, 16));
  return jpeg;
}

// A JPEG whose main directory holds \p image and whose Exif directory \p exif.
std::string jpeg_with(std::vector<ExifEntry> image, std::vector<ExifEntry> exif = {},
                      bool big_endian = false) {
  // The pointer is appended after the image entries, so fields of the Exif directory are met later
  // than those of the main one. An empty exif list leaves the pointer out altogether.
  ExifBuilder b;
  b.big_endian = big_endian;
  if (!exif.empty()) image.push_back(exif_pointer(std::move(exif)));
  b.chain = {image};
  return jpeg_with_exif(plain_jpeg(), b.build());
}

// Thirty-two directories of the main chain, each pointing to an Exif
// directory. The Exif directories overlap, 12 bytes apart, and each is read
// as \p count FNumber entries of 256 rationals that share one data area,
// placed at offset \p count so that the low half of every entry's value
// offset is the entry count the next directory reads.
std::string overlapping_exif_block(std::uint16_t count) {
  // Writes the low bytes of v with the highest first, matching the "MM" byte order mark of the
  // block.
  auto be = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  constexpr std::uint32_t kChain = 32, kValues = 256;
  // The zero is a placeholder for the offset of the first directory, which is known only once the
  // data area is in place.
  std::string b = std::string("MM\0*", 4) + be(0, 4);
  // Pads the header so that the shared rationals start exactly at offset count. This needs a count
  // of at least 8, or the header itself would be cut.
  b.resize(count, '\0');
  for (std::uint32_t i = 0; i < kValues; ++i) b += be(28, 4) + be(10, 4);
  const auto main_start = static_cast<std::uint32_t>(b.size());
  // Entry count, one 12-byte entry and the offset of the next directory: 18 bytes.
  constexpr std::uint32_t kMainSize = 2 + 12 + 4;
  const std::uint32_t exif_start = main_start + kMainSize * kChain;
  for (std::uint32_t i = 0; i < kChain; ++i) {
    const std::uint32_t next = i + 1 < kChain ? main_start + (i + 1) * kMainSize : 0;
    b += be(1, 2) + be(34665, 2) + be(4, 2) + be(1, 4) + be(exif_start + 12 * i, 4) + be(next, 4);
  }
  // An entry is 12 bytes: tag, type, count, value offset. Directory i starts 12 * i bytes in,
  // which for i above 0 is the last two bytes of entry i - 1. Those hold the low half of its value
  // offset, equal to count, so they serve as a valid entry count, and entry i follows directly.
  b += be(count, 2);
  // The last directory starts at entry 31 and reads up to entry count + 30. The one entry beyond
  // that fills the place where its next-directory offset is read.
  for (std::uint32_t e = 0; e < count + kChain; ++e)
    b += be(kFNumber, 2) + be(5, 2) + be(kValues, 4) + be(count, 4);
  b.replace(4, 4, be(main_start, 4));
  return b;
}

// Fields of an Exif directory only; make and model belong to the main directory and are added by
// the tests.
const std::vector<ExifEntry> kCanonShot = {
    rational(kFNumber, 28, 10),
    rational(kExposure, 1, 250),
    short_value(kIso, 100),
    rational(kFocal, 50, 1),
    ascii(kOriginal, "2024:05:01 09:03:07"),
    ascii(kLens, "RF24-70mm F2.8 L IS USM"),
};

TEST(ExifInfo, ReadsTheEightTextsOfAJpegInEitherByteOrder) {
  // The same entries must give the same texts in both orders, which covers the byte swapping of
  // shorts, longs and rationals.
  for (bool big_endian : {false, true}) {
    const ExifInfo info = exif_info_from_bytes(
        jpeg_with({ascii(kMake, "Canon"), ascii(kModel, "Canon EOS R5")}, kCanonShot, big_endian));
    EXPECT_EQ(info, (ExifInfo{"Canon", "Canon EOS R5", "RF24-70mm F2.8 L IS USM", "50 mm", "f/2.8",
                              "1/250 s", "100", "2024-05-01 09:03:07"}))
        << (big_endian ? "big-endian" : "little-endian");
    EXPECT_EQ(parameter_line(info), "50 mm f/2.8 1/250 s 100");
  }
}

TEST(ExifInfo, WritesValuesTheWayPeopleReadThem) {
  // One entry, the text it should fill and the expected wording.
  struct Case {
    ExifEntry entry;
    std::string ExifInfo::*field;
    std::string expected;
  };
  const Case cases[] = {
      {rational(kExposure, 3, 10), &ExifInfo::exposure, "1/3.3333333333333335 s"},
      {rational(kExposure, 10, 2500), &ExifInfo::exposure, "1/250 s"},
      {rational(kExposure, 2, 1), &ExifInfo::exposure, "2 s"},
      {rational(kExposure, 13, 10), &ExifInfo::exposure, "1.3 s"},
      {rational(kExposure, 5, 2), &ExifInfo::exposure, "2.5 s"},
      {rational(kExposure, 0, 1), &ExifInfo::exposure, "0/1 s"},
      {rationals(kExposure, {1, 100, 1, 200}), &ExifInfo::exposure, "1/100 s"},
      {rational(kFNumber, 8, 1), &ExifInfo::f_number, "f/8"},
      {rationals(kFNumber, {28, 10, 4, 1}), &ExifInfo::f_number, "f/2.8, 4"},
      {rational(kFocal, 245, 10), &ExifInfo::focal_length, "24.5 mm"},
      {rational(kFocal, 1, 2), &ExifInfo::focal_length, "0.5 mm"},
      {long_value(kIsoSpeed, 6400), &ExifInfo::iso, "6400"},
      // Another type than the tag's usual one: the general form.
      {short_value(kFNumber, 8), &ExifInfo::f_number, "8"},
      {ExifEntry{kFocal, 10, 1, {static_cast<std::uint32_t>(-50), 1}, {}, {}, false},
       &ExifInfo::focal_length, "-50/1"},
      {ExifEntry{kIso, 8, 2, {0xFFFB, 7}, {}, {}, false}, &ExifInfo::iso, "-5, 7"},
      {ExifEntry{kFocal, 11, 1, {0x424A0000}, {}, {}, false}, &ExifInfo::focal_length, "50.5"},
      {ascii(kOriginal, "2024:13:01 25:03:07"), &ExifInfo::datetime, "2024-13-01 25:03:07"},
      {ascii(kOriginal, "2024:05:01 09:03:07+02:00"), &ExifInfo::datetime, "2024-05-01 09:03:07"},
      {ascii(kOriginal, std::string(19, ' ')), &ExifInfo::datetime, "unknown"},
      {ascii(kOriginal, "    :  :     :  :  "), &ExifInfo::datetime, "unknown"},
      {ascii(kOriginal, "2024-05-01 09:03:07"), &ExifInfo::datetime, "2024-05-01 09:03:07"},
      {ascii(kOriginal, "yesterday"), &ExifInfo::datetime, "yesterday"},
      {ascii(kLens, "  EF 50mm\tf/1.8  "), &ExifInfo::lens, "EF 50mm\tf/1.8"},
      {ExifEntry{kLens, 2, 12, {}, std::string("EF50\0\0\0\0\0\0\0\0", 12), {}, false},
       &ExifInfo::lens, "EF50"},
  };
  for (const Case& c : cases) {
    // The entry stands alone in the Exif directory, so no other field can fill the text being
    // compared.
    const ExifInfo info = exif_info_from_bytes(jpeg_with({}, {c.entry}));
    EXPECT_EQ(info.*c.field, c.expected) << "tag " << c.entry.tag;
  }
}

TEST(ExifInfo, TakesFieldsInFileOrderTheLastOneWinning) {
  // DateTime comes before the Exif pointer, so DateTimeOriginal wins; of the
  // two ISO tags the later one wins; the thumbnail's make replaces the main one.
  ExifBuilder b;
  // Two directories in the main chain. The Exif directory is walked at the place of its pointer,
  // before the second directory of the chain.
  b.chain = {
      {ascii(kMake, "Canon"), ascii(kDateTime, "2020:01:01 00:00:00"),
       exif_pointer({long_value(kIsoSpeed, 200), short_value(kIso, 400),
                     ascii(kOriginal, "2024:05:01 09:03:07")})},
      {ascii(kMake, "NIKON CORPORATION")},
  };
  const ExifInfo info = exif_info_from_bytes(jpeg_with_exif(plain_jpeg(), b.build()));
  EXPECT_EQ(info.datetime, "2024-05-01 09:03:07");
  EXPECT_EQ(info.iso, "400");
  EXPECT_EQ(info.make, "NIKON CORPORATION");

  // A DateTime after the pointer wins over the original time.
  b.chain = {{exif_pointer({ascii(kOriginal, "2024:05:01 09:03:07")}),
              ascii(kDateTime, "2020:01:01 00:00:00")}};
  // Same two dates as above with the entries swapped: position decides, not which tag is the more
  // specific.
  EXPECT_EQ(exif_info_from_bytes(jpeg_with_exif(plain_jpeg(), b.build())).datetime,
            "2020-01-01 00:00:00");
}

TEST(ExifInfo, EachTextIsWrittenOnceFromItsLastField) {
  std::vector<std::string> written;
  // Formats like the real reader but notes each call, so the size of written is the number of
  // texts formatted.
  const auto counting = [&](const watermark_internal::TiffField& f) {
    written.push_back(watermark_internal::display_value(f));
    return written.back();
  };
  // Repeated fields of a kind: the texts are those of the last ones, each
  // written once.
  ExifBuilder b;
  b.chain = {
      {ascii(kMake, "Canon"), exif_pointer({short_value(kIso, 100), short_value(kIso, 200),
                                            rational(kFNumber, 28, 10), short_value(kIso, 400)})},
      {ascii(kMake, "NIKON CORPORATION")},
  };
  ExifInfo info = watermark_internal::exif_info_from_tiff(b.build(), counting);
  EXPECT_EQ(info.make, "NIKON CORPORATION");
  EXPECT_EQ(info.iso, "400");
  EXPECT_EQ(info.f_number, "f/2.8");
  // Six fields fill a text here, two makes, three ISO values and one f-number, yet only the last
  // of each kind is formatted.
  EXPECT_EQ(written.size(), 3u);

  // 3,200 FNumber fields of 256 values each through overlapping directories:
  // one value list is written, the one a full walk would leave.
  written.clear();
  info = watermark_internal::exif_info_from_tiff(overlapping_exif_block(100), counting);
  // Stops the test on failure, because written[0] is read below. The 3,200 fields are 32
  // directories of 100 entries each.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(info.f_number.starts_with("f/2.8, 2.8, 2.8")) << info.f_number.substr(0, 40);
  // The record holds the formatter's text after cleaning, so the comparison has to clean it as
  // well.
  EXPECT_EQ(info.f_number, clean_exif_text(written[0]));
}

TEST(ExifInfo, AWalkReadsAtMostTheEntryLimit) {
  using watermark_internal::kMaxEntries;
  // Entries are counted across directories: the main directory's pointer and
  // the Exif directory's ISO fields, the last of which is the text.
  for (const std::size_t total : {kMaxEntries, kMaxEntries + 1}) {
    // The loop starts at 1 because the pointer in the main directory is the first entry counted.
    // That leaves total - 1 ISO fields numbered from 1, so the last value is also total - 1.
    std::vector<ExifEntry> exif;
    for (std::size_t i = 1; i < total; ++i)
      exif.push_back(short_value(kIso, static_cast<std::uint32_t>(i)));
    const ExifInfo info = exif_info_from_bytes(jpeg_with({}, exif));
    // One entry over the limit empties the text instead of showing the last value reached: the
    // block is refused as a whole, not cut short.
    EXPECT_EQ(info.iso, total <= kMaxEntries ? std::to_string(total - 1) : "") << total;
  }
  // Thirty-two overlapping directories of 4,800 entries each, as one JPEG
  // APP1 block can hold them: refused before the limit is passed.
  const std::string tiff = overlapping_exif_block(4800);
  // The block takes 4,800 + 2,048 + 576 + 2 + 57,984 = 65,410 bytes, which fits the 16-bit length
  // of a JPEG segment, yet a full walk would look at 32 * 4,800 = 153,600 entries.
  std::size_t visited = 0;
  EXPECT_FALSE(watermark_internal::walk_tiff_fields(
      tiff, [&](const watermark_internal::TiffField&) { ++visited; }));
  // The callback may have run for fields before the refusal, so a caller must look at the walk's
  // result before using what it collected.
  EXPECT_LE(visited, kMaxEntries);
  EXPECT_EQ(exif_info_from_bytes(jpeg_with_exif(plain_jpeg(), tiff)), ExifInfo{});
}

TEST(ExifInfo, EachTagCountsOnlyInItsOwnKindOfDirectory) {
  // Make in the Exif directory and FNumber in the main one are not the frame's tags.
  const ExifInfo info =
      exif_info_from_bytes(jpeg_with({rational(kFNumber, 28, 10)}, {ascii(kMake, "Canon")}));
  // Both tags are known ones, so an empty record shows that the kind of directory is checked along
  // with the number.
  EXPECT_EQ(info, ExifInfo{});
}

TEST(ExifInfo, FindsTheBlockInEveryContainer) {
  ExifBuilder b;
  // One field from each kind of directory, so a container passes only if the pointer's offset
  // still resolves inside the block it yields.
  b.chain = {{ascii(kMake, "FUJIFILM"), exif_pointer({rational(kFNumber, 56, 10)})}};
  const std::string tiff = b.build();

  std::vector<std::uint8_t> png_bytes;
  cv::imencode(".png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(10, 20, 30)), png_bytes);
  const std::string png(png_bytes.begin(), png_bytes.end());

  // The same block in each wrapping. A WebP chunk may hold the bare TIFF data or carry the
  // six-byte "Exif" prefix of JPEG before it; both must read alike.
  const std::pair<const char*, std::string> files[] = {
      {"jpeg", jpeg_with_exif(plain_jpeg(), tiff)},
      {"tiff", tiff},
      {"png", png_with_exif(png, tiff)},
      {"webp", webp_with_exif(tiff)},
      {"webp with prefix", webp_with_exif(std::string("Exif\0\0", 6) + tiff)},
  };
  for (const auto& [kind, bytes] : files) {
    const ExifInfo info = exif_info_from_bytes(bytes);
    EXPECT_EQ(info.make, "FUJIFILM") << kind;
    EXPECT_EQ(info.f_number, "f/5.6") << kind;
  }
  // Shows that the texts above came from the added block and not from the image encoder.
  EXPECT_EQ(exif_info_from_bytes(png), ExifInfo{}) << "a PNG without eXIf";
}

TEST(ExifInfo, ReadsTheTiffStructureOfARawFile) {
  TempDir dir;
  // Goes through a file on disk, so read_exif_info and its file reading are covered too.
  write_bytes(dir / "ramp.dng", imaging_fixtures::ramp_dng());
  const ExifInfo info = read_exif_info(dir / "ramp.dng");
  EXPECT_EQ(info.make, "Vorpix");
  EXPECT_EQ(info.model, "Ramp");
}

TEST(ExifInfo, ReadsTheExifItemOfAHeif) {
  TempDir dir;
  // The builder lives only inside this lambda; just the finished block leaves it.
  const std::string jpeg = jpeg_with_exif(jpeg_of(quadrant_image(64, 64)), [] {
    ExifBuilder b;
    b.chain = {{ascii(kMake, "Apple"), exif_pointer({rational(kFocal, 26, 1)})}};
    return b.build();
  }());
  write_bytes(dir / "a.jpg", jpeg);
  // The conversion depends on an external tool, so a machine without it skips the test rather than
  // failing it.
  if (!imaging_fixtures::make_heic(dir / "a.jpg", dir / "a.heic")) {
    GTEST_SKIP() << "heif-enc (libheif-examples) is not installed; scripts/setup installs it";
  }
  const ExifInfo info = read_exif_info(dir / "a.heic");
  EXPECT_EQ(info.make, "Apple");
  EXPECT_EQ(info.focal_length, "26 mm");
}

TEST(ExifInfo, DamagedOrMissingBlocksGiveEmptyTexts) {
  TempDir dir;
  EXPECT_EQ(read_exif_info(dir / "missing.jpg"), ExifInfo{});
  EXPECT_EQ(exif_info_from_bytes(plain_jpeg()), ExifInfo{});
  EXPECT_EQ(exif_info_from_bytes("not a photo"), ExifInfo{});

  ExifBuilder b;
  b.chain = {{ascii(kMake, "Canon"), exif_pointer(kCanonShot)}, {ascii(kModel, "thumb")}};
  const std::string good = b.build();
  // Guards the cases below: if the undamaged block gave no texts either, each of them would pass
  // without proving anything.
  ASSERT_EQ(exif_info_from_bytes(jpeg_with_exif(plain_jpeg(), good)).make, "Canon");

  struct Damage {
    const char* what;
    std::string block;
  };
  std::vector<Damage> damaged;
  damaged.push_back({"truncated", good.substr(0, good.size() - 20)});
  {
    std::string loop = good;  // the thumbnail directory points back at the main one
    // A directory is a 2-byte count, 12 bytes for each entry and then the offset of the next one.
    // The thumbnail directory has one entry, so that offset lies at 2 + 12 * 1.
    b.patch32_in(loop, b.ifd_offsets.back() + 2 + 12 * 1,
                 static_cast<std::uint32_t>(b.ifd_offsets[0]));
    damaged.push_back({"chain loop", loop});
  }
  {
    std::string self = good;  // the Exif pointer names the main directory itself
    // The value of an entry starts at its byte 8, after tag, type and count. Entry 1 of directory
    // 0 is the Exif pointer.
    b.patch32_in(self, b.entry_offsets[0][1] + 8, static_cast<std::uint32_t>(b.ifd_offsets[0]));
    damaged.push_back({"sub-directory loop", self});
  }
  {
    std::string past = good;  // the thumbnail lies past the end
    // The main directory has two entries, make and pointer, so its next offset lies at 2 + 12 * 2.
    b.patch32_in(past, b.ifd_offsets[0] + 2 + 12 * 2, 0xFFFFFFF0u);
    damaged.push_back({"directory past the end", past});
  }
  {
    std::string value = good;  // the make's text lies past the end
    // Starts two bytes before the end: the offset itself is inside the block, but the text is
    // longer than what remains.
    b.patch32_in(value, b.entry_offsets[0][0] + 8, static_cast<std::uint32_t>(good.size() - 2));
    damaged.push_back({"value past the end", value});
  }
  {
    std::string huge = good;  // four billion rationals
    // Byte 4 of an entry is its count. At 8 bytes for each rational the size no longer fits 32
    // bits.
    b.patch32_in(huge, b.entry_offsets[1][0] + 4, 0xFFFFFFFFu);
    damaged.push_back({"huge count", huge});
  }
  for (const Damage& d : damaged) {
    // The make is often intact in these blocks, yet it must be empty too: a damaged block gives no
    // partial record.
    EXPECT_EQ(exif_info_from_bytes(jpeg_with_exif(plain_jpeg(), d.block)), ExifInfo{}) << d.what;
  }

  // A segment length that runs past the end of the file.
  std::string short_jpeg = jpeg_with_exif(plain_jpeg(), good);
  // Byte 4 follows the start marker and the first segment's marker, so it is the high byte of that
  // segment's length. 0x7F claims at least 32,512 bytes in a file cut to 100.
  short_jpeg[4] = '\x7F';
  short_jpeg.resize(100);
  EXPECT_EQ(exif_info_from_bytes(short_jpeg), ExifInfo{});
}

TEST(ExifInfo, AChainLongerThanTheLimitIsRefused) {
  ExifBuilder b;
  // The comparison includes the limit, so this builds one directory too many.
  for (int i = 0; i <= watermark_internal::kMaxChainDirectories; ++i) {
    b.chain.push_back({ascii(kMake, "Canon")});
  }
  EXPECT_EQ(exif_info_from_bytes(jpeg_with_exif(plain_jpeg(), b.build())), ExifInfo{});
  // Drops the extra directory: a chain of exactly the limit is still read.
  b.chain.resize(watermark_internal::kMaxChainDirectories);
  EXPECT_EQ(exif_info_from_bytes(jpeg_with_exif(plain_jpeg(), b.build())).make, "Canon");
}

TEST(ExifText, NumbersAreShortestPlainDecimals) {
  using watermark_internal::shortest_decimal;
  EXPECT_EQ(shortest_decimal(2.8), "2.8");
  EXPECT_EQ(shortest_decimal(50.0), "50");
  EXPECT_EQ(shortest_decimal(0.5), "0.5");
  EXPECT_EQ(shortest_decimal(10.0 / 3.0), "3.3333333333333335");
  // The smallest value above zero that two unsigned 32-bit numbers can give as a quotient; it must
  // still come out without an exponent.
  EXPECT_EQ(shortest_decimal(1.0 / 4294967295.0), "0.00000000023283064370807974");
  EXPECT_EQ(shortest_decimal(1.0 / 0.0), "inf");
}

TEST(ExifText, LinesAndFallbacks) {
  ExifInfo only_two;
  only_two.f_number = "f/2.8";
  only_two.iso = "100";
  EXPECT_EQ(parameter_line(only_two), "f/2.8 100");
  EXPECT_EQ(parameter_line(ExifInfo{}), "");
  // White space inside a text is collapsed as well, including the wide U+3000, and a text of
  // blanks counts as empty, so it leaves no gap in the line.
  ExifInfo spaced;
  spaced.focal_length = " 50\u3000mm ";
  spaced.exposure = "  ";
  EXPECT_EQ(parameter_line(spaced), "50 mm");

  EXPECT_EQ(collapse_whitespace("  a \t\n b\u00a0c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \u3000 "), "");
  // The length is given because the literal holds NULs. They have to go before trimming, or the
  // last NUL would shield the space in front of it.
  EXPECT_EQ(clean_exif_text(std::string(" Ca\0non \0", 9)), "Canon");
  EXPECT_EQ(text_or_default("  ", "CAMERA"), "CAMERA");
  EXPECT_EQ(text_or_default(" Sony ", "CAMERA"), "Sony");
}

TEST(ExifText, JsonKeepsTheRecordOrder) {
  // Eight different letters, so two swapped fields or keys would show in the dump.
  const ExifInfo info{"a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_EQ(exif_info_json(info).dump(),
            R"({"make":"a","model":"b","lens":"c","focal_length":"d","f_number":"e",)"
            R"("exposure":"f","iso":"g","datetime":"h"})");
}

}  // namespace
}  // namespace vorpix
