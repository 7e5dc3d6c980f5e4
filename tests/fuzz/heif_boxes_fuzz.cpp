// The HEIF pre-check and the decode behind it, fed files whose box trees
// are edited as a whole: the input is a HEIC file, and the mutator parses it
// into its boxes, edits them (duplicates, reorders, retypes and moves boxes;
// changes items, their extents and field widths, references, properties,
// grid records; nests images in grids, clones items, gives a tile an alpha
// image, makes a coded image announce another size; makes a box longer than
// its fields, hiding a reference in iref's; adds a second meta box, the
// first's altered; adds metadata items naming bytes again and again) and
// writes them back with consistent box sizes and file offsets.
//
// The property: the decode of a .heic as the HEIF worker runs it (the check,
// then libheif in this process, where every allocation is seen) holds no
// more memory at once than the check claims for the file and what the
// worker is allowed beside it (the file's size and a fixed slack: what
// admission reserves and the worker's limit; nothing when the check refuses
// the file), and the image it returns is within the decoding limit; and it takes no more than 120 s
// of processor time (all its threads together; a machine busy with other work does not make a
// decode a finding). A refusal is no finding.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/imaging/heif_items.h"
#include "backend/imaging/heif_worker/heif_here.h"
#include "backend/imaging/image.h"
#include "backend/platform/regular_file.h"
#include "support/heap_peak.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size)
    __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- the property ------------------------------------------------------------

// The decoding limit of every decoder (512 MiB of 8-bit RGB), and what a
// decode may hold beyond the check's claim for its file: the check's own
// reading (the meta box and what is parsed of it, within the 1 MiB a
// campaign's inputs take) and what libheif and the decoders hold whatever
// the photo.
constexpr std::uint64_t kDecodeLimit = std::uint64_t{512} << 20;
constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;

// What the decode of the file gave, and what admission reserved for it:
// the check's claim and the file's size, or nothing when the check refuses
// the file (the refusal is then the decode's answer, as in the worker).
struct Decode {
  std::expected<vorpix::DecodedImage, std::string> image;
  std::uint64_t claim = 0;
};

Decode decode_as_the_worker(const std::filesystem::path& path) {
  auto file = vorpix::open_regular_file(path);
  if (!file) return {std::unexpected(file.error().text), 0};
  auto claim = vorpix::imaging_internal::check_heif_claims(*file, "HEIC/HEIF");
  if (!claim) return {std::unexpected(std::move(claim.error())), 0};
  return {vorpix::imaging_internal::decode_heif_here(file->fd(), "HEIC/HEIF", claim->primary),
          claim->held_bytes + file->size()};
}

using vorpix::testing::HeapPeak;

// Ends the process when the decode under way has taken more processor time
// than the bound: a decode of the largest picture within the limit takes
// up to about 10 s of it (a 15546 x 9716 one coded in 9 KB: 9 s), and one of
// the most tiles libheif reads (a grid of 16384, reading whose boxes takes
// time in the square of their count) about 45 s on a busy machine, whatever
// the sanitizers, as they leave the decoder's own code alone; a file that
// costs many minutes is caught after 120 s, not when it is done.
class CpuWatch {
 public:
  static constexpr std::int64_t kBoundNs = std::int64_t{120} * 1000 * 1000 * 1000;

  static void start() { since_.store(now()); }
  static void stop() { since_.store(-1); }
  static bool overrun() {
    const std::int64_t from = since_.load();
    return from >= 0 && now() - from > kBoundNs;
  }

 private:
  static std::int64_t now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  }
  static inline std::atomic<std::int64_t> since_{-1};
};

// The watch starts with the process, before any input: its thread is no
// allocation of an input's run.
[[maybe_unused]] const bool cpu_watch_started = [] {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (CpuWatch::overrun()) {
        std::fprintf(stderr, "the decode took more than %lld s of processor time\n",
                     static_cast<long long>(CpuWatch::kBoundNs / 1000000000));
        std::abort();
      }
    }
  }).detach();
  return true;
}();

// One folder per process, so that replays and campaigns run side by side;
// removed at exit (the path is never destroyed before that).
const std::filesystem::path& work_folder() {
  static const std::filesystem::path* const folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/vorpix-fuzz-heif-boxes-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return new std::filesystem::path(pattern);
  }();
  static const int removed_at_exit = std::atexit([] { std::filesystem::remove_all(*folder); });
  (void)removed_at_exit;
  return *folder;
}

// --- boxes -------------------------------------------------------------------

constexpr std::uint32_t cc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Big-endian fields of a byte range; a read past the end gives 0 and fails.
class In {
 public:
  explicit In(std::span<const std::uint8_t> b, std::size_t at = 0) : b_(b), at_(at) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  std::size_t left() const { return ok_ && at_ <= b_.size() ? b_.size() - at_ : 0; }
  std::uint64_t be(unsigned n) {
    if (n > 8 || left() < n) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | b_[at_++];
    return v;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_;
  bool ok_ = true;
};

void put(Bytes& out, std::uint64_t v, unsigned n) {
  for (unsigned i = n; i-- > 0;)
    out.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Box {
  std::uint32_t type = 0;
  bool container = false;
  Bytes head;  ///< a container's bytes before its children (version, flags, counts)
  Bytes body;  ///< a leaf's payload
  std::vector<Box> kids;
  Bytes pad;                 ///< bytes after its payload or children that its size counts too
  std::int64_t origin = -1;  ///< top level: where its payload began in the input
  std::uint64_t origin_size = 0;
};

// The bytes before the children of the containers that hold item boxes.
std::optional<std::size_t> container_head(std::uint32_t type, std::span<const std::uint8_t> body) {
  switch (type) {
    case cc("meta"):
    case cc("iref"):
      return 4;
    case cc("iinf"):
      if (body.empty()) return std::nullopt;
      return body[0] == 0 ? 6 : 8;
    case cc("iprp"):
    case cc("ipco"):
    case cc("dinf"):
      return 0;
    default:
      return std::nullopt;
  }
}

bool parse_boxes(std::span<const std::uint8_t> data, std::size_t base, bool top,
                 std::vector<Box>& out, int depth);

Box make_box(std::uint32_t type, std::span<const std::uint8_t> body, std::size_t body_at,
             int depth) {
  Box box;
  box.type = type;
  const auto head = container_head(type, body);
  if (head && *head <= body.size() && depth < 6) {
    std::vector<Box> kids;
    if (parse_boxes(body.subspan(*head), body_at + *head, false, kids, depth + 1)) {
      box.container = true;
      box.head.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*head));
      box.kids = std::move(kids);
      return box;
    }
  }
  box.body.assign(body.begin(), body.end());
  return box;
}

// The boxes filling the range, or false when they do not fill it exactly.
bool parse_boxes(std::span<const std::uint8_t> data, std::size_t base, bool top,
                 std::vector<Box>& out, int depth) {
  std::size_t at = 0;
  while (at < data.size()) {
    In in(data, at);
    std::uint64_t size = in.be(4);
    const auto type = static_cast<std::uint32_t>(in.be(4));
    std::size_t head = 8;
    if (size == 1) {
      size = in.be(8);
      head = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    if (!in.ok() || size < head || size > data.size() - at) return false;
    out.push_back(make_box(type, data.subspan(at + head, size - head), base + at + head, depth));
    if (top) {
      out.back().origin = static_cast<std::int64_t>(base + at + head);
      out.back().origin_size = size - head;
    }
    at += size;
  }
  return true;
}

std::size_t box_size(const Box& box) {
  if (!box.container) return 8 + box.body.size() + box.pad.size();
  std::size_t n = 8 + box.head.size() + box.pad.size();
  for (const Box& k : box.kids) n += box_size(k);
  return n;
}

void write_box(const Box& box, Bytes& out) {
  put(out, box_size(box), 4);
  put(out, box.type, 4);
  if (!box.container) {
    out.insert(out.end(), box.body.begin(), box.body.end());
  } else {
    out.insert(out.end(), box.head.begin(), box.head.end());
    for (const Box& k : box.kids) write_box(k, out);
  }
  out.insert(out.end(), box.pad.begin(), box.pad.end());
}

Box leaf(std::uint32_t type, Bytes body) {
  Box box;
  box.type = type;
  box.body = std::move(body);
  return box;
}

// --- item boxes --------------------------------------------------------------

struct Extent {
  std::uint64_t index = 0, offset = 0, length = 0;
};
struct IlocEntry {
  std::uint32_t id = 0;
  std::uint16_t method = 0, dref = 0;
  std::uint64_t base = 0;
  std::vector<Extent> extents;
};
struct Iloc {
  std::uint8_t version = 1;
  std::uint32_t flags = 0;
  unsigned offset_size = 4, length_size = 4, base_size = 0, index_size = 0;
  std::vector<IlocEntry> entries;
};

std::optional<Iloc> parse_iloc(const Bytes& body) {
  In in(body);
  Iloc iloc;
  iloc.version = static_cast<std::uint8_t>(in.be(1));
  iloc.flags = static_cast<std::uint32_t>(in.be(3));
  const auto a = in.be(1), b = in.be(1);
  iloc.offset_size = static_cast<unsigned>(a >> 4);
  iloc.length_size = static_cast<unsigned>(a & 15);
  iloc.base_size = static_cast<unsigned>(b >> 4);
  iloc.index_size = iloc.version >= 1 ? static_cast<unsigned>(b & 15) : 0;
  if (iloc.version > 2) return std::nullopt;
  const unsigned id_size = iloc.version < 2 ? 2 : 4;
  const std::uint64_t count = in.be(id_size);
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    IlocEntry e;
    e.id = static_cast<std::uint32_t>(in.be(id_size));
    if (iloc.version >= 1) e.method = static_cast<std::uint16_t>(in.be(2) & 15);
    e.dref = static_cast<std::uint16_t>(in.be(2));
    e.base = in.be(iloc.base_size);
    const std::uint64_t n = in.be(2);
    for (std::uint64_t k = 0; k < n && in.ok(); ++k) {
      Extent x;
      x.index = in.be(iloc.index_size);
      x.offset = in.be(iloc.offset_size);
      x.length = in.be(iloc.length_size);
      e.extents.push_back(x);
    }
    iloc.entries.push_back(std::move(e));
  }
  if (!in.ok()) return std::nullopt;
  return iloc;
}

