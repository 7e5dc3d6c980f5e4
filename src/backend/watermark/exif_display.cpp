// EXIF values as people read them: from the raw rationals, not from any
// library's own formatting, so that 28/10 is "f/2.8" and 3/10 s is
// "1/3.3333333333333335 s".
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backend/watermark/exif_internal.h"
#include "text/utf8.h"

namespace vorpix::watermark_internal {
namespace {

// A value list longer than any camera writes is cut here, so that a crafted
// count cannot make a text of hundreds of megabytes.
constexpr std::uint32_t kMaxValues = 256;
// The cut comes before trailing NULs are dropped and the text is split, so it bounds that work
// too.
constexpr std::size_t kMaxTextBytes = 4096;

// Field type codes of the TIFF format. They decide the width and the sign with which value bytes
// are read.
enum : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
  kIfd = 13,
};

// Only these tags have a display form of their own; any other tag goes to general_form.
enum : std::uint16_t {
  kDateTime = 306,
  kExposureTime = 33434,
  kFNumber = 33437,
  kDateTimeOriginal = 36867,
  kFocalLength = 37386,
};

// Reads numbers out of a field's value bytes in the byte order of its block. It holds a reference,
// so the field must outlive it. Callers keep i below the field's count and pass the size that
// belongs to the field's type.
class Values {
 public:
  explicit Values(const TiffField& f) : f_(f) {}

  // Bytes 01 2C give 0x012C (300) when big-endian and 0x2C01 (11265) when little-endian.
  std::uint64_t raw(std::uint32_t i, std::uint32_t size) const {
    const auto* p = reinterpret_cast<const unsigned char*>(f_.value.data()) + i * size;
    std::uint64_t v = 0;
    for (std::uint32_t b = 0; b < size; ++b) {
      v = f_.big_endian ? (v << 8 | p[b]) : (v | std::uint64_t{p[b]} << (8 * b));
    }
    return v;
  }
  // Signed rationals also come out as unsigned bit patterns; general_form extends their sign
  // afterwards.
  std::pair<std::uint32_t, std::uint32_t> rational(std::uint32_t i) const {
    return {static_cast<std::uint32_t>(raw(2 * i, 4)),
            static_cast<std::uint32_t>(raw(2 * i + 1, 4))};
  }
  std::uint32_t count() const { return std::min(f_.count, kMaxValues); }

 private:
  const TiffField& f_;
};

// Works on the float itself, since widening to double would bring out extra digits: 0.1f is "0.1"
// here but would be "0.10000000149011612" as a double.
std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[128];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : fmt::format("{}", value);
}

