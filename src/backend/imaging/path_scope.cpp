#include "backend/imaging/path_scope.h"

#include <string>
#include <system_error>
#include <vector>

namespace vorpix {
namespace {

std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  // A leading separator is a root of its own: "/a" and "a" are different places.
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != '/' && text[j] != '\\') ++j;
    const std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' &&
         ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

bool same_component(std::string_view a, std::string_view b) {
  if (is_drive(a) && is_drive(b)) return (a[0] | 0x20) == (b[0] | 0x20);
  return a == b;
}

}  // namespace

bool path_within_folder(std::string_view folder, std::string_view path_text) {
  // The system would read a path only up to a NUL byte: such a text names a
  // different file than the one checked here.
  if (path_text.find('\0') != std::string_view::npos) return false;
  const auto base = components(folder);
  const auto path = components(path_text);
  for (auto c : path) {
    if (c == "..") return false;
  }
  if (path.size() < base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (!same_component(base[i], path[i])) return false;
  }
  return true;
}

bool resolved_within_folder(const std::filesystem::path& folder,
                            const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path real_folder = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  const std::filesystem::path real_path = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto f = real_folder.begin();
  auto p = real_path.begin();
  for (; f != real_folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing empty name of "dir/"
    if (p == real_path.end() || *f != *p) return false;
  }
  return true;
}

}  // namespace vorpix