Bytes write_iloc(const Iloc& iloc) {
  Bytes out;
  put(out, iloc.version, 1);
  put(out, iloc.flags, 3);
  put(out, (iloc.offset_size << 4) | (iloc.length_size & 15), 1);
  put(out, (iloc.base_size << 4) | (iloc.version >= 1 ? iloc.index_size & 15 : 0), 1);
  const unsigned id_size = iloc.version < 2 ? 2 : 4;
  put(out, iloc.entries.size(), id_size);
  for (const IlocEntry& e : iloc.entries) {
    put(out, e.id, id_size);
    if (iloc.version >= 1) put(out, e.method, 2);
    put(out, e.dref, 2);
    put(out, e.base, iloc.base_size);
    put(out, e.extents.size(), 2);
    for (const Extent& x : e.extents) {
      if (iloc.version >= 1) put(out, x.index, iloc.index_size);
      put(out, x.offset, iloc.offset_size);
      put(out, x.length, iloc.length_size);
    }
  }
  return out;
}

struct Ipma {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  /// Each association: the essential bit (0x8000) and the index from 1.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>> entries;
};

std::optional<Ipma> parse_ipma(const Bytes& body) {
  In in(body);
  Ipma ipma;
  ipma.version = static_cast<std::uint8_t>(in.be(1));
  ipma.flags = static_cast<std::uint32_t>(in.be(3));
  const std::uint64_t count = in.be(4);
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    const auto id = static_cast<std::uint32_t>(in.be(ipma.version < 1 ? 2 : 4));
    const std::uint64_t n = in.be(1);
    std::vector<std::uint16_t> assoc;
    for (std::uint64_t k = 0; k < n && in.ok(); ++k) {
      if ((ipma.flags & 1) != 0) {
        assoc.push_back(static_cast<std::uint16_t>(in.be(2)));
      } else {
        const auto v = static_cast<std::uint16_t>(in.be(1));
        assoc.push_back(static_cast<std::uint16_t>(((v & 0x80) << 8) | (v & 0x7F)));
      }
    }
    ipma.entries.emplace_back(id, std::move(assoc));
  }
  if (!in.ok()) return std::nullopt;
  return ipma;
}

Bytes write_ipma(Ipma ipma) {
  for (const auto& [id, assoc] : ipma.entries) {
    if (id > 0xFFFF) ipma.version = std::max<std::uint8_t>(ipma.version, 1);
    for (const std::uint16_t a : assoc) {
      if ((a & 0x7FFF) > 0x7F) ipma.flags |= 1;
    }
  }
  Bytes out;
  put(out, ipma.version, 1);
  put(out, ipma.flags, 3);
  put(out, ipma.entries.size(), 4);
  for (const auto& [id, assoc] : ipma.entries) {
    put(out, id, ipma.version < 1 ? 2 : 4);
    put(out, std::min<std::size_t>(assoc.size(), 255), 1);
    for (std::size_t k = 0; k < assoc.size() && k < 255; ++k) {
      const std::uint16_t a = assoc[k];
      if ((ipma.flags & 1) != 0) {
        put(out, a, 2);
      } else {
        put(out, ((a >> 8) & 0x80) | (a & 0x7F), 1);
      }
    }
  }
  return out;
}

// An infe box of version 2 or 3: its id and type.
struct Infe {
  std::uint32_t id = 0;
  std::uint32_t type = 0;
};

std::optional<Infe> parse_infe(const Bytes& body) {
  In in(body);
  const auto version = in.be(1);
  in.be(3);
  if (version < 2) return std::nullopt;
  Infe infe;
  infe.id = static_cast<std::uint32_t>(in.be(version == 2 ? 2 : 4));
  in.be(2);
  infe.type = static_cast<std::uint32_t>(in.be(4));
  if (!in.ok()) return std::nullopt;
  return infe;
}

Bytes infe_body(std::uint32_t id, std::uint32_t type, bool hidden,
                std::string_view content_type = {}) {
  Bytes out;
  put(out, id > 0xFFFF ? 3 : 2, 1);
  put(out, hidden ? 1 : 0, 3);
  put(out, id, id > 0xFFFF ? 4 : 2);
  put(out, 0, 2);
  put(out, type, 4);
  out.push_back(0);
  if (!content_type.empty()) {
    out.insert(out.end(), content_type.begin(), content_type.end());
    out.push_back(0);
  }
  return out;
}

void set_infe(Bytes& body, std::optional<std::uint32_t> id, std::optional<std::uint32_t> type) {
  if (body.size() < 4 || body[0] < 2) return;
  const std::size_t id_size = body[0] == 2 ? 2 : 4;
  if (body.size() < 4 + id_size + 2 + 4) return;
  if (id) {
    for (std::size_t i = 0; i < id_size; ++i)
      body[4 + i] = static_cast<std::uint8_t>(*id >> (8 * (id_size - 1 - i)));
  }
  if (type) {
    for (std::size_t i = 0; i < 4; ++i)
      body[4 + id_size + 2 + i] = static_cast<std::uint8_t>(*type >> (8 * (3 - i)));
  }
}

// A reference box of iref: from, to.
struct Ref {
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to;
};

std::optional<Ref> parse_ref(const Bytes& body, bool wide) {
  In in(body);
  Ref r;
  r.from = static_cast<std::uint32_t>(in.be(wide ? 4 : 2));
  const std::uint64_t n = in.be(2);
  for (std::uint64_t i = 0; i < n && in.ok(); ++i)
    r.to.push_back(static_cast<std::uint32_t>(in.be(wide ? 4 : 2)));
  if (!in.ok()) return std::nullopt;
  return r;
}

Bytes write_ref(const Ref& r, bool wide) {
  Bytes out;
  put(out, r.from, wide ? 4 : 2);
  put(out, std::min<std::size_t>(r.to.size(), 0xFFFF), 2);
  for (std::size_t i = 0; i < r.to.size() && i < 0xFFFF; ++i) put(out, r.to[i], wide ? 4 : 2);
  return out;
}

// --- HEVC parameter sets -----------------------------------------------------

class BitIn {
 public:
  explicit BitIn(const Bytes& b) : b_(b) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  std::uint64_t u(unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (at_ >= b_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((b_[at_ >> 3] >> (7 - (at_ & 7))) & 1u);
      ++at_;
    }
    return v;
  }
  std::uint64_t ue() {
    unsigned zeros = 0;
    while (ok_ && u(1) == 0) {
      if (++zeros > 32) ok_ = false;
    }
    return ok_ ? (std::uint64_t{1} << zeros) - 1 + u(zeros) : 0;
  }

 private:
  const Bytes& b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

class BitOut {
 public:
  void u(unsigned n, std::uint64_t v) {
    for (unsigned i = n; i-- > 0;) bits_.push_back(static_cast<std::uint8_t>((v >> i) & 1));
  }
  void ue(std::uint64_t v) {
    ++v;
    unsigned n = 0;
    while ((v >> n) > 1) ++n;
    u(n, 0);
    u(n + 1, v);
  }
  Bytes bytes() const {
    Bytes out((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i)
      out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bits_[i] << (7 - i % 8)));
    return out;
  }

 private:
  std::vector<std::uint8_t> bits_;
};

