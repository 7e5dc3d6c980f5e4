// Installing a model component of about 300 MB from a web server on
// 127.0.0.1, against what the plain tools take for the same work in the same
// run: `curl -o` of every file, then `sha256sum` of them. The install
// streams each file into its part file, hashes it back in 1 MiB reads and
// swaps the folder in; the goal is at most 1.3 times the tools' time, and a
// peak resident size of the installing process under 64 MB.
//
//   build/release/bench/components/components_bench [DATA_DIR] [--mb 300] [--runs 3]
//
// The web server runs in a child process, so its memory is not counted.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "backend/model_components/component_install.h"
#include "backend/platform/sha256.h"

// Builds a set of noise files standing in for one component, serves them from a forked child, then
// times two ways of fetching and hashing them: the component install and the command-line tools.
// Data goes from disk to digest to manifest, so both sides fetch the same bytes. The order is
// fixed: the files must exist before their digests, and the server must report its port through a
// pipe before the manifest's URLs can be written. Each round empties the work folder, and the
// medians of the rounds give the printed ratio.
extern char** environ;

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // inside the component
  std::uint64_t bytes;
  // Empty until main has hashed the file on disk; the manifest is built from it afterwards.
  std::string sha256;
};

// Writes \p bytes of deterministic noise in 1 MiB blocks (compression would
// not help a transfer of model weights either).
void make_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  // Written under a temporary name and renamed at the end, so an interrupted run leaves no partial
  // file under the final name.
  const fs::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + temp.string());
  // 131,072 words of 8 bytes make 1 MiB.
  std::vector<std::uint64_t> block(1 << 17);
  // The xorshift steps below map zero to zero, so the state must start nonzero; the seeds 1 to 4
  // that main passes all give that.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t left = bytes; left > 0;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // The last block may be shorter: with 1.5 MiB to write, the second pass writes only 512 KiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write");
    left -= n;
  }
  ::close(fd);
  fs::rename(temp, path);
}

