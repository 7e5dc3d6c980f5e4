/*
 * Checks the memory estimate against small folders that imitate /proc and /sys/fs/cgroup, then
 * once against the running system. Each table row gives the files to write and the two results
 * they must lead to; the loop writes them under a temporary root, reads the room from there and
 * compares both parts and their combined value. The table's results don't depend on the machine's
 * own limits, so they can be worked out by hand as the limit less the usage, plus inactive file
 * cache.
 */
#include "backend/platform/memory_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::TempDir;
using testing::write_bytes;

// The shifted one is 64 bits wide, so products such as 16 * GiB are computed in 64 bits; in a
// 32-bit int they would overflow.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The mount lines of a hybrid machine: v1 controllers (memory among them)
// beside an unified hierarchy without controllers.
constexpr const char* kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The optional field shared:4 stands before the lone dash here, while the hybrid lines have none.
// A reader therefore has to look for the dash to find the filesystem type, not count fields.
constexpr const char* kUnifiedMounts =
    "25 30 0:22 / /proc rw,nosuid - proc proc rw\n"
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

struct Case {
  const char* name;
  // A file left out of the list doesn't exist for that case, which is how the unreadable parts are
  // staged.
  std::vector<std::pair<std::string, std::string>> files;  // below the root
  std::optional<std::uint64_t> available;
  // Zero and none differ: zero is a limit already used up, none means no limit was found.
  std::optional<std::uint64_t> cgroup_room;
};

// The argument is in KiB, the unit the kernel prints as kB, so 8 * 1024 * 1024 stands for 8 GiB.
std::string meminfo(std::uint64_t available_kib) {
  return "MemTotal:       24000000 kB\nMemFree:        14000000 kB\nMemAvailable:   " +
         std::to_string(available_kib) + " kB\nBuffers:          1000 kB\n";
}

// The newline matters inside memory.stat too: it keeps the entry written after the number on a
// line of its own.
std::string number(std::uint64_t v) {
  return std::to_string(v) + "\n";
}

// In the first case 4 GiB less 1 GiB used, plus 512 MiB of inactive cache, leaves 3.5 GiB. In the
// second the parent leaves 2 GiB - 1.5 GiB = 512 MiB, less than the child's 3 GiB, so every level
// has to be read. A usage 4096 bytes over its limit must give 0, where a plain unsigned
// subtraction would wrap to a huge room.
TEST(MemoryRoom, FromMeminfoAndTheLimitsOfTheProcesssCgroups) {
  // These folders join the mount point with the path from proc/self/cgroup. They have no leading
  // slash because joining an absolute path with std::filesystem would discard the root.
  const std::string v1 = "sys/fs/cgroup/memory/process_api/abc/";
  const std::string v1_parent = "sys/fs/cgroup/memory/process_api/";
  const std::string v2 = "sys/fs/cgroup/user.slice/app.scope/";
  const std::vector<Case> cases = {
      {"v1: the limit less the usage, the page cache it may drop not counted",
       {{"proc/meminfo", meminfo(8 * 1024 * 1024)},
        {"proc/self/cgroup", "9:name=systemd:/\n4:memory:/process_api/abc\n0::/\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {v1 + "memory.limit_in_bytes", number(4 * GiB)},
        {v1 + "memory.usage_in_bytes", number(1 * GiB)},
        {v1 + "memory.stat", "cache 600000000\ntotal_inactive_file " + number(512 * MiB)},
        {v1_parent + "memory.limit_in_bytes", "9223372036854771712\n"},
        {v1_parent + "memory.usage_in_bytes", number(2 * GiB)}},
       8 * GiB,
       4 * GiB - 512 * MiB},
      {"v1: a tighter limit on a group above it wins",
       {{"proc/meminfo", meminfo(8 * 1024 * 1024)},
        {"proc/self/cgroup", "4:memory:/process_api/abc\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {v1 + "memory.limit_in_bytes", number(4 * GiB)},
        {v1 + "memory.usage_in_bytes", number(1 * GiB)},
        {v1_parent + "memory.limit_in_bytes", number(2 * GiB)},
        {v1_parent + "memory.usage_in_bytes", number(1536 * MiB)}},
       8 * GiB,
       512 * MiB},
      {"v1: a group at its limit leaves no room",
       {{"proc/meminfo", meminfo(8 * 1024 * 1024)},
        {"proc/self/cgroup", "4:memory:/process_api/abc\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {v1 + "memory.limit_in_bytes", number(1 * GiB)},
        {v1 + "memory.usage_in_bytes", number(1 * GiB + 4096)}},
       8 * GiB,
       0},
      {"v1 without a limit: the available memory alone",
       {{"proc/meminfo", meminfo(2 * 1024 * 1024)},
        {"proc/self/cgroup", "4:memory:/process_api/abc\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {v1 + "memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "memory.usage_in_bytes", number(1 * GiB)}},
       2 * GiB,
       std::nullopt},
      {"v1 seen from inside a cgroup namespace: the mount's own folder",
       {{"proc/meminfo", meminfo(8 * 1024 * 1024)},
        {"proc/self/cgroup", "4:memory:/\n"},
        {"proc/self/mountinfo",
         "40 36 0:36 /process_api/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", number(3 * GiB)},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", number(1 * GiB)}},
       8 * GiB,
       2 * GiB},
      {"v2: memory.max less memory.current; \"max\" above it is no limit",
       {{"proc/meminfo", meminfo(16 * 1024 * 1024)},
        {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", kUnifiedMounts},
        {v2 + "memory.max", number(3 * GiB)},
        {v2 + "memory.current", number(1 * GiB)},
        {v2 + "memory.stat", "anon 100\ninactive_file " + number(256 * MiB) + "active_file 5\n"},
        {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
        {"sys/fs/cgroup/user.slice/memory.current", number(9 * GiB)}},
       16 * GiB,
       2 * GiB + 256 * MiB},
      {"v2 without a limit anywhere",
       {{"proc/meminfo", meminfo(16 * 1024 * 1024)},
        {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", kUnifiedMounts},
        {v2 + "memory.max", "max\n"},
        {v2 + "memory.current", number(1 * GiB)}},
       16 * GiB,
       std::nullopt},
      {"no cgroup files at all", {{"proc/meminfo", meminfo(1024 * 1024)}}, 1 * GiB, std::nullopt},
      {"nothing readable", {}, std::nullopt, std::nullopt},
      {"a meminfo without MemAvailable",
       {{"proc/meminfo", "MemTotal:       24000000 kB\nMemFree: 100 kB\n"}},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's files from being read by the next.
    TempDir root;
    for (const auto& [path, text] : c.files) write_bytes(root / path, text);
    const MemoryRoom room = read_memory_room(root.path());
    EXPECT_EQ(room.available, c.available);
    EXPECT_EQ(room.cgroup_room, c.cgroup_room);
    // The expected minimum is worked out here from the table, not from the result under test; a
    // missing side leaves the other to stand alone.
    std::optional<std::uint64_t> least = c.available;
    if (c.cgroup_room) least = least ? std::min(*least, *c.cgroup_room) : c.cgroup_room;
    EXPECT_EQ(room.bytes(), least);
  }
}

TEST(MemoryRoom, ThisSystemTellsItsAvailableMemory) {
  const MemoryRoom room = read_memory_room();
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(room.available.has_value());
  EXPECT_GT(*room.available, 0u);
  ASSERT_TRUE(room.bytes().has_value());
  // Holds with or without a cgroup limit, as both values come from the same reading.
  EXPECT_LE(*room.bytes(), *room.available);
}

}  // namespace
}  // namespace vorpix