Bytes unescape(std::span<const std::uint8_t> nal) {
  Bytes out;
  int zeros = 0;
  for (const std::uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The SPS NAL unit with another picture size, every other field kept.
std::optional<Bytes> resized_sps(std::span<const std::uint8_t> nal, std::uint64_t w,
                                 std::uint64_t h) {
  if (nal.size() < 3) return std::nullopt;
  const Bytes rbsp = unescape(nal.subspan(2));
  BitIn r(rbsp);
  BitOut o;
  // Fields of any width copied as they are.
  auto copy = [&](unsigned n) {
    for (; n > 32; n -= 32) o.u(32, r.u(32));
    o.u(n, r.u(n));
  };
  copy(4);
  const auto layers = static_cast<unsigned>(r.u(3));
  o.u(3, layers);
  copy(1);
  copy(88);
  copy(8);
  unsigned flags[8] = {};
  for (unsigned i = 0; i < layers; ++i) o.u(2, flags[i] = static_cast<unsigned>(r.u(2)));
  if (layers > 0) {
    for (unsigned i = layers; i < 8; ++i) o.u(2, r.u(2));
  }
  for (unsigned i = 0; i < layers; ++i) {
    if ((flags[i] & 2) != 0) copy(88);
    if ((flags[i] & 1) != 0) copy(8);
  }
  o.ue(r.ue());
  const std::uint64_t chroma = r.ue();
  o.ue(chroma);
  if (chroma == 3) o.u(1, r.u(1));
  r.ue();
  r.ue();
  o.ue(w);
  o.ue(h);
  if (!r.ok()) return std::nullopt;
  // The rest up to the stop bit, then a stop bit of its own.
  std::vector<std::uint8_t> rest;
  for (std::size_t i = r.at(); i < rbsp.size() * 8; ++i)
    rest.push_back(static_cast<std::uint8_t>(r.u(1)));
  while (!rest.empty() && rest.back() == 0) rest.pop_back();
  if (!rest.empty()) rest.pop_back();
  for (const std::uint8_t bit : rest) o.u(1, bit);
  o.u(1, 1);
  Bytes out(nal.begin(), nal.begin() + 2);
  const Bytes body = escape(o.bytes());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The parameter-set arrays of an hvcC body: each array's 3-byte head and its
// NAL units, as far as they are whole, and where the arrays end (nothing when
// they are cut off).
struct HvccArrays {
  struct Array {
    std::size_t head = 0;
    std::vector<std::span<const std::uint8_t>> units;
  };
  std::vector<Array> arrays;
  std::optional<std::size_t> end;
};

std::optional<HvccArrays> hvcc_arrays(const Bytes& body) {
  if (body.size() < 23) return std::nullopt;
  HvccArrays out;
  std::size_t at = 23;
  for (unsigned a = 0; a < body[22]; ++a) {
    if (body.size() - at < 3) return out;
    HvccArrays::Array& array = out.arrays.emplace_back();
    array.head = at;
    const unsigned count = (unsigned{body[at + 1]} << 8) | body[at + 2];
    at += 3;
    for (unsigned i = 0; i < count; ++i) {
      if (body.size() - at < 2) return out;
      const std::size_t len = (std::size_t{body[at]} << 8) | body[at + 1];
      at += 2;
      if (body.size() - at < len) return out;
      array.units.push_back(std::span<const std::uint8_t>(body).subspan(at, len));
      at += len;
    }
  }
  out.end = at;
  return out;
}

bool is_sps(std::span<const std::uint8_t> nal) {
  return !nal.empty() && ((nal[0] >> 1) & 0x3F) == 33;
}

// The luma size the first SPS of an hvcC body announces.
std::optional<std::pair<std::uint64_t, std::uint64_t>> hvcc_size(const Bytes& body) {
  const auto parsed = hvcc_arrays(body);
  if (!parsed) return std::nullopt;
  for (const auto& array : parsed->arrays) {
    for (const auto nal : array.units) {
      if (nal.size() < 3 || !is_sps(nal)) continue;
      const Bytes rbsp = unescape(nal.subspan(2));
      BitIn r(rbsp);
      r.u(4);
      const auto layers = static_cast<unsigned>(r.u(3));
      r.u(1);
      for (int k = 0; k < 3; ++k) r.u(32);  // the general profile, tier and level
      unsigned flags[8] = {};
      for (unsigned l = 0; l < layers; ++l) flags[l] = static_cast<unsigned>(r.u(2));
      if (layers > 0) r.u(2 * (8 - layers));
      for (unsigned l = 0; l < layers; ++l) {
        if ((flags[l] & 2) != 0) {
          r.u(32);
          r.u(32);
          r.u(24);
        }
        if ((flags[l] & 1) != 0) r.u(8);
      }
      r.ue();
      if (r.ue() == 3) r.u(1);
      const std::uint64_t w = r.ue(), h = r.ue();
      if (!r.ok()) return std::nullopt;
      return std::make_pair(w, h);
    }
  }
  return std::nullopt;
}

// An hvcC body with its SPS announcing w x h; nothing when it has none.
std::optional<Bytes> resized_hvcc(const Bytes& body, std::uint64_t w, std::uint64_t h) {
  const auto parsed = hvcc_arrays(body);
  if (!parsed || !parsed->end) return std::nullopt;
  Bytes out(body.begin(), body.begin() + 23);
  bool done = false;
  for (const auto& array : parsed->arrays) {
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(array.head),
               body.begin() + static_cast<std::ptrdiff_t>(array.head + 3));
    for (const auto nal : array.units) {
      std::optional<Bytes> changed;
      if (is_sps(nal)) changed = resized_sps(nal, w, h);
      const Bytes unit = changed ? *changed : Bytes(nal.begin(), nal.end());
      done = done || changed.has_value();
      put(out, unit.size(), 2);
      out.insert(out.end(), unit.begin(), unit.end());
    }
  }
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(*parsed->end), body.end());
  if (!done) return std::nullopt;
  return out;
}

// --- the file as a tree ------------------------------------------------------

class Rng {
 public:
  explicit Rng(unsigned seed) : gen_(seed) {}
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
  }
  bool one_in(std::size_t n) { return below(n) == 0; }
  template <class T>
  T& pick(std::vector<T>& v) {
    return v[below(v.size())];
  }
  // Sizes and counts that matter to image readers: small, around the
  // powers of two and the limits, or from the file itself.
  std::uint64_t size_value(std::uint64_t near) {
    static constexpr std::uint64_t kSizes[] = {0,     1,     2,     16,    63,    64,    65,
                                               128,   255,   256,   4096,  8192,  10000, 13312,
                                               16384, 19789, 20000, 32767, 32768, 65535, 65536};
    switch (below(4)) {
      case 0:
        return kSizes[below(std::size(kSizes))];
      case 1:
        return near * (1 + below(8));
      case 2:
        return near + below(16) - 8;
      default:
        return below(40000);
    }
  }
  // A picture's side: half the time one that puts a picture near the
  // decoding limit (8-bit RGB of 512 MiB: 13377 x 13377) or past it.
  std::uint64_t side(std::uint64_t near) {
    static constexpr std::uint64_t kSides[] = {4096,  6144,  8192,  10000, 13312,
                                               13376, 16384, 19789, 20000, 32768};
    return one_in(2) ? kSides[below(std::size(kSides))] : size_value(near);
  }

 private:
  std::mt19937 gen_;
};

constexpr std::uint32_t kTypes[] = {
    cc("pitm"), cc("iinf"), cc("iloc"), cc("iref"), cc("iprp"), cc("ipco"), cc("ipma"), cc("idat"),
    cc("hdlr"), cc("infe"), cc("dimg"), cc("auxl"), cc("thmb"), cc("cdsc"), cc("ispe"), cc("hvcC"),
    cc("av1C"), cc("pixi"), cc("auxC"), cc("colr"), cc("mdat"), cc("meta"), cc("free"), cc("grid"),
    cc("hvc1"), cc("iden"), cc("iovl"), cc("av01"), cc("dinf"), cc("irot")};
constexpr std::uint32_t kItemTypes[] = {cc("hvc1"), cc("grid"), cc("iden"), cc("iovl"),
                                        cc("av01"), cc("Exif"), cc("mime")};

class File {
 public:
  std::vector<Box> top;
  Bytes tail;  ///< bytes after the last box

  bool parse(std::span<const std::uint8_t> data) {
    std::size_t end = data.size();
    // Whatever follows the boxes is kept as it is.
    std::vector<Box> boxes;
    while (!parse_boxes(data.subspan(0, end), 0, true, boxes, 0)) {
      boxes.clear();
      std::size_t at = 0, last_good = 0;
      while (at + 8 <= end) {
        In in(data, at);
        const std::uint64_t size = in.be(4);
        if (size < 8 || size > end - at) break;
        at += size;
        last_good = at;
      }
      if (last_good == 0 || last_good == end) return false;
      end = last_good;
    }
    top = std::move(boxes);
    tail.assign(data.begin() + static_cast<std::ptrdiff_t>(end), data.end());
    return meta() != nullptr;
  }