// Serves every file of \p dir under /files/ from disk, in 1 MiB pieces.
[[noreturn]] void serve(const fs::path& dir, int ready_fd) {
  httplib::Server server;
  server.Get(R"(/files/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const fs::path file = dir / std::string(req.matches[1]);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) {
      res.status = 404;
      return;
    }
    // The descriptor outlives this handler, since the provider runs after it returns. Both lambdas
    // therefore hold a copy of it, and the second one closes it once the response is over.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    res.set_content_provider(
        size, "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char> buf(std::min<std::size_t>(length, 1 << 20));
          // Reads at an explicit offset, so no file position has to be kept between calls.
          // Returning false on an error or an early end of file aborts the transfer.
          const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
          return n > 0 && sink.write(buf.data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(fd); });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Sent only once the port is bound, so the parent never learns a port that is not yet taken.
  if (::write(ready_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(ready_fd);
  server.listen_after_bind();
  // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
  // parent through fork.
  std::_Exit(0);
}

// Returns the program's own exit code, 127 if it could not be started, or 128 if it did not exit
// normally. The program is looked up on PATH.
int run(const std::vector<std::string>& argv, bool quiet_stdout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // These pointers lead into argv's strings, which must stay unchanged until the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so the caller's order of runs is kept. An even count gives the upper middle value:
// 1, 2, 3, 4 gives 3. The vector must not be empty, which main ensures with at least one run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = "build/bench-data/components";
  std::uint64_t mb = 300;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mb" && i + 1 < argc) {
      mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      data = a;
    }
  }

  // The expert component's four files, in the proportions of the real ones.
  const std::uint64_t total = mb << 20;
  std::vector<File> files = {{"models/dinov2-small.onnx", total * 60 / 100, ""},
                             {"models/insightface/det_10g.onnx", total * 5 / 100, ""},
                             {"models/insightface/w600k_r50.onnx", total * 30 / 100, ""},
                             {"models/insightface/1k3d68.onnx", 0, ""}};
  // The last file takes what integer division leaves over, so the sizes add up exactly: for 1 MB,
  // 1048576 - 629145 - 52428 - 314572 = 52431 bytes.
  files[3].bytes = total - files[0].bytes - files[1].bytes - files[2].bytes;
  const fs::path served = data / fmt::format("served-{}mb", mb);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path p = served / files[i].path;
    std::error_code ec;
    // A file of the right size from an earlier run is reused. The index gives each file its own
    // seed, so no two share their content.
    if (fs::file_size(p, ec) != files[i].bytes || ec) make_file(p, files[i].bytes, i + 1);
    auto digest = vorpix::sha256_file_hex(p);
    if (!digest) throw std::runtime_error(digest.error());
    files[i].sha256 = digest->sha256;
  }

  int ready[2];
  if (::pipe(ready) != 0) return 1;
  // Forked before any install, so the child's copy of the process stays small.
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    serve(served, ready[1]);
  }
  ::close(ready[1]);
  int port = 0;
  // Blocks until the child reports its port. The parent has closed its own write end, so a child
  // that dies early gives end of file here instead of a hang.
  if (::read(ready[0], &port, sizeof port) != sizeof port) return 1;
  ::close(ready[0]);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/files/";

  nlohmann::json entries = nlohmann::json::array();
  for (const auto& f : files) {
    entries.push_back(
        {{"path", f.path}, {"url", base + f.path}, {"sha256", f.sha256}, {"size_bytes", f.bytes}});
  }
  const nlohmann::json manifest = {
      {"id", "expert"}, {"version", "onnx-v1"}, {"runtime", "onnxruntime"}, {"files", entries}};
  {
    // Written after the fork because the URLs need the port; the server looks files up on each
    // request, so it finds this one too.
    const int fd = ::open((served / "component.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string text = manifest.dump();
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return 1;
    }
    ::close(fd);
  }

  const fs::path work = data / "work";
  const vorpix::CatalogueEntry& catalogued = *vorpix::find_catalogue_entry("expert");
  std::vector<double> install_s, tools_s;
  for (int r = 0; r < runs; ++r) {
    // Removes the previous round's results, so each install starts from an empty folder.
    fs::remove_all(work);
    fs::create_directories(work / "curl");
    const auto t0 = std::chrono::steady_clock::now();
    auto got = vorpix::install_component({.id = "expert", .manifest_url = base + "component.json"},
                                         work / "model_components", catalogued);
    install_s.push_back(seconds_since(t0));
    if (!got || got->end != vorpix::InstallEnd::done) {
      fmt::print(stderr, "install failed: {}\n", got ? "stopped" : got.error().text);
      ::kill(server, SIGTERM);
      return 1;
    }

    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::string> sha_args = {"sha256sum"};
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Plain numbers as names spare the tools' side the component's subfolders.
      const std::string out = (work / "curl" / std::to_string(i)).string();
      if (run({"curl", "-s", "-f", "-o", out, base + files[i].path}, false) != 0) {
        fmt::print(stderr, "curl failed\n");
        ::kill(server, SIGTERM);
        return 1;
      }
      sha_args.push_back(out);
    }
    run(sha_args, true);
    tools_s.push_back(seconds_since(t1));
    fmt::print("run {}: install {:.2f} s, curl -o + sha256sum {:.2f} s\n", r + 1, install_s.back(),
               tools_s.back());
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(work);

  // Covers this process alone, not the server, curl or sha256sum. It is the peak since the start,
  // so making and hashing the files counts too.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB.
  const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // A ratio of two medians, which may come from different rounds.
  const double ratio = median(install_s) / median(tools_s);
  fmt::print("install of {} MB: median {:.2f} s; curl -o + sha256sum: median {:.2f} s\n", mb,
             median(install_s), median(tools_s));
  fmt::print("figure: component install vs curl -o + sha256sum: {:.2f}x (goal at most 1.3x) {}\n",
             ratio, ratio <= 1.3 ? "met" : "NOT met");
  fmt::print("figure: component install peak memory: {:.1f} MB (goal under 64 MB) {}\n", peak_mb,
             peak_mb < 64.0 ? "met" : "NOT met");
  // A missed goal shows only in the printed text, not in the exit code.
  return 0;
}
