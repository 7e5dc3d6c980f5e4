// Runs a fuzz harness over saved inputs without the fuzzing engine: each
// argument is a file or a folder of files (taken in name order), each file
// one input. Fails when there is no input at all, so that a corpus that went
// missing is not a pass.
//   fuzz_exif_replay tests/fuzz/corpus/exif build/ci/tests/fuzz/reproducers/exif
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& arg) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::is_directory(arg)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  } else {
    out.push_back(arg);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& path : inputs_of(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
      std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
      // An empty vector's data() may be null; the harnesses get a valid pointer.
      static const std::uint8_t empty = 0;
      LLVMFuzzerTestOneInput(
          bytes.empty() ? &empty : reinterpret_cast<const std::uint8_t*>(bytes.data()),
          bytes.size());
      ++count;
    }
  }
  std::fprintf(stderr, "replayed %zu inputs\n", count);
  return count == 0 ? 1 : 0;
}