  Box* meta() { return find(top, cc("meta")); }
  static Box* find(std::vector<Box>& boxes, std::uint32_t type) {
    for (Box& b : boxes) {
      if (b.type == type) return &b;
    }
    return nullptr;
  }
  Box* in_meta(std::uint32_t type) {
    Box* m = meta();
    return m != nullptr && m->container ? find(m->kids, type) : nullptr;
  }
  Box* ipco() {
    Box* iprp = in_meta(cc("iprp"));
    return iprp != nullptr && iprp->container ? find(iprp->kids, cc("ipco")) : nullptr;
  }
  Box* ipma() {
    Box* iprp = in_meta(cc("iprp"));
    return iprp != nullptr && iprp->container ? find(iprp->kids, cc("ipma")) : nullptr;
  }

  // Every container, for the edits of the tree itself.
  void containers(std::vector<std::vector<Box>*>& out, std::vector<Box>& boxes) {
    out.push_back(&boxes);
    for (Box& b : boxes) {
      if (b.container) containers(out, b.kids);
    }
  }
  void leaves(std::vector<Box*>& out, std::vector<Box>& boxes) {
    for (Box& b : boxes) {
      if (b.container) {
        leaves(out, b.kids);
      } else {
        out.push_back(&b);
      }
    }
  }

  // The items of the (first) iinf, by id.
  std::vector<Infe> items() {
    std::vector<Infe> out;
    Box* iinf = in_meta(cc("iinf"));
    if (iinf == nullptr || !iinf->container) return out;
    for (Box& b : iinf->kids) {
      if (b.type != cc("infe")) continue;
      if (auto infe = parse_infe(b.body)) out.push_back(*infe);
    }
    return out;
  }
  std::vector<std::uint32_t> item_ids() {
    std::vector<std::uint32_t> ids;
    for (const Infe& i : items()) ids.push_back(i.id);
    return ids;
  }
  std::optional<std::uint32_t> item_type(std::uint32_t id) {
    for (const Infe& i : items()) {
      if (i.id == id) return i.type;
    }
    return std::nullopt;
  }
  std::uint32_t new_id() {
    std::uint32_t id = 0;
    for (const std::uint32_t i : item_ids()) id = std::max(id, i);
    return id + 1;
  }
  std::optional<std::uint32_t> primary() {
    Box* pitm = in_meta(cc("pitm"));
    if (pitm == nullptr || pitm->container) return std::nullopt;
    In in(pitm->body);
    const auto version = in.be(1);
    in.be(3);
    const auto id = static_cast<std::uint32_t>(in.be(version == 0 ? 2 : 4));
    if (!in.ok()) return std::nullopt;
    return id;
  }
  static Bytes pitm_body(std::uint32_t id) {
    Bytes out;
    put(out, id > 0xFFFF ? 1 : 0, 1);
    put(out, 0, 3);
    put(out, id, id > 0xFFFF ? 4 : 2);
    return out;
  }
  void set_primary(std::uint32_t id) {
    if (Box* pitm = in_meta(cc("pitm"))) pitm->body = pitm_body(id);
  }

  // The properties of ipco in order (index from 1).
  std::vector<Box*> properties() {
    std::vector<Box*> out;
    if (Box* p = ipco(); p != nullptr && p->container) {
      for (Box& b : p->kids) out.push_back(&b);
    }
    return out;
  }
  std::vector<std::uint16_t> associations(std::uint32_t id) {
    Box* box = ipma();
    if (box == nullptr || box->container) return {};
    const auto ipma = parse_ipma(box->body);
    if (!ipma) return {};
    for (const auto& [item, assoc] : ipma->entries) {
      if (item == id) return assoc;
    }
    return {};
  }
  void set_associations(std::uint32_t id, std::vector<std::uint16_t> assoc) {
    Box* box = ipma();
    if (box == nullptr || box->container) return;
    auto ipma = parse_ipma(box->body);
    if (!ipma) return;
    for (auto& [item, a] : ipma->entries) {
      if (item == id) {
        a = std::move(assoc);
        box->body = write_ipma(*ipma);
        return;
      }
    }
    ipma->entries.emplace_back(id, std::move(assoc));
    box->body = write_ipma(*ipma);
  }
  // The item's first property of the type.
  Box* property(std::uint32_t id, std::uint32_t type, std::uint16_t* index = nullptr) {
    const std::vector<Box*> props = properties();
    for (const std::uint16_t a : associations(id)) {
      const std::size_t i = a & 0x7FFF;
      if (i >= 1 && i <= props.size() && props[i - 1]->type == type) {
        if (index != nullptr) *index = static_cast<std::uint16_t>(i);
        return props[i - 1];
      }
    }
    return nullptr;
  }
  std::uint16_t add_property(Box box) {
    Box* p = ipco();
    if (p == nullptr || !p->container) return 0;
    p->kids.push_back(std::move(box));
    return static_cast<std::uint16_t>(p->kids.size());
  }
  std::pair<std::uint64_t, std::uint64_t> ispe(std::uint32_t id) {
    if (Box* b = property(id, cc("ispe"))) {
      In in(b->body);
      in.be(4);
      const std::uint64_t w = in.be(4), h = in.be(4);
      if (in.ok()) return {w, h};
    }
    return {64, 64};
  }
  static Bytes ispe_body(std::uint64_t w, std::uint64_t h) {
    Bytes out;
    put(out, 0, 4);
    put(out, w, 4);
    put(out, h, 4);
    return out;
  }

