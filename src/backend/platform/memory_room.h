#pragma once
// How much more memory this process may take before the system pushes back:
// what the kernel reports available (MemAvailable) and what the memory cgroup
// the process runs in leaves below its limit, at every level up to the root
// of the hierarchy (cgroup v2 memory.max, v1 memory.limit_in_bytes). A
// desktop session, a container or a test harness may cap the process far
// below the machine's free memory; going past that cap gets the process
// killed, not slowed.
//
//   const MemoryRoom room = read_memory_room();
//   if (auto bytes = room.bytes()) plan_with(*bytes);
//
// Page cache that the kernel can drop at once (inactive file pages) is not
// counted as used: reading a folder of photos fills it, and it is no
// reason to decode less.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorpix {

struct MemoryRoom {
  /// MemAvailable of /proc/meminfo; none when it cannot be read.
  std::optional<std::uint64_t> available;
  /// The least room a limit of this process's memory cgroup (or of one of
  /// its ancestors) leaves; none when no limit is set or none can be read.
  std::optional<std::uint64_t> cgroup_room;

  /// The smaller of the two that are known; none when neither is.
  std::optional<std::uint64_t> bytes() const;
};

/// The room as the files under \p root tell it: root/proc/meminfo,
/// root/proc/self/cgroup and root/proc/self/mountinfo, and the cgroup
/// files under the mount points mountinfo names (also read below \p root).
/// "/" reads this system's; a test hands in a folder of copies. Files that
/// are missing or unreadable leave their part unknown; nothing fails.
MemoryRoom read_memory_room(const std::filesystem::path& root = "/");

}  // namespace vorpix