// The strings of an ASCII value: NUL-separated, trailing NULs dropped.
std::vector<std::string> ascii_strings(std::string_view bytes) {
  bytes = bytes.substr(0, kMaxTextBytes);
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  std::vector<std::string> out;
  if (bytes.empty()) return out;
  // Empty strings between NULs are kept, so A, NUL, NUL, B gives three strings. For the last piece
  // nul is npos, and substr clamps the huge length to the end of the text.
  for (std::size_t start = 0;;) {
    const std::size_t nul = bytes.find('\0', start);
    out.push_back(utf8_lossy(bytes.substr(start, nul - start)));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

// The separator depends on the text so far, not on the position: leading empty parts leave no
// comma, while "a", "", "b" becomes "a, , b".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// One integer value: its width in bytes and whether it is signed.
struct IntegerType {
  std::uint32_t size;
  bool is_signed;
};

// No value means the type is not an integer, and general_form then tries rationals and floats.
std::optional<IntegerType> integer_type(std::uint16_t type) {
  switch (type) {
    case kByte:
    case kUndefined:
      return IntegerType{1, false};
    case kSByte:
      return IntegerType{1, true};
    case kShort:
      return IntegerType{2, false};
    case kSShort:
      return IntegerType{2, true};
    case kLong:
    case kIfd:
      return IntegerType{4, false};
    case kSLong:
      return IntegerType{4, true};
    default:
      return std::nullopt;
  }
}

// Flipping the sign bit and subtracting its weight works for any width up to 8 bytes. For 0xFFFB
// in 2 bytes: 0xFFFB ^ 0x8000 is 32763, less 32768 gives -5. No bit above the width may be set in
// raw.
std::int64_t sign_extended(std::uint64_t raw, std::uint32_t size) {
  const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
  return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
}

// Integers in decimal, rationals as "n/d", texts as they are.
std::string general_form(const TiffField& f) {
  if (f.type == kAscii) return joined(ascii_strings(f.value));
  const Values v(f);
  std::vector<std::string> parts;
  // A type that none of the branches knows adds no part, so its text is empty.
  for (std::uint32_t i = 0; i < v.count(); ++i) {
    if (const auto integer = integer_type(f.type)) {
      const std::uint64_t raw = v.raw(i, integer->size);
      parts.push_back(integer->is_signed ? fmt::format("{}", sign_extended(raw, integer->size))
                                         : fmt::format("{}", raw));
    } else if (f.type == kRational || f.type == kSRational) {
      const auto [n, d] = v.rational(i);
      parts.push_back(f.type == kRational
                          ? fmt::format("{}/{}", n, d)
                          : fmt::format("{}/{}", sign_extended(n, 4), sign_extended(d, 4)));
    } else if (f.type == kFloat) {
      const auto bits = static_cast<std::uint32_t>(v.raw(i, 4));
      float value;
      std::memcpy(&value, &bits, sizeof value);
      parts.push_back(float_text(value));
    } else if (f.type == kDouble) {
      const std::uint64_t bits = v.raw(i, 8);
      double value;
      std::memcpy(&value, &bits, sizeof value);
      parts.push_back(shortest_decimal(value));
    }
  }
  return joined(parts);
}

// "2024:05:01 09:03:07" -> "2024-05-01 09:03:07"; the blank forms -> "unknown".
std::string date_text(const TiffField& f) {
  const std::vector<std::string> strings = ascii_strings(f.value);
  if (strings.empty()) return {};
  const std::string& s = strings.front();
  // Indexes without a length check, so the size test must stay first in the condition below.
  auto digits_at = [&](std::initializer_list<int> positions) {
    for (int p : positions) {
      if (s[p] < '0' || s[p] > '9') return false;
    }
    return true;
  };
  // Only the shape is tested, not the calendar: month 13 passes. Whatever follows the 19th
  // character, such as "+02:00", is dropped, and so are further strings.
  if (s.size() >= 19 && s[4] == ':' && s[7] == ':' && s[10] == ' ' && s[13] == ':' &&
      s[16] == ':' && digits_at({0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})) {
    return s.substr(0, 4) + "-" + s.substr(5, 2) + "-" + s.substr(8, 2) + " " + s.substr(11, 2) +
           ":" + s.substr(14, 2) + ":" + s.substr(17, 2);
  }
  if (s == std::string(19, ' ') || s == "    :  :     :  :  ") return "unknown";
  return joined(strings);
}

std::string decimals(const TiffField& f) {
  const Values v(f);
  std::vector<std::string> parts;
  for (std::uint32_t i = 0; i < v.count(); ++i) {
    const auto [n, d] = v.rational(i);
    // The division is done in double, so a zero denominator gives "inf", or "NaN" for 0/0, instead
    // of an integer trap.
    parts.push_back(shortest_decimal(static_cast<double>(n) / d));
  }
  return joined(parts);
}

std::string exposure_text(const TiffField& f) {
  const auto [n, d] = Values(f).rational(0);
  // Zero has to be handled first because the next branch divides by n. Below one second the
  // fraction is turned over, so 10/2500 becomes "1/250 s"; from one second up it is divided out,
  // so 13/10 becomes "1.3 s".
  if (n == 0) return fmt::format("{}/{} s", n, d);
  if (n < d) return "1/" + shortest_decimal(static_cast<double>(d) / n) + " s";
  return shortest_decimal(static_cast<double>(n) / d) + " s";
}

}  // namespace

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation writes every zero out: the largest double takes 309 digits and the smallest
  // more than 320 places, hence the large buffer.
  char buffer[1100];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : fmt::format("{}", value);
}

std::string display_value(const TiffField& f) {
  // Must come first: exposure_text reads rational 0 without looking at the count.
  if (f.count == 0) return {};
  // The units belong to unsigned rationals only. An f-number stored as the short 8 is shown as
  // "8", without "f/".
  if (f.type == kRational) {
    switch (f.tag) {
      case kFNumber:
        return "f/" + decimals(f);
      case kFocalLength:
        return decimals(f) + " mm";
      case kExposureTime:
        return exposure_text(f);
      default:
        break;
    }
  }
  if (f.type == kAscii && (f.tag == kDateTime || f.tag == kDateTimeOriginal)) return date_text(f);
  return general_form(f);
}

}  // namespace vorpix::watermark_internal
