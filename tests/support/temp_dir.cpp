/*
 * Gives each test a scratch folder of its own and moves whole files in and out of it as bytes. The
 * constructor makes the folder and the destructor deletes it, so paths taken from a TempDir are
 * good only while that object lives. Failures to make or write throw; clean-up and reading stay
 * silent.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vorpix::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so the name is kept only after the call.
  std::string tmpl = (fs::temp_directory_path() / "vorpix-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only folders made by a test must not keep their contents alive.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::str(const std::string& relative) const {
  return relative.empty() ? path_.string() : (path_ / relative).string();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The i / 251 term breaks the 256-byte cycle: with seed 1, byte 0 is 7 but byte 256 is 8.
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  }
  return s;
}

}  // namespace vorpix::testing
