#include "backend/platform/memory_room.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorpix {
namespace {

namespace fs = std::filesystem;

// A limit this large is the kernel's way of saying "none" (v1 writes
// 0x7FFFFFFFFFFFF000 for an unlimited group).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

// Small files only: /proc and cgroup files are a few kilobytes at most, and
// a fixture that is something else must not be read without end.
constexpr std::size_t kMaxFileBytes = 1u << 20;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_number(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  return parse_number(*text);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return parts;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The value of "key value" in a memory.stat file.
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
  for (const std::string_view line : lines_of(stat)) {
    const auto parts = split(line, ' ');
    if (parts.size() == 2 && parts[0] == key) return parse_number(parts[1]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> mem_available(const fs::path& root) {
  const auto text = read_text(root / "proc/meminfo");
  if (!text) return std::nullopt;
  for (const std::string_view line : lines_of(*text)) {
    if (!line.starts_with("MemAvailable:")) continue;
    std::string_view rest = line.substr(13);
    if (rest.ends_with(" kB")) rest.remove_suffix(3);
    const auto kib = parse_number(rest);
    if (kib) return *kib * 1024;
  }
  return std::nullopt;
}

// mountinfo writes a space, tab, newline or backslash of a path as an
// octal escape (\040).
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct CgroupMount {
  std::string root;         // the part of the hierarchy the mount shows
  std::string mount_point;  // where it is mounted
};

enum class Version { v1, v2 };

// The mount of the cgroup hierarchy that holds the memory controller (v1),
// or of the unified hierarchy (v2).
std::optional<CgroupMount> find_mount(std::string_view mountinfo, Version version) {
  for (const std::string_view line : lines_of(mountinfo)) {
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 4 || dash - fields.begin() < 6) continue;
    const std::string_view type = *(dash + 1);
    if (version == Version::v2) {
      if (type != "cgroup2") continue;
    } else {
      if (type != "cgroup") continue;
      const auto options = split(*(dash + 3), ',');
      if (std::find(options.begin(), options.end(), std::string_view("memory")) == options.end())
        continue;
    }
    return CgroupMount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  }
  return std::nullopt;
}

// This process's path in the hierarchy: the v1 line that lists the memory
// controller, or v2's "0::" line.
std::optional<std::string> process_cgroup(std::string_view cgroups, Version version) {
  for (const std::string_view line : lines_of(cgroups)) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (version == Version::v2) {
      if (id == "0" && controllers.empty()) return std::string(path);
    } else {
      const auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), std::string_view("memory")) != names.end())
        return std::string(path);
    }
  }
  return std::nullopt;
}

// The folder of \p cgroup under the mount; the mount's own folder when the
// path lies outside what the mount shows (a cgroup namespace shows its own
// root as "/").
fs::path cgroup_folder(const CgroupMount& mount, const std::string& cgroup) {
  const fs::path point(mount.mount_point);
  const fs::path in_hierarchy = fs::path(cgroup).lexically_normal();
  const fs::path mount_root = fs::path(mount.root).lexically_normal();
  const fs::path below = in_hierarchy.lexically_relative(mount_root);
  if (below.empty() || *below.begin() == "..") return point;
  if (below == ".") return point;
  return (point / below).lexically_normal();
}

// What one group's limit leaves: the limit less what the group uses, the
// page cache it may drop at once not counted as used.
std::optional<std::uint64_t> group_room(const fs::path& folder, Version version) {
  std::optional<std::uint64_t> limit, usage;
  std::optional<std::uint64_t> droppable;
  const auto stat = read_text(folder / "memory.stat");
  if (version == Version::v2) {
    const auto max = read_text(folder / "memory.max");
    if (!max) return std::nullopt;
    limit = parse_number(*max);  // "max": none
    usage = read_number(folder / "memory.current");
    if (stat) droppable = stat_value(*stat, "inactive_file");
  } else {
    limit = read_number(folder / "memory.limit_in_bytes");
    usage = read_number(folder / "memory.usage_in_bytes");
    if (stat) {
      droppable = stat_value(*stat, "total_inactive_file");
      if (!droppable) droppable = stat_value(*stat, "inactive_file");
    }
  }
  if (!limit || *limit >= kNoLimit) return std::nullopt;
  std::uint64_t used = usage.value_or(0);
  used -= std::min(used, droppable.value_or(0));
  return *limit > used ? *limit - used : 0;
}

// The least room of the process's group and every group above it, up to
// the root of the mount.
std::optional<std::uint64_t> cgroup_room(const fs::path& root, std::string_view mountinfo,
                                         std::string_view cgroups, Version version) {
  const auto mount = find_mount(mountinfo, version);
  const auto cgroup = process_cgroup(cgroups, version);
  if (!mount || !cgroup) return std::nullopt;
  const fs::path top = fs::path(mount->mount_point).lexically_normal();
  fs::path folder = cgroup_folder(*mount, *cgroup);
  std::optional<std::uint64_t> least;
  // A path deeper than any real hierarchy is not walked without end.
  for (int level = 0; level < 64; ++level) {
    if (const auto room = group_room(root / folder.relative_path(), version))
      least = least ? std::min(*least, *room) : *room;
    if (folder == top || folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return least;
}

}  // namespace

std::optional<std::uint64_t> MemoryRoom::bytes() const {
  if (available && cgroup_room) return std::min(*available, *cgroup_room);
  if (available) return available;
  return cgroup_room;
}

MemoryRoom read_memory_room(const std::filesystem::path& root) {
  MemoryRoom room;
  room.available = mem_available(root);
  const auto mountinfo = read_text(root / "proc/self/mountinfo");
  const auto cgroups = read_text(root / "proc/self/cgroup");
  if (mountinfo && cgroups) {
    for (const Version version : {Version::v1, Version::v2}) {
      if (const auto r = cgroup_room(root, *mountinfo, *cgroups, version))
        room.cgroup_room = room.cgroup_room ? std::min(*room.cgroup_room, *r) : *r;
    }
  }
  return room;
}

}  // namespace vorpix