  std::optional<Iloc> iloc() {
    Box* b = in_meta(cc("iloc"));
    if (b == nullptr || b->container) return std::nullopt;
    return parse_iloc(b->body);
  }
  void set_iloc(const Iloc& iloc) {
    if (Box* b = in_meta(cc("iloc"))) b->body = write_iloc(iloc);
  }
  IlocEntry* entry(Iloc& iloc, std::uint32_t id) {
    for (IlocEntry& e : iloc.entries) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  // The references of iref, with the box they came from.
  bool wide_refs() {
    Box* iref = in_meta(cc("iref"));
    return iref != nullptr && iref->container && !iref->head.empty() && iref->head[0] != 0;
  }
  std::vector<std::pair<Box*, Ref>> refs() {
    std::vector<std::pair<Box*, Ref>> out;
    Box* iref = in_meta(cc("iref"));
    if (iref == nullptr || !iref->container) return out;
    const bool wide = wide_refs();
    for (Box& b : iref->kids) {
      if (auto r = parse_ref(b.body, wide)) out.emplace_back(&b, *r);
    }
    return out;
  }
  std::optional<std::pair<Box*, Ref>> ref(std::uint32_t type, std::uint32_t from) {
    for (auto& [box, r] : refs()) {
      if (box->type == type && r.from == from) return std::make_pair(box, r);
    }
    return std::nullopt;
  }
  void add_ref(std::uint32_t type, const Ref& r) {
    Box* m = meta();
    if (m == nullptr || !m->container) return;
    Box* iref = in_meta(cc("iref"));
    if (iref == nullptr) {
      Box box;
      box.type = cc("iref");
      box.container = true;
      box.head = {0, 0, 0, 0};
      m->kids.push_back(std::move(box));
      iref = &m->kids.back();
    }
    if (!iref->container) return;
    iref->kids.push_back(leaf(type, write_ref(r, wide_refs())));
  }

  // Where an item's data lies in the tree: a buffer, the first extent's
  // offset in it and its length (0: to the buffer's end).
  struct Place {
    Bytes* buffer = nullptr;
    std::size_t at = 0;
    std::size_t length = 0;
  };
  std::optional<Place> place(std::uint32_t id) {
    auto loc = iloc();
    if (!loc) return std::nullopt;
    const IlocEntry* e = entry(*loc, id);
    if (e == nullptr || e->extents.empty()) return std::nullopt;
    const std::uint64_t offset = e->base + e->extents[0].offset;
    Place p;
    if (e->method == 1) {
      Box* idat = in_meta(cc("idat"));
      if (idat == nullptr || idat->container) return std::nullopt;
      p.buffer = &idat->body;
      p.at = static_cast<std::size_t>(offset);
    } else if (e->method == 0) {
      for (Box& b : top) {
        if (!b.container && b.origin >= 0 && offset >= static_cast<std::uint64_t>(b.origin) &&
            offset < static_cast<std::uint64_t>(b.origin) + b.body.size()) {
          p.buffer = &b.body;
          p.at = static_cast<std::size_t>(offset - static_cast<std::uint64_t>(b.origin));
          break;
        }
      }
    }
    if (p.buffer == nullptr || p.at > p.buffer->size()) return std::nullopt;
    p.length = static_cast<std::size_t>(std::min<std::uint64_t>(
        e->extents[0].length == 0 ? p.buffer->size() - p.at : e->extents[0].length,
        p.buffer->size() - p.at));
    return p;
  }
  // Puts the item's data at the end of idat (made if missing) as its only
  // extent.
  void put_in_idat(std::uint32_t id, const Bytes& data) {
    Box* m = meta();
    if (m == nullptr || !m->container) return;
    Box* idat = in_meta(cc("idat"));
    if (idat == nullptr) {
      m->kids.push_back(leaf(cc("idat"), {}));
      idat = &m->kids.back();
    }
    if (idat->container) return;
    auto loc = iloc();
    if (!loc) return;
    loc->version = std::max<std::uint8_t>(loc->version, 1);
    IlocEntry* e = entry(*loc, id);
    if (e == nullptr) {
      loc->entries.push_back(IlocEntry{id, 0, 0, 0, {}});
      e = &loc->entries.back();
    }
    e->method = 1;
    e->base = 0;
    e->extents = {Extent{0, idat->body.size(), data.size()}};
    if (loc->offset_size == 0 || loc->length_size == 0) loc->offset_size = loc->length_size = 4;
    idat->body.insert(idat->body.end(), data.begin(), data.end());
    set_iloc(*loc);
  }
  void add_infe(std::uint32_t id, std::uint32_t type, bool hidden,
                std::string_view content_type = {}) {
    Box* iinf = in_meta(cc("iinf"));
    if (iinf == nullptr || !iinf->container) return;
    iinf->kids.push_back(leaf(cc("infe"), infe_body(id, type, hidden, content_type)));
    bump_count(*iinf);
  }
  static void bump_count(Box& iinf) {
    // The entry count after version and flags: 16 bits for version 0.
    const std::size_t n = iinf.head.size() == 6 ? 2 : 4;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | iinf.head[4 + i];
    ++v;
    for (std::size_t i = 0; i < n; ++i)
      iinf.head[4 + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  }

  // New items like \p sources, one each: an infe, an iloc entry (the same
  // data) and the same properties.
  std::vector<std::uint32_t> clone(const std::vector<std::uint32_t>& sources) {
    const std::vector<Infe> all = items();
    auto loc = iloc();
    Box* iinf = in_meta(cc("iinf"));
    Box* ipma_box = ipma();
    std::optional<Ipma> map;
    if (ipma_box != nullptr && !ipma_box->container) map = parse_ipma(ipma_box->body);
    if (!loc || iinf == nullptr || !iinf->container || !map) return {};
    std::uint32_t next = new_id();
    std::vector<std::uint32_t> made;
    for (const std::uint32_t id : sources) {
      const auto type =
          std::find_if(all.begin(), all.end(), [&](const Infe& i) { return i.id == id; });
      if (type == all.end() || next > 0xFFFF) break;
      iinf->kids.push_back(leaf(cc("infe"), infe_body(next, type->type, true)));
      bump_count(*iinf);
      if (const IlocEntry* e = entry(*loc, id)) {
        IlocEntry copy = *e;
        copy.id = next;
        loc->entries.push_back(std::move(copy));
      }
      std::vector<std::uint16_t> assoc;
      for (const auto& [item, a] : map->entries) {
        if (item == id) {
          assoc = a;
          break;
        }
      }
      map->entries.emplace_back(next, std::move(assoc));
      made.push_back(next++);
    }
    set_iloc(*loc);
    ipma_box->body = write_ipma(*map);
    return made;
  }

  // The file: boxes with their sizes, and the file offsets of the iloc of
  // every meta box moved with the boxes they point into.
  Bytes write() {
    struct Moving {
      Box* iloc;
      Bytes edited;
      Iloc origin;
    };
    std::vector<Moving> ilocs;
    for (Box& b : top) {
      if (b.type != cc("meta") || !b.container) continue;
      Box* il = find(b.kids, cc("iloc"));
      if (il == nullptr || il->container) continue;
      if (auto origin = parse_iloc(il->body)) ilocs.push_back(Moving{il, il->body, *origin});
    }
    Bytes out;
    std::vector<std::int64_t> placed(top.size(), -1);
    for (int pass = 0; pass < 4; ++pass) {
      out.clear();
      bool moved = false;
      for (Moving& m : ilocs) {
        if (pass == 0) continue;
        const Bytes body = write_iloc(moved_offsets(m.origin, placed));
        moved = moved || body != m.iloc->body;
        m.iloc->body = body;
      }
      for (std::size_t i = 0; i < top.size(); ++i) {
        const std::int64_t at = static_cast<std::int64_t>(out.size()) + 8;
        if (placed[i] != at) moved = true;
        placed[i] = at;
        write_box(top[i], out);
      }
      if (pass > 0 && !moved) break;
    }
    out.insert(out.end(), tail.begin(), tail.end());
    for (Moving& m : ilocs) m.iloc->body = m.edited;
    return out;
  }

 private:
  // iloc with its file offsets, which name places in the input, moved with
  // the boxes they point into.
  Iloc moved_offsets(Iloc loc, const std::vector<std::int64_t>& placed) const {
    for (IlocEntry& e : loc.entries) {
      if (e.method != 0) continue;
      for (Extent& x : e.extents) {
        const std::uint64_t at = e.base + x.offset;
        for (std::size_t i = 0; i < top.size(); ++i) {
          const Box& b = top[i];
          if (b.origin < 0 || b.type == cc("meta") || at < static_cast<std::uint64_t>(b.origin) ||
              at >= static_cast<std::uint64_t>(b.origin) + b.origin_size)
            continue;
          const std::uint64_t now =
              at - static_cast<std::uint64_t>(b.origin) + static_cast<std::uint64_t>(placed[i]);
          if (now >= e.base) x.offset = now - e.base;
          break;
        }
        if (loc.offset_size == 4 && x.offset > 0xFFFFFFFFu) loc.offset_size = 8;
      }
    }
    return loc;
  }
};

// --- the edits ---------------------------------------------------------------

class Mutator {
 public:
  Mutator(File& file, Rng& rng, std::size_t max_size) : f_(file), r_(rng), max_size_(max_size) {}

  // One edit; false when it did not apply to this file.
  bool edit() {
    switch (r_.below(25)) {
      case 0:
        return duplicate_box();
      case 1:
        return remove_box();
      case 2:
        return swap_boxes();
      case 3:
        return retype_box();
      case 4:
        return move_box();
      case 5:
        return bytes_of_box();
      case 6:
        return second_primary();
      case 7:
        return set_primary();
      case 8:
        return edit_infe();
      case 9:
        return iloc_widths();
      case 10:
        return repeat_extents();
      case 11:
        return edit_extent();
      case 12:
        return share_data();
      case 13:
        return add_reference();
      case 14:
        return edit_reference();
      case 15:
        return edit_associations();
      case 16:
        return set_ispe();
      case 17:
        return edit_grid();
      case 18:
        return nest();
      case 19:
        return resize_grid();
      case 20:
        return add_alpha();
      case 21:
        return pad_box();
      case 22:
        return second_meta();
      case 23:
        return add_metadata();
      default:
        return r_.one_in(2) ? resize_coded() : pad_data();
    }
  }

 private:
  std::vector<std::uint32_t> ids() { return f_.item_ids(); }
  // An item, the newest one more often: edits build on what the last ones
  // made.
  std::optional<std::uint32_t> some_item(std::uint32_t type = 0) {
    std::vector<std::uint32_t> all;
    for (const Infe& i : f_.items()) {
      if (type == 0 || i.type == type) all.push_back(i.id);
    }
    if (all.empty()) return std::nullopt;
    if (r_.one_in(3)) return *std::max_element(all.begin(), all.end());
    if (r_.one_in(3)) {
      if (const auto p = f_.primary(); p && std::find(all.begin(), all.end(), *p) != all.end())
        return p;
    }
    return r_.pick(all);
  }
  std::vector<Box>* some_container() {
    std::vector<std::vector<Box>*> all;
    f_.containers(all, f_.top);
    std::vector<std::vector<Box>*> filled;
    for (auto* c : all) {
      if (!c->empty()) filled.push_back(c);
    }
    if (filled.empty()) return nullptr;
    return r_.pick(filled);
  }

  // The ftyp box stays first: a file without it is no HEIF file to
  // libheif, and so no test of what comes after.
  static bool kept(const Box& b) { return b.type == cc("ftyp"); }
  std::size_t place_in(const std::vector<Box>& c) {
    const std::size_t first = &c == &f_.top && !c.empty() && kept(c.front()) ? 1 : 0;
    return first + r_.below(c.size() + 1 - first);
  }

  bool duplicate_box() {
    auto* c = some_container();
    if (c == nullptr) return false;
    const std::size_t from = r_.below(c->size());
    Box copy = (*c)[from];
    copy.origin = -1;
    c->insert(c->begin() + static_cast<std::ptrdiff_t>(place_in(*c)), std::move(copy));
    return true;
  }
  bool remove_box() {
    auto* c = some_container();
    if (c == nullptr || c->size() < 2) return false;
    const std::size_t i = r_.below(c->size());
    if (kept((*c)[i])) return false;
    c->erase(c->begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  bool swap_boxes() {
    auto* c = some_container();
    if (c == nullptr || c->size() < 2) return false;
    Box& a = (*c)[r_.below(c->size())];
    Box& b = (*c)[r_.below(c->size())];
    if (kept(a) || kept(b)) return false;
    std::swap(a, b);
    return true;
  }
  bool retype_box() {
    auto* c = some_container();
    if (c == nullptr) return false;
    Box& b = (*c)[r_.below(c->size())];
    if (kept(b) || b.type == cc("meta") || b.type == cc("mdat")) return false;
    b.type = kTypes[r_.below(std::size(kTypes))];
    return true;
  }
  // A leaf box into another container (the containers are looked up again
  // once it is out: taking it out moves the boxes after it).
  bool move_box() {
    auto* from = some_container();
    if (from == nullptr) return false;
    const std::size_t i = r_.below(from->size());
    if ((*from)[i].container || kept((*from)[i])) return false;
    Box moved = std::move((*from)[i]);
    from->erase(from->begin() + static_cast<std::ptrdiff_t>(i));
    moved.origin = -1;
    std::vector<std::vector<Box>*> all;
    f_.containers(all, f_.top);
    auto* to = r_.pick(all);
    to->insert(to->begin() + static_cast<std::ptrdiff_t>(place_in(*to)), std::move(moved));
    return true;
  }
  bool bytes_of_box() {
    if (LLVMFuzzerMutate == nullptr) return false;
    std::vector<Box*> leaves;
    f_.leaves(leaves, f_.top);
    std::vector<Box*> small;
    for (Box* b : leaves) {
      if (b->body.size() <= 4096 && b->type != cc("mdat")) small.push_back(b);
    }
    if (small.empty()) return false;
    Bytes& body = r_.pick(small)->body;
    const std::size_t size = body.size();
    body.resize(size * 2 + 16);
    body.resize(LLVMFuzzerMutate(body.data(), size, body.size()));
    return true;
  }
  // Another pitm, before or after the first, naming another item.
  bool second_primary() {
    Box* m = f_.meta();
    const auto id = some_item();
    if (m == nullptr || !m->container || !id) return false;
    std::size_t at = 0;
    while (at < m->kids.size() && m->kids[at].type != cc("pitm")) ++at;
    if (at < m->kids.size() && r_.one_in(2)) ++at;
    m->kids.insert(m->kids.begin() + static_cast<std::ptrdiff_t>(std::min(at, m->kids.size())),
                   leaf(cc("pitm"), File::pitm_body(*id)));
    return true;
  }
  bool set_primary() {
    const auto id = some_item();
    if (!id) return false;
    f_.set_primary(r_.one_in(8) ? *id + 1 : *id);
    return true;
  }
  // Another infe for an item: another type, or another item's id (an id
  // declared twice); in the same iinf or a second one.
  bool edit_infe() {
    Box* iinf = f_.in_meta(cc("iinf"));
    if (iinf == nullptr || !iinf->container || iinf->kids.empty()) return false;
    const std::size_t i = r_.below(iinf->kids.size());
    Box copy = iinf->kids[i];
    const auto other = some_item();
    switch (r_.below(3)) {
      case 0:
        set_infe(iinf->kids[i].body, std::nullopt, kItemTypes[r_.below(std::size(kItemTypes))]);
        return true;
      case 1:
        set_infe(copy.body, other,
                 r_.one_in(2)
                     ? std::optional<std::uint32_t>(kItemTypes[r_.below(std::size(kItemTypes))])
                     : std::nullopt);
        iinf->kids.insert(
            iinf->kids.begin() + static_cast<std::ptrdiff_t>(r_.below(iinf->kids.size() + 1)),
            std::move(copy));
        File::bump_count(*iinf);
        return true;
      default: {
        // A second iinf that declares the item again with another type.
        Box m2;
        m2.type = cc("iinf");
        m2.container = true;
        m2.head = {0, 0, 0, 0, 0, 1};
        set_infe(copy.body, std::nullopt, kItemTypes[r_.below(std::size(kItemTypes))]);
        m2.kids.push_back(std::move(copy));
        Box* m = f_.meta();
        m->kids.insert(m->kids.begin() + static_cast<std::ptrdiff_t>(r_.below(m->kids.size() + 1)),
                       std::move(m2));
        return true;
      }
    }
  }
  bool iloc_widths() {
    auto loc = f_.iloc();
    if (!loc) return false;
    static constexpr unsigned kWidths[] = {0, 4, 8, 4, 8, 1, 2, 3, 5};
    auto width = [&] { return kWidths[r_.below(r_.one_in(4) ? std::size(kWidths) : 3)]; };
    switch (r_.below(4)) {
      case 0:
        loc->offset_size = width();
        break;
      case 1:
        loc->length_size = width();
        break;
      case 2:
        loc->base_size = width();
        break;
      default:
        loc->version = static_cast<std::uint8_t>(r_.below(3));
        break;
    }
    f_.set_iloc(*loc);
    return true;
  }
  // The item, or now and then every item of its type (all the tiles).
  std::vector<std::uint32_t> some_items() {
    const auto id = some_item();
    if (!id) return {};
    if (!r_.one_in(3)) return {*id};
    const auto type = f_.item_type(*id);
    std::vector<std::uint32_t> all;
    for (const Infe& i : f_.items()) {
      if (i.type == type) all.push_back(i.id);
    }
    return all;
  }
  // Items' extents, each named again and again (as many as libheif reads
  // of one item at most, or more).
  bool repeat_extents() {
    auto loc = f_.iloc();
    if (!loc) return false;
    const std::size_t times = r_.one_in(4) ? 2 + r_.below(100) : 2 + r_.below(31);
    bool done = false;
    for (const std::uint32_t id : some_items()) {
      IlocEntry* e = f_.entry(*loc, id);
      if (e == nullptr || e->extents.empty()) continue;
      const std::vector<Extent> once = e->extents;
      while (e->extents.size() < times) e->extents.push_back(once[e->extents.size() % once.size()]);
      done = true;
    }
    if (done) f_.set_iloc(*loc);
    return done;
  }
  bool edit_extent() {
    auto loc = f_.iloc();
    if (!loc) return false;
    const auto how = r_.below(5);
    const std::uint64_t value = r_.size_value(0);
    bool done = false;
    for (const std::uint32_t id : some_items()) {
      IlocEntry* e = f_.entry(*loc, id);
      if (e == nullptr) continue;
      if (e->extents.empty()) e->extents.push_back(Extent{});
      Extent& x = e->extents[r_.below(e->extents.size())];
      switch (how) {
        case 0:  // the whole file
          x.offset = 0;
          x.length = 0;
          e->base = 0;
          e->method = 0;
          break;
        case 1:  // to the end of the file
          x.length = 0;
          break;
        case 2:
          x.length = r_.one_in(2) ? value : r_.size_value(x.length);
          break;
        case 3:
          x.offset = r_.one_in(2) ? value : r_.size_value(x.offset);
          break;
        default:
          e->method = static_cast<std::uint16_t>(value % 3);
          break;
      }
      done = true;
    }
    if (done) f_.set_iloc(*loc);
    return done;
  }
  // One item's data named by another's iloc entry.
  bool share_data() {
    auto loc = f_.iloc();
    const auto from = some_item(), to = some_item();
    if (!loc || !from || !to || *from == *to) return false;
    IlocEntry* a = f_.entry(*loc, *from);
    IlocEntry* b = f_.entry(*loc, *to);
    if (a == nullptr || b == nullptr) return false;
    const std::uint32_t id = b->id;
    *b = *a;
    b->id = id;
    f_.set_iloc(*loc);
    return true;
  }
  bool add_reference() {
    static constexpr std::uint32_t kRefs[] = {cc("dimg"), cc("auxl"), cc("thmb"), cc("cdsc"),
                                              cc("base")};
    const auto from = some_item();
    if (!from) return false;
    Ref r{*from, {}};
    const std::size_t n = 1 + r_.below(r_.one_in(4) ? 64 : 4);
    for (std::size_t i = 0; i < n; ++i) r.to.push_back(*some_item());
    f_.add_ref(kRefs[r_.below(std::size(kRefs))], r);
    return true;
  }
  // A reference's targets: all one item, doubled, cut, or another item.
  bool edit_reference() {
    auto refs = f_.refs();
    if (refs.empty()) return false;
    auto& [box, r] = r_.pick(refs);
    switch (r_.below(4)) {
      case 0:
        if (r.to.empty()) return false;
        std::fill(r.to.begin(), r.to.end(), r.to[r_.below(r.to.size())]);
        break;
      case 1: {
        const auto copy = r.to;
        r.to.insert(r.to.end(), copy.begin(), copy.end());
        break;
      }
      case 2:
        if (r.to.empty()) return false;
        r.to.resize(r_.below(r.to.size()));
        break;
      default:
        if (r.to.empty()) return false;
        r.to[r_.below(r.to.size())] = *some_item();
        if (r_.one_in(4)) r.from = *some_item();
        break;
    }
    box->body = write_ref(r, f_.wide_refs());
    return true;
  }
  // An item's properties: another item's, one more, or one less.
  bool edit_associations() {
    const auto id = some_item();
    const std::size_t props = f_.properties().size();
    if (!id || props == 0) return false;
    auto assoc = f_.associations(*id);
    switch (r_.below(3)) {
      case 0:
        assoc = f_.associations(*some_item());
        break;
      case 1:
        assoc.push_back(static_cast<std::uint16_t>(1 + r_.below(props)));
        break;
      default:
        if (assoc.empty()) return false;
        assoc.erase(assoc.begin() + static_cast<std::ptrdiff_t>(r_.below(assoc.size())));
        break;
    }
    f_.set_associations(*id, std::move(assoc));
    return true;
  }
  // A property of the item's own, copied from the one it shares, when it
  // is to be changed for this item alone.
  Box* own_property(std::uint32_t id, std::uint32_t type) {
    std::uint16_t index = 0;
    Box* b = f_.property(id, type, &index);
    if (b == nullptr || r_.one_in(3)) return b;
    Box copy = *b;
    const std::uint16_t fresh = f_.add_property(std::move(copy));
    if (fresh == 0) return nullptr;
    auto assoc = f_.associations(id);
    for (std::uint16_t& a : assoc) {
      if ((a & 0x7FFF) == index) a = static_cast<std::uint16_t>((a & 0x8000) | fresh);
    }
    f_.set_associations(id, assoc);
    return f_.property(id, type);
  }
  bool set_ispe() {
    const auto id = some_item();
    if (!id) return false;
    const auto [w, h] = f_.ispe(*id);
    Box* b = own_property(*id, cc("ispe"));
    if (b == nullptr) {
      const std::uint16_t i = f_.add_property(leaf(cc("ispe"), File::ispe_body(w, h)));
      if (i == 0) return false;
      auto assoc = f_.associations(*id);
      assoc.push_back(i);
      f_.set_associations(*id, assoc);
      b = f_.property(*id, cc("ispe"));
      if (b == nullptr) return false;
    }
    const std::uint64_t nw = r_.size_value(w);
    b->body = File::ispe_body(
        nw, r_.one_in(2) ? nw * h / std::max<std::uint64_t>(w, 1) : r_.size_value(h));
    return true;
  }
  // A coded image announcing another size in its parameter sets, its ispe
  // saying the same or not.
  bool resize_coded() {
    const auto id = some_item(cc("hvc1"));
    return id && resize_coded(*id);
  }
  bool resize_coded(std::uint32_t item) {
    const std::optional<std::uint32_t> id = item;
    Box* b = own_property(*id, cc("hvcC"));
    if (b == nullptr) return false;
    const auto [w, h] = f_.ispe(*id);
    const std::uint64_t nw = std::max<std::uint64_t>(8, r_.side(w)) & ~std::uint64_t{7};
    const std::uint64_t nh =
        r_.one_in(2) ? nw : std::max<std::uint64_t>(8, r_.side(h)) & ~std::uint64_t{7};
    auto changed = resized_hvcc(b->body, nw, nh);
    if (!changed) return false;
    b->body = std::move(*changed);
    if (r_.one_in(2)) {
      if (Box* ispe = own_property(*id, cc("ispe"))) ispe->body = File::ispe_body(nw, nh);
    }
    return true;
  }
  struct GridRecord {
    std::uint64_t rows = 1, cols = 1, w = 0, h = 0;
  };
  std::optional<GridRecord> grid_record(std::uint32_t id) {
    const auto p = f_.place(id);
    if (!p) return std::nullopt;
    In in(std::span<const std::uint8_t>(*p->buffer).subspan(p->at, p->length));
    in.be(1);
    const bool wide = (in.be(1) & 1) != 0;
    GridRecord g;
    g.rows = in.be(1) + 1;
    g.cols = in.be(1) + 1;
    g.w = in.be(wide ? 4 : 2);
    g.h = in.be(wide ? 4 : 2);
    if (!in.ok()) return std::nullopt;
    return g;
  }
  void write_grid(std::uint32_t id, const GridRecord& g) {
    const bool wide = g.w > 0xFFFF || g.h > 0xFFFF || r_.one_in(8);
    Bytes rec;
    put(rec, 0, 1);
    put(rec, wide ? 1 : 0, 1);
    put(rec, g.rows - 1, 1);
    put(rec, g.cols - 1, 1);
    put(rec, g.w, wide ? 4 : 2);
    put(rec, g.h, wide ? 4 : 2);
    f_.put_in_idat(id, rec);
  }
  bool edit_grid() {
    const auto id = some_item(cc("grid"));
    if (!id) return false;
    auto g = grid_record(*id);
    if (!g) g = GridRecord{1, 1, 64, 64};
    switch (r_.below(3)) {
      case 0:
        g->w = r_.size_value(g->w);
        g->h = r_.one_in(2) ? g->w : r_.size_value(g->h);
        break;
      case 1:
        g->rows = 1 + r_.below(r_.one_in(4) ? 256 : 4);
        break;
      default:
        g->cols = 1 + r_.below(r_.one_in(4) ? 256 : 4);
        break;
    }
    write_grid(*id, *g);
    return true;
  }
  // An image wrapped in 1 x 1 grids of its size, one or more deep; the
  // outermost takes its place as the primary image.
  bool nest() {
    auto id = some_item();
    if (!id) return false;
    const auto type = f_.item_type(*id);
    // Its size as the decoder makes it: a grid's record, the larger of a
    // coded image's ispe and parameter sets.
    std::pair<std::uint64_t, std::uint64_t> size = f_.ispe(*id);
    if (type == cc("grid")) {
      if (const auto g = grid_record(*id)) size = {g->w, g->h};
    } else if (Box* config = f_.property(*id, cc("hvcC"))) {
      if (const auto announced = hvcc_size(config->body)) {
        size = {std::max(size.first, announced->first), std::max(size.second, announced->second)};
      }
    }
    const bool primary = f_.primary() == id;
    const std::size_t levels = 1 + r_.below(8);
    for (std::size_t i = 0; i < levels; ++i) {
      const std::uint32_t outer = f_.new_id();
      if (outer > 0xFFFF) return false;
      f_.add_infe(outer, cc("grid"), false);
      write_grid(outer, GridRecord{1, 1, size.first, size.second});
      f_.add_ref(cc("dimg"), Ref{outer, {*id}});
      std::vector<std::uint16_t> assoc;
      const auto props = f_.properties();
      for (const std::uint16_t a : f_.associations(*id)) {
        const std::size_t k = a & 0x7FFF;
        if (k >= 1 && k <= props.size() && props[k - 1]->type != cc("hvcC") &&
            props[k - 1]->type != cc("av1C"))
          assoc.push_back(a);
      }
      f_.set_associations(outer, assoc);
      id = outer;
    }
    if (primary || r_.one_in(2)) f_.set_primary(*id);
    return true;
  }
  // A grid of other rows and columns: its cells named from the tiles it
  // has, or from new items sharing their data; the output their sum.
  bool resize_grid() {
    const auto id = some_item(cc("grid"));
    if (!id) return false;
    auto dimg = f_.ref(cc("dimg"), *id);
    if (!dimg || dimg->second.to.empty()) return false;
    GridRecord g;
    const bool big = r_.one_in(6);
    g.rows = 1 + r_.below(big ? 128 : 4);
    g.cols = 1 + r_.below(big ? 128 : 4);
    std::vector<std::uint32_t> cells;
    const std::vector<std::uint32_t> had = dimg->second.to;
    for (std::size_t i = 0; i < g.rows * g.cols; ++i) cells.push_back(had[i % had.size()]);
    if (cells.size() > had.size() && r_.one_in(2)) {
      const auto made = f_.clone(std::vector<std::uint32_t>(
          cells.begin() + static_cast<std::ptrdiff_t>(had.size()), cells.end()));
      if (made.size() != cells.size() - had.size()) return false;
      std::copy(made.begin(), made.end(), cells.begin() + static_cast<std::ptrdiff_t>(had.size()));
    }
    const auto [tw, th] = f_.ispe(had.front());
    g.w = g.cols * tw;
    g.h = g.rows * th;
    if (r_.one_in(4)) {
      g.w -= r_.below(tw);
      g.h -= r_.below(th);
    }
    dimg = f_.ref(cc("dimg"), *id);  // the clones moved the boxes
    if (!dimg) return false;
    dimg->second.to = cells;
    dimg->first->body = write_ref(dimg->second, f_.wide_refs());
    write_grid(*id, g);
    return true;
  }
  // An alpha image for an item (a tile, the primary image, ...): a copy of
  // an alpha image the file has, or of a coded image marked as alpha.
  bool add_alpha() {
    const auto target = some_item();
    if (!target) return false;
    std::optional<std::uint32_t> alpha;
    for (const auto& [box, r] : f_.refs()) {
      if (box->type == cc("auxl")) alpha = r.from;
    }
    std::optional<std::uint32_t> made;
    if (alpha && r_.one_in(3) == false) {
      const auto one = f_.clone({*alpha});
      if (!one.empty()) made = one.front();
    } else {
      const auto coded = some_item(cc("hvc1"));
      if (!coded) return false;
      const auto one = f_.clone({*coded});
      if (!one.empty()) made = one.front();
      if (made) {
        static constexpr char kUrn[] = "urn:mpeg:hevc:2015:auxid:1";
        Bytes body = {0, 0, 0, 0};
        body.insert(body.end(), kUrn, kUrn + sizeof kUrn);
        auto assoc = f_.associations(*made);
        if (const std::uint16_t i = f_.add_property(leaf(cc("auxC"), body)))
          assoc.push_back(static_cast<std::uint16_t>(0x8000 | i));
        f_.set_associations(*made, assoc);
      }
    }
    if (!made) return false;
    f_.add_ref(cc("auxl"), Ref{*made, {*target}});
    // Now and then an alpha image coded at another size than its image.
    if (r_.one_in(2)) resize_coded(*made);
    return true;
  }
  // A box of the meta box longer than what it holds: zeros, or in iref a
  // reference of its own behind a reference (libheif reads references back
  // to back); a container its boxes leave unfilled.
  bool pad_box() {
    Box* m = f_.meta();
    if (m == nullptr || !m->container || !some_item()) return false;
    std::vector<Box*> all{m};
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!all[i]->container) continue;
      for (Box& k : all[i]->kids) all.push_back(&k);
    }
    Box* b = r_.pick(all);
    Box* iref = f_.in_meta(cc("iref"));
    const bool reference =
        iref != nullptr && iref->container &&
        std::any_of(iref->kids.begin(), iref->kids.end(), [&](const Box& k) { return &k == b; });
    const auto from = r_.one_in(2) ? f_.primary() : some_item();
    b->pad.clear();
    if (reference && from && !r_.one_in(4)) {
      static constexpr std::uint32_t kRefs[] = {cc("dimg"), cc("auxl"), cc("thmb"), cc("cdsc")};
      Ref hidden{*from, {}};
      for (std::size_t i = 0, n = 1 + r_.below(4); i < n; ++i) hidden.to.push_back(*some_item());
      write_box(leaf(kRefs[r_.below(std::size(kRefs))], write_ref(hidden, f_.wide_refs())), b->pad);
    } else {
      b->pad.assign(1 + r_.below(r_.one_in(4) ? 64 : 4), 0);
      if (LLVMFuzzerMutate != nullptr && r_.one_in(2))
        LLVMFuzzerMutate(b->pad.data(), b->pad.size(), b->pad.size());
    }
    return true;
  }
  // A second meta box: the first's with its primary image, a grid record, a
  // coded image's size or an ispe changed, before the first or after
  // everything (libheif reads the last).
  bool second_meta() {
    Box* m = f_.meta();
    if (m == nullptr || !m->container) return false;
    Box copy = *m;
    copy.origin = -1;
    const std::size_t first = !f_.top.empty() && kept(f_.top.front()) ? 1 : 0;
    f_.top.insert(f_.top.begin() + static_cast<std::ptrdiff_t>(first), std::move(copy));
    // The copy is the first meta box now: the edits below change it.
    for (std::size_t i = 0, n = 1 + r_.below(3); i < n; ++i) {
      switch (r_.below(4)) {
        case 0:
          set_primary();
          break;
        case 1:
          edit_grid();
          break;
        case 2:
          resize_coded();
          break;
        default:
          set_ispe();
          break;
      }
    }
    if (r_.one_in(2)) {
      Box moved = std::move(f_.top[first]);
      f_.top.erase(f_.top.begin() + static_cast<std::ptrdiff_t>(first));
      f_.top.push_back(std::move(moved));
    }
    return true;
  }
  // Metadata items libheif reads when it opens the file (Exif, XMP, other
  // mime), one to 64 of them, each naming a stretch of the media data once,
  // again and again, or in overlapping pieces, now and then the metadata of
  // the primary image (cdsc), which libheif keeps.
  bool add_metadata() {
    auto loc = f_.iloc();
    Box* mdat = File::find(f_.top, cc("mdat"));
    if (!loc || mdat == nullptr || mdat->container || mdat->origin < 0) return false;
    // Offsets of the input's media data, which write() moves with it.
    const std::uint64_t size = std::min<std::uint64_t>(mdat->body.size(), mdat->origin_size);
    if (size == 0) return false;
    const auto origin = static_cast<std::uint64_t>(mdat->origin);
    const std::size_t count = r_.one_in(4) ? 1 + r_.below(64) : 1 + r_.below(4);
    const std::size_t repeats = r_.one_in(3) ? 1 : 2 + r_.below(r_.one_in(4) ? 40 : 31);
    const bool overlapping = r_.one_in(2);
    const std::optional<std::uint32_t> primary = f_.primary();
    const std::uint64_t start = r_.below(static_cast<std::size_t>(size));
    const std::uint64_t length = 1 + r_.below(static_cast<std::size_t>(size - start));
    if (loc->offset_size == 0 || loc->length_size == 0) loc->offset_size = loc->length_size = 4;
    std::vector<std::uint32_t> made;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t id = f_.new_id();
      if (id > 0xFFFF) break;
      switch (r_.below(3)) {
        case 0:
          f_.add_infe(id, cc("Exif"), true);
          break;
        case 1:
          f_.add_infe(id, cc("mime"), true, "application/rdf+xml");
          break;
        default:
          f_.add_infe(id, cc("mime"), true, "image/jpeg");
          break;
      }
      IlocEntry e{id, 0, 0, 0, {}};
      for (std::size_t k = 0; k < repeats; ++k) {
        const std::uint64_t shift = overlapping ? r_.below(static_cast<std::size_t>(length)) : 0;
        e.extents.push_back(Extent{0, origin + start + shift, length - shift});
      }
      loc->entries.push_back(std::move(e));
      made.push_back(id);
    }
    if (made.empty()) return false;
    loc->version = std::max<std::uint8_t>(loc->version, 1);
    f_.set_iloc(*loc);
    if (primary && r_.one_in(2)) {
      for (const std::uint32_t id : made) f_.add_ref(cc("cdsc"), Ref{id, {*primary}});
    }
    return true;
  }
  // Zeros in the media data, or a free box of them: long stretches for the
  // readers that walk an item's data.
  bool pad_data() {
    const std::size_t now = f_.write().size();
    if (now >= max_size_) return false;
    const std::size_t n = std::min<std::size_t>(
        max_size_ - now, 1 + r_.below(r_.one_in(2) ? 4096 : std::size_t{1} << 20));
    Box* mdat = File::find(f_.top, cc("mdat"));
    if (mdat != nullptr && !mdat->container && r_.one_in(2)) {
      mdat->body.insert(mdat->body.end(), n, 0);
    } else {
      f_.top.push_back(leaf(cc("free"), Bytes(n, 0)));
    }
    return true;
  }

  File& f_;
  Rng& r_;
  std::size_t max_size_;
};

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  Rng rng(seed);
  File file;
  if (rng.one_in(32) || !file.parse(std::span<const std::uint8_t>(data, size))) {
    return LLVMFuzzerMutate != nullptr ? LLVMFuzzerMutate(data, size, max_size) : size;
  }
  Mutator mutator(file, rng, max_size);
  const std::size_t edits = 1 + rng.below(rng.one_in(3) ? 8 : 3);
  std::size_t done = 0;
  for (std::size_t tries = 0; done < edits && tries < edits * 4; ++tries)
    done += mutator.edit() ? 1 : 0;
  const Bytes out = file.write();
  if (out.size() > max_size || done == 0) {
    return LLVMFuzzerMutate != nullptr ? LLVMFuzzerMutate(data, size, max_size) : size;
  }
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = work_folder() / "photo.heic";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
    std::abort();

