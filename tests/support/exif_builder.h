#pragma once
// EXIF blocks built byte by byte for tests, and the containers that carry
// them (JPEG APP1, PNG eXIf, WebP EXIF). The builder records where each
// directory and entry landed, so that a test can damage the block on purpose.
//
//   ExifBuilder exif;
//   exif.chain = {{ascii(271, "Canon"), exif_pointer({rational(33437, 28, 10)})}};
//   const std::string tiff = exif.build();
//   write_bytes(dir / "a.jpg", jpeg_with_exif(plain_jpeg, tiff));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorpix::testing {

/// One directory entry. `words` are the numbers of SHORT, LONG and RATIONAL
/// values (a rational is two words); `bytes` the raw value of ASCII,
/// UNDEFINED and BYTE entries. An entry with `sub` set is an Exif pointer
/// whose directory holds `sub`.
struct ExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint32_t> words;
  std::string bytes;
  std::vector<ExifEntry> sub;
  bool is_pointer = false;
};

inline ExifEntry ascii(std::uint16_t tag, std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  return {tag, 2, static_cast<std::uint32_t>(bytes.size()), {}, bytes, {}, false};
}
inline ExifEntry short_value(std::uint16_t tag, std::uint32_t v) {
  return {tag, 3, 1, {v}, {}, {}, false};
}
inline ExifEntry long_value(std::uint16_t tag, std::uint32_t v) {
  return {tag, 4, 1, {v}, {}, {}, false};
}
inline ExifEntry rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) {
  return {tag, 5, 1, {n, d}, {}, {}, false};
}
inline ExifEntry rationals(std::uint16_t tag, std::vector<std::uint32_t> pairs) {
  const auto count = static_cast<std::uint32_t>(pairs.size() / 2);
  return {tag, 5, count, std::move(pairs), {}, {}, false};
}
inline ExifEntry exif_pointer(std::vector<ExifEntry> sub) {
  return {34665, 4, 1, {}, {}, std::move(sub), true};
}

class ExifBuilder {
 public:
  /// The directories of the main chain: main image, thumbnail, ...
  std::vector<std::vector<ExifEntry>> chain;
  bool big_endian = false;

  /// The TIFF structure, from its byte-order mark on.
  std::string build() {
    out_ = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put32(8);
    ifd_offsets.clear();
    entry_offsets.clear();
    std::size_t previous_next = 4;
    for (const auto& entries : chain) {
      const std::size_t at = write_ifd(entries);
      patch32(previous_next, static_cast<std::uint32_t>(at));
      previous_next = at + 2 + 12 * entries.size();
    }
    if (chain.empty()) patch32(4, 0);
    return out_;
  }

  /// Offsets of every directory written and of its entries, in the order
  /// they were written: a chain directory, then its sub-directories, then
  /// the next chain directory.
  std::vector<std::size_t> ifd_offsets;
  std::vector<std::vector<std::size_t>> entry_offsets;

  /// Overwrites 4 bytes at \p at in \p block in the builder's byte order.
  void patch32_in(std::string& block, std::size_t at, std::uint32_t v) const {
    for (int i = 0; i < 4; ++i) {
      const int shift = big_endian ? 24 - 8 * i : 8 * i;
      block[at + i] = static_cast<char>((v >> shift) & 0xFF);
    }
  }

 private:
  void put16(std::uint32_t v) {
    if (big_endian) {
      out_.push_back(static_cast<char>((v >> 8) & 0xFF));
      out_.push_back(static_cast<char>(v & 0xFF));
    } else {
      out_.push_back(static_cast<char>(v & 0xFF));
      out_.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  }
  void put32(std::uint32_t v) {
    out_.append(4, '\0');
    patch32(out_.size() - 4, v);
  }
  void patch32(std::size_t at, std::uint32_t v) { patch32_in(out_, at, v); }

  std::string encode(const ExifEntry& e) const {
    if (e.type == 2 || e.type == 7 || e.type == 1) return e.bytes;
    std::string data;
    for (std::uint32_t w : e.words) {
      const int size = (e.type == 3 || e.type == 8) ? 2 : 4;  // SHORT, SSHORT
      for (int i = 0; i < size; ++i) {
        const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
        data.push_back(static_cast<char>((w >> shift) & 0xFF));
      }
    }
    return data;
  }

  std::size_t write_ifd(const std::vector<ExifEntry>& entries) {
    if (out_.size() % 2) out_.push_back('\0');
    const std::size_t at = out_.size();
    ifd_offsets.push_back(at);
    const std::size_t slot = entry_offsets.size();
    entry_offsets.emplace_back();
    put16(static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entry_offsets[slot].push_back(out_.size());
      const ExifEntry& e = entries[i];
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      put32(0);
    }
    put32(0);  // next directory, patched by the chain
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ExifEntry& e = entries[i];
      const std::size_t value_at = entry_offsets[slot][i] + 8;
      if (e.is_pointer) {
        const std::size_t sub_at = write_ifd(e.sub);
        patch32(value_at, static_cast<std::uint32_t>(sub_at));
        continue;
      }
      const std::string data = encode(e);
      if (data.size() <= 4) {
        for (std::size_t b = 0; b < data.size(); ++b) out_[value_at + b] = data[b];
      } else {
        if (out_.size() % 2) out_.push_back('\0');
        patch32(value_at, static_cast<std::uint32_t>(out_.size()));
        out_ += data;
      }
    }
    return at;
  }

  std::string out_;
};

/// \p jpeg with an APP1 "Exif" segment holding \p tiff right after its SOI.
inline std::string jpeg_with_exif(std::string jpeg, std::string_view tiff) {
  const std::string payload = std::string("Exif\0\0", 6) + std::string(tiff);
  const std::size_t length = payload.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1.push_back(static_cast<char>((length >> 8) & 0xFF));
  app1.push_back(static_cast<char>(length & 0xFF));
  jpeg.insert(2, app1 + payload);
  return jpeg;
}

inline std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

/// \p png with a chunk of \p type holding \p data right after its IHDR chunk.
inline std::string png_with_chunk(std::string png, std::string_view type, std::string_view data) {
  auto be32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  const std::string body = std::string(type) + std::string(data);
  const std::string chunk =
      be32(static_cast<std::uint32_t>(data.size())) + body + be32(png_crc(body));
  png.insert(8 + 25, chunk);  // signature, then IHDR: 4 length + 4 type + 13 data + 4 CRC
  return png;
}

/// \p png with an eXIf chunk holding \p tiff right after its IHDR chunk.
inline std::string png_with_exif(std::string png, std::string_view tiff) {
  return png_with_chunk(std::move(png), "eXIf", tiff);
}

/// A RIFF WebP container holding only a VP8X header chunk and an EXIF chunk.
inline std::string webp_with_exif(std::string_view tiff) {
  auto le32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  std::string chunks = "VP8X" + le32(10) + std::string("\x08\0\0\0\0\0\0\0\0\0", 10);
  chunks += "EXIF" + le32(static_cast<std::uint32_t>(tiff.size())) + std::string(tiff);
  if (tiff.size() % 2) chunks.push_back('\0');
  return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}

}  // namespace vorpix::testing
