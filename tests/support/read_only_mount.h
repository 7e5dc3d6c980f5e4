#pragma once
// A piece of a test run where a folder is a read-only file system, as on a
// write-protected memory card or a share mounted read-only. Permissions
// cannot show it (the tests run as root, which they do not stop): a forked
// child takes a mount namespace of its own (and a user namespace when it is
// not root), binds the folder onto itself read-only and runs the piece
// there. No other process sees the mount, and it goes with the child.
//
//   auto said = run_where_read_only(dir.path(), [&] { return try_to_write(dir.path()); });
//   if (!said) GTEST_SKIP() << said.error();
//   EXPECT_EQ(*said, "...");

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vorpix::testing {

/// The text \p piece answered in a child where \p folder is mounted
/// read-only; an error text when this machine allows no private mount. A
/// child that ends without answering answers a text that says so.
std::expected<std::string, std::string> run_where_read_only(
    const std::filesystem::path& folder, const std::function<std::string()>& piece);

}  // namespace vorpix::testing