  HeapPeak::start();
  CpuWatch::start();
  auto [image, claim] = decode_as_the_worker(path);
  CpuWatch::stop();
  const std::uint64_t held = HeapPeak::stop();
  const std::uint64_t pixels = image ? std::uint64_t{image->width} * image->height : 0;
  if (pixels * 3 > kDecodeLimit) {
    std::fprintf(stderr, "decoded %ux%u pixels, beyond the decoding limit\n", image->width,
                 image->height);
    std::abort();
  }
  const std::uint64_t bound = claim + kSlack;
  // VORPIX_FUZZ_HEIF_VERBOSE=1: what each decode held and gave, for triage.
  static const bool verbose = std::getenv("VORPIX_FUZZ_HEIF_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(
        stderr, "held %llu KiB, claimed %llu KiB, %s\n",
        static_cast<unsigned long long>(held >> 10), static_cast<unsigned long long>(claim >> 10),
        image ? (std::to_string(image->width) + "x" + std::to_string(image->height)).c_str()
              : image.error().c_str());
  }
  if (held > bound) {
    std::fprintf(stderr, "the decode held %llu MiB at once (claim %llu MiB and slack, %s)\n",
                 static_cast<unsigned long long>(held >> 20),
                 static_cast<unsigned long long>(claim >> 20),
                 image ? "decoded" : image.error().c_str());
    std::abort();
  }
  std::filesystem::remove(path);
  return 0;
}
