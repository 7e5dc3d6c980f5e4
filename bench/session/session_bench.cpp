// Median round trip of POST /api/choose on a session of 10,000 photos in
// 2,500 groups of four, in copy mode: each step takes the state lock, records
// an undo snapshot, applies the group it finishes (four small files copied
// into winners/losers) and rewrites the whole state file.
//
//   build/<dir>/bench/session/session_bench [steps]
#include <stdlib.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "backend/platform/file_safety.h"
#include "backend/server/server.h"
#include "backend/session/session_state.h"
#include "backend/session/state_file.h"
#include "backend/session/steps.h"
#include "support/loopback_port.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the six X characters in place, so the string must be writable, and after the
// call it holds the path of the new folder.
fs::path make_dir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 900;
  constexpr int kGroups = 2500, kPerGroup = 4;
  const fs::path backend = make_dir("vorpix-bench-backend-");
  const fs::path photos = make_dir("vorpix-bench-photos-");
  fs::create_directories(backend / "static");

  // The session is built by hand rather than by an analysis, and is handed to the server once that
  // is running.
  vorpix::SessionState session;
  session.folder = photos.string();
  session.mode = "copy";
  // The files are named as photos but hold 24 KiB of one letter. All 10,000 take about 234 MiB of
  // the temp folder.
  const std::string jpeg_like(24 * 1024, 'j');
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::string> paths;
    for (int i = 0; i < kPerGroup; ++i) {
      // Groups are spread over 40 subfolders and the numbers never repeat: group 41, photo 2
      // becomes shoot_01/IMG_00166.JPG.
      const fs::path p =
          photos / fmt::format("shoot_{:02}/IMG_{:05}.JPG", g % 40, g * kPerGroup + i);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << jpeg_like;
      paths.push_back(p.string());
      session.photo_meta[p.string()] = {{"quality_score", 40.0 + i},
                                        {"datetime", "2026-12-17T10:00:00"},
                                        {"mtime", 1.7e9 + i},
                                        {"width", 6000},
                                        {"height", 4000}};
    }
    // Cuts the four characters of .JPG and adds the companion's ending. This must precede the next
    // statement, which moves paths away. Only the name is recorded; no such file is created here.
    session.companions[paths[0]] = {paths[0].substr(0, paths[0].size() - 4) + ".CR3"};
    session.groups.push_back(vorpix::new_group_state(std::move(paths)));
  }

  const std::string token = "bench-token";
  const std::uint16_t port = vorpix::testing::pick_free_port();
  auto handle = vorpix::start_backend_server(
      {.backend_dir = backend, .token = token, .folder_picker = {}, .port = port});
  if (!handle) {
    fmt::print(stderr, "server: {}\n", handle.error());
    return 1;
  }
  {
    // The server is already running, so the session is installed under its mutex. The block ends
    // before the first request, because a step needs the same lock.
    auto shared = handle->shared_state();
    std::lock_guard lock(shared->mutex);
    shared->session = std::move(session);
  }

  httplib::Client client("127.0.0.1", port);
  client.set_default_headers({{"X-Token", token}});
  // One connection serves all steps, so the times leave out connecting again, and with no delay
  // set small requests are sent at once.
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(steps));
  for (int i = 0; i < steps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = client.Post("/api/choose", R"({"loser":"left"})", "application/json");
    const auto t1 = std::chrono::steady_clock::now();
    // A step that fails ends the benchmark, so the figures never mix in the time of an error
    // reply.
    if (!res || res->status != 200) {
      fmt::print(stderr, "step {} failed\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const auto state_size = fs::file_size(photos / ".quorvel_state.json");
  std::sort(ms.begin(), ms.end());
  // Needs the sorted, non-empty list and rounds the index down: with 900 steps the median is
  // ms[449] and p90 is ms[809].
  auto pct = [&](double q) {
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  fmt::print("choose round trip over {} steps ({} groups, {} photos, state file {} KiB):\n", steps,
             kGroups, kGroups * kPerGroup, state_size / 1024);
  fmt::print("  median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms\n", pct(0.5), pct(0.9), ms.back());
  fmt::print("figure: choose round trip, 10,000 photos: median {:.2f} ms (goal under 30 ms) {}\n",
             pct(0.5), pct(0.5) < 30.0 ? "met" : "NOT met");

  // Where a step's time goes: the state file's text and its durable write.
  {
    // The lock is held for the whole block, since the code below works on the server's session
    // directly instead of through a request.
    auto shared = handle->shared_state();
    std::lock_guard lock(shared->mutex);
    // The text is made from a copy, so all 25 rounds write the same state.
    const vorpix::SessionState s = *shared->session;
    std::vector<double> text_ms, write_ms;
    for (int i = 0; i < 25; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string text = vorpix::session_state_text(s);
      // This one reading ends the text's time and starts the write's, so nothing falls between the
      // two.
      const auto t1 = std::chrono::steady_clock::now();
      (void)vorpix::write_file_atomic(photos / ".quorvel_state.json", text);
      const auto t2 = std::chrono::steady_clock::now();
      text_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      write_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::vector<double> step_ms;
    // These 60 steps carry on from where the requests left the session and change it further,
    // which is why they come after the text and write timings.
    for (int i = 0; i < 60; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)vorpix::apply_choose(shared->session, "left");
      step_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(step_ms.begin(), step_ms.end());
    // Of 60 sorted times, index 30 is the upper of the two middle ones; for the 25 rounds below,
    // index 12 is the exact middle.
    fmt::print("  the same step without HTTP: median {:.2f} ms\n", step_ms[30]);
    std::sort(text_ms.begin(), text_ms.end());
    std::sort(write_ms.begin(), write_ms.end());
    fmt::print(
        "  of which: state file text median {:.2f} ms, atomic write (fsync) median {:.2f} ms\n",
        text_ms[12], write_ms[12]);
  }
  // The server stops before the folders are removed, so that it does not work in them while they
  // are being deleted.
  vorpix::stop_backend_server(std::move(*handle));
  fs::remove_all(photos);
  fs::remove_all(backend);
  return 0;
}
