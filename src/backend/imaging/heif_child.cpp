// The HEIF worker from the backend's side: started with an argument vector
// and only the descriptors meant for it, waited for with the caller's wishes
// polled, always reaped, and its outcome turned into an image or a text.
#include "backend/imaging/heif_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/heif_items.h"
#include "backend/imaging/heif_worker/worker_protocol.h"
#include "backend/platform/file_safety.h"
#include "backend/platform/spawn_setup.h"
#include "backend/platform/unique_fd.h"

namespace vorpix::imaging_internal {
namespace {

namespace protocol = heif_worker;
using Clock = std::chrono::steady_clock;

// How often the caller's cancel and deadline are looked at while a worker
// runs: a cancelled thumbnail's worker is gone within this.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// How often a worker's processor time is looked at, to tell it is stuck.
constexpr auto kStallLook = std::chrono::milliseconds(250);

// The processor time of a worker. The largest picture the check lets
// through (a 512 MiB raster, about 179 million pixels) takes up to about
// 10 s of it, a phone's 12 MP photo under 2; a small one gets less, so that
// a file that spins in libheif's reading is stopped soon.
constexpr std::uint32_t kMinCpuSeconds = 10;
constexpr std::uint32_t kMaxCpuSeconds = 30;
// Before it decodes, libheif reads the items in time that grows with their
// square: a legal grid of 16384 tiles of 64 x 64 takes 68 s of processor
// time in all (4096 tiles under 6 s). A second more for each 2.7 million
// pairs of items gives such a photo about 100 s besides its decode, and a
// file of the most items the check lets through, 20000, about 150 s.
constexpr std::uint64_t kItemPairsPerCpuSecond = 2'700'000;

// A started worker: reaped on every path, killed first if it still runs.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }
  pid_t pid() const { return pid_; }
  // Whether it has ended (and is reaped now).
  bool try_reap() {
    for (;;) {
      const pid_t got = ::wait4(pid_, &status_, WNOHANG, &usage_);
      if (got == pid_) break;
      if (got == 0) return false;
      if (errno == EINTR) continue;
      // Someone else reaped it (SIGCHLD ignored): it has ended, unheard.
      status_ = -1;
      break;
    }
    pid_ = -1;
    return true;
  }
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    while (::wait4(pid_, &status_, 0, &usage_) < 0) {
      if (errno != EINTR) {
        status_ = -1;
        break;
      }
    }
    pid_ = -1;
  }
  int status() const { return status_; }
  double cpu_seconds() const {
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(usage_.ru_utime) + s(usage_.ru_stime);
  }

 private:
  pid_t pid_;
  int status_ = -1;
  rusage usage_{};
};

// \p fd itself when its number lies above the worker's three, else a
// duplicate there (kept in \p holder): a descriptor dup2'ed onto the
// worker's numbers must not be one of them already, or an earlier dup2
// could overwrite it.
int above_worker_fds(int fd, UniqueFd& holder) {
  if (fd > protocol::kOutputFd) return fd;
  holder = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, protocol::kOutputFd + 1));
  return holder.get();
}

std::expected<pid_t, int> spawn_worker(const std::filesystem::path& program,
                                       std::vector<std::string> args, int photo, int report,
                                       int output) {
  UniqueFd photo_hold, report_hold, output_hold;
  photo = above_worker_fds(photo, photo_hold);
  report = above_worker_fds(report, report_hold);
  output = above_worker_fds(output, output_hold);
  if (photo < 0 || report < 0 || output < 0) return std::unexpected(errno);

  SpawnSetup s;
  if (int rc = s.init(); rc != 0) return std::unexpected(rc);
  // A clean signal state whatever our threads block or ignore (the HTTP
  // server ignores SIGPIPE).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none); rc != 0) return std::unexpected(rc);
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all); rc != 0) return std::unexpected(rc);
  if (int rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      rc != 0)
    return std::unexpected(rc);
  // Its three descriptors and nothing else of ours: no listening socket, no
  // other photo, no other worker's pipe.
  posix_spawn_file_actions_t* a = &s.actions;
  for (int std_fd : {0, 1, 2}) {
    if (int rc = posix_spawn_file_actions_addopen(a, std_fd, "/dev/null",
                                                  std_fd == 0 ? O_RDONLY : O_WRONLY, 0);
        rc != 0)
      return std::unexpected(rc);
  }
  if (int rc = posix_spawn_file_actions_adddup2(a, photo, protocol::kPhotoFd); rc != 0)
    return std::unexpected(rc);
  if (int rc = posix_spawn_file_actions_adddup2(a, report, protocol::kReportFd); rc != 0)
    return std::unexpected(rc);
  if (int rc = posix_spawn_file_actions_adddup2(a, output, protocol::kOutputFd); rc != 0)
    return std::unexpected(rc);
  if (int rc = posix_spawn_file_actions_addclosefrom_np(a, protocol::kOutputFd + 1); rc != 0)
    return std::unexpected(rc);
  // Out of the user's folders: nothing it might write (a core, should the
  // system still make one) lands there.
  if (int rc = posix_spawn_file_actions_addchdir_np(a, "/"); rc != 0) return std::unexpected(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // None of our environment (preloads, sanitizer options) reaches it, only
  // malloc's use of transparent huge pages where the system leaves them to
  // the program: its pages are all fresh ones, and a fault in one costs the
  // kernel as much whatever its size.
  char tunables[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  char* envp[] = {tunables, nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp);
      rc != 0)
    return std::unexpected(rc);
  return pid;
}

std::string mib(std::uint64_t bytes) {
  return fmt::format("{} MiB", (bytes + (1 << 20) - 1) >> 20);
}

std::string signal_name(int sig) {
  const char* name = sigabbrev_np(sig);
  return name != nullptr ? fmt::format("SIG{}", name) : fmt::format("signal {}", sig);
}

// What a worker left behind.
struct WorkerEnd {
  protocol::Report report;
  std::string text;
};

enum class Stop { none, cancelled, deadline, wall, stalled };

// The processor time a running process has used so far, in clock ticks
// (its threads together); none once it cannot be read.
std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // The fields after the command's name, which may hold anything but ends
  // at the last ')': state is the 3rd field of the line, utime the 14th and
  // stime the 15th.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::uint64_t ticks = 0;
  std::size_t at = close + 1;
  for (int field = 3; field <= 15; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    if (field >= 14) {
      std::uint64_t v = 0;
      const auto [p, ec] = std::from_chars(stat.data() + at, stat.data() + end, v);
      if (ec != std::errc() || p != stat.data() + end) return std::nullopt;
      ticks += v;
    }
    at = end;
  }
  return ticks;
}

// Reads what is in the pipe now, up to the report and its text; false once
// the pipe is closed.
bool drain(int fd, std::string& got) {
  constexpr std::size_t kMax = sizeof(protocol::Report) + protocol::kMaxReportText;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t keep =
          std::min<std::size_t>(static_cast<std::size_t>(n), kMax - std::min(kMax, got.size()));
      got.append(buf, keep);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::optional<WorkerEnd> parse_report(const std::string& got) {
  WorkerEnd end;
  if (got.size() < sizeof end.report) return std::nullopt;
  std::memcpy(&end.report, got.data(), sizeof end.report);
  if (end.report.magic != protocol::kReportMagic ||
      end.report.text_bytes > protocol::kMaxReportText ||
      got.size() < sizeof end.report + end.report.text_bytes)
    return std::nullopt;
  end.text = got.substr(sizeof end.report, end.report.text_bytes);
  return end;
}

std::string seconds_text(std::chrono::milliseconds t) {
  return t.count() % 1000 == 0 ? fmt::format("{} s", t.count() / 1000)
                               : fmt::format("{:.1f} s", static_cast<double>(t.count()) / 1000);
}

// Why a worker was stopped before it ended.
std::string stopped_text(Stop stop, std::string_view label, const HeifChildLimits& limits) {
  switch (stop) {
    case Stop::cancelled:
      return fmt::format("{} 解码已取消: the decode was stopped as its result is no longer wanted",
                         label);
    case Stop::deadline:
      return fmt::format("{} 解码超时: the decode was stopped at its request's deadline", label);
    case Stop::wall:
      return fmt::format("{} 解码超时: the decoder ran longer than {}", label,
                         seconds_text(limits.wall));
    case Stop::stalled:
      return fmt::format("{} 解码进程停止响应: the decoder used no processor time for {}", label,
                         seconds_text(limits.stall));
    case Stop::none:
      break;
  }
  return {};
}

enum class Job { decode, exif };

// What a run of the worker gave: its report, or why there is none.
struct RunResult {
  std::expected<WorkerEnd, std::string> end;
  UniqueFd output;
};

RunResult run_worker(Job job, const RegularFile& file, std::string_view label,
                     std::uint32_t primary, const HeifChildLimits& limits,
                     std::uint64_t output_bytes, const DecodeControl& control,
                     const HeifChildStart& start) {
  auto fail = [](std::string text) {
    return RunResult{std::unexpected(std::move(text)), UniqueFd()};
  };
  const std::uint32_t cpu_seconds = std::max<std::uint32_t>(1, limits.cpu_seconds);
  if (control.should_stop())
    return fail(
        stopped_text(control.past_deadline() ? Stop::deadline : Stop::cancelled, label, limits));
  std::filesystem::path program;
  if (start.worker) {
    program = *start.worker;
  } else {
    auto found = heif_worker_path();
    if (!found) return fail(fmt::format("找不到 {} 解码程序: {}", label, found.error()));
    program = std::move(*found);
  }

  UniqueFd output(::memfd_create("vorpix-heif-output", MFD_CLOEXEC));
  int pipe_fds[2];
  if (!output || ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(fmt::format("启动 {} 解码程序失败: {}", label, os_error_text(errno)));
  }
  UniqueFd report_read(pipe_fds[0]), report_write(pipe_fds[1]);
  // The worker's end blocks: it writes its report and ends.
  ::fcntl(report_write.get(), F_SETFL, 0);

  std::vector<std::string> args = {program.string(),
                                   job == Job::decode ? protocol::kDecodeMode : protocol::kExifMode,
                                   std::string(label),
                                   std::to_string(primary),
                                   std::to_string(::getpid()),
                                   std::to_string(limits.memory_bytes),
                                   std::to_string(cpu_seconds),
                                   std::to_string(output_bytes)};
  auto pid = spawn_worker(program, std::move(args), file.fd(), report_write.get(), output.get());
  if (!pid) {
    if (pid.error() == ENOENT || pid.error() == EACCES || pid.error() == ENOEXEC)
      return fail(fmt::format("找不到 {} 解码程序: {}: {}", label, program.string(),
                              os_error_text(pid.error())));
    return fail(fmt::format("启动 {} 解码程序失败: {}", label, os_error_text(pid.error())));
  }
  Child child(*pid);
  report_write.reset();
  // No core dump from its first instructions on (the worker sets the same
  // itself before it reads the photo).
  const rlimit no_core{0, 0};
  ::prlimit(*pid, RLIMIT_CORE, &no_core, nullptr);
  // Its end is seen at once through a process descriptor where the kernel
  // has them; otherwise the poll's interval bounds the wait for it.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (start.started) start.started(*pid);

  // The caller's deadline, if any, is looked at through the control.
  const bool own_bound = !control.deadline;
  const Clock::time_point wall_end = Clock::now() + limits.wall;
  std::string got;
  bool pipe_open = true;
  Stop stop = Stop::none;
  std::optional<std::uint64_t> last_ticks;
  Clock::time_point progressed = Clock::now(), looked = progressed;
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (pipe_open) fds[n++] = pollfd{report_read.get(), POLLIN, 0};
    if (pidfd) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    const auto wait = !pipe_open && !pidfd ? std::chrono::milliseconds(1) : kPollInterval;
    ::poll(fds, n, static_cast<int>(wait.count()));
    if (pipe_open) pipe_open = drain(report_read.get(), got);
    if (child.try_reap()) {
      // Whatever it wrote before it ended is in the pipe now.
      if (pipe_open) drain(report_read.get(), got);
      break;
    }
    if (control.should_stop()) {
      stop = control.past_deadline() ? Stop::deadline : Stop::cancelled;
      child.kill_and_reap();
      break;
    }
    const Clock::time_point now = Clock::now();
    if (own_bound && now >= wall_end) {
      stop = Stop::wall;
      child.kill_and_reap();
      break;
    }
    if (limits.stall.count() > 0 && now - looked >= kStallLook) {
      looked = now;
      const auto ticks = cpu_ticks(child.pid());
      if (!ticks || ticks != last_ticks) {
        last_ticks = ticks;
        progressed = now;
      } else if (now - progressed >= limits.stall) {
        stop = Stop::stalled;
        child.kill_and_reap();
        break;
      }
    }
  }

  if (stop != Stop::none) return fail(stopped_text(stop, label, limits));
  const int status = child.status();
  const std::string memory_text =
      fmt::format("{} 解码所需内存超出上限: the decoder needed more than the {} this file may take",
                  label, mib(limits.memory_bytes));
  if (status != -1 && WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The hard limit on processor time ends it with SIGKILL a second
    // after the soft one, should SIGXCPU not.
    if (sig == SIGXCPU || (sig == SIGKILL && child.cpu_seconds() >= cpu_seconds)) {
      return fail(fmt::format(
          "{} 解码超出处理器时间上限: the decoder used more than {} s of processor time", label,
          cpu_seconds));
    }
    if (sig == SIGKILL) {
      return fail(fmt::format(
          "{} 解码进程被终止: the decoder was killed ({}); the system may be short of memory",
          label, signal_name(sig)));
    }
    return fail(
        fmt::format("{} 解码进程异常结束: the decoder crashed ({})", label, signal_name(sig)));
  }
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == protocol::kExitOutOfMemory)
    return fail(memory_text);
  auto end = parse_report(got);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !end) {
    return fail(
        fmt::format("{} 解码进程没有给出结果: the decoder ended with status {} and no answer",
                    label, status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  if (end->report.outcome == static_cast<std::uint32_t>(protocol::Outcome::out_of_memory))
    return fail(memory_text);
  return RunResult{std::move(*end), std::move(output)};
}

// The output file's first \p bytes, as long as it holds exactly that many.
bool output_holds(const UniqueFd& output, std::uint64_t bytes) {
  struct stat st {};
  return ::fstat(output.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bytes;
}

std::string no_answer(std::string_view label, std::string_view why) {
  return fmt::format("{} 解码进程没有给出结果: {}", label, why);
}

}  // namespace

HeifChildLimits heif_child_limits(std::uint64_t claim_bytes, std::uint64_t file_bytes,
                                  std::uint64_t items) {
  HeifChildLimits limits;
  limits.memory_bytes = kHeifWorkerSlackBytes + claim_bytes + file_bytes;
  // About a second of processor time for each 32 MiB the decode holds,
  // within the bounds, and the time libheif's reading of the items takes.
  const std::uint64_t scaled = claim_bytes / (std::uint64_t{32} << 20);
  const std::uint64_t reading = items * items / kItemPairsPerCpuSecond;
  limits.cpu_seconds = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(scaled, kMinCpuSeconds, kMaxCpuSeconds) + reading);
  // A busy machine shares its processors among many decodes: the worker
  // may take several times its processor time before it is given up.
  limits.wall = std::chrono::seconds(4 * limits.cpu_seconds);
  limits.stall = std::chrono::seconds(10);
  return limits;
}

std::expected<DecodedImage, std::string> decode_heif_in_child(
    const RegularFile& file, std::string_view label, std::uint32_t primary,
    const HeifChildLimits& limits, const DecodeControl& control, const HeifChildStart& start) {
  RunResult run =
      run_worker(Job::decode, file, label, primary, limits, kMaxDecodeBytes, control, start);
  if (!run.end) return std::unexpected(std::move(run.end.error()));
  const WorkerEnd& end = *run.end;
  if (end.report.outcome == static_cast<std::uint32_t>(protocol::Outcome::failed))
    return std::unexpected(end.text);
  const std::uint64_t bytes = std::uint64_t{end.report.width} * end.report.height * 3;
  if (end.report.outcome != static_cast<std::uint32_t>(protocol::Outcome::image) ||
      end.report.width == 0 || end.report.height == 0 || bytes != end.report.bytes ||
      bytes > kMaxDecodeBytes || !output_holds(run.output, bytes)) {
    return std::unexpected(no_answer(label, "its image is not the size it announced"));
  }
  void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, run.output.get(), 0);
  if (mapped == MAP_FAILED) {
    return std::unexpected(fmt::format("复制 {} 像素失败: {}", label, os_error_text(errno)));
  }
  DecodedImage out;
  out.width = end.report.width;
  out.height = end.report.height;
  const auto* p = static_cast<const std::uint8_t*>(mapped);
  try {
    out.pixels.assign(p, p + bytes);
  } catch (...) {
    ::munmap(mapped, bytes);
    throw;
  }
  ::munmap(mapped, bytes);
  return out;
}

std::expected<std::optional<std::string>, std::string> read_heif_exif_in_child(
    const RegularFile& file, std::string_view label, const HeifChildLimits& limits,
    const DecodeControl& control, const HeifChildStart& start) {
  // The block lies in the file's bytes, once: it is no longer than the file.
  const std::uint64_t most = std::min<std::uint64_t>(file.size(), kMaxDecodeBytes);
  RunResult run = run_worker(Job::exif, file, label, 0, limits, most, control, start);
  if (!run.end) return std::unexpected(std::move(run.end.error()));
  const WorkerEnd& end = *run.end;
  switch (static_cast<protocol::Outcome>(end.report.outcome)) {
    case protocol::Outcome::failed:
      return std::unexpected(end.text);
    case protocol::Outcome::no_exif:
      return std::nullopt;
    case protocol::Outcome::exif_block:
      break;
    default:
      return std::unexpected(no_answer(label, "it answered with something else"));
  }
  if (end.report.bytes > most || !output_holds(run.output, end.report.bytes))
    return std::unexpected(no_answer(label, "its Exif block is not the size it announced"));
  std::string block(end.report.bytes, '\0');
  if (!pread_all(run.output.get(), 0, block.size(), reinterpret_cast<std::uint8_t*>(block.data())))
    return std::unexpected(no_answer(label, "its Exif block cannot be read"));
  return block;
}

std::expected<std::optional<std::string>, std::string> heif_exif_tiff(
    const RegularFile& file, const DecodeControl& control) {
  constexpr std::string_view kLabel = "HEIC/HEIF";
  auto claim = check_heif_claims(file, kLabel);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto block = read_heif_exif_in_child(
      file, kLabel, heif_child_limits(claim->held_bytes, file.size(), claim->items), control);
  if (!block) return std::unexpected(std::move(block.error()));
  if (!*block || (*block)->size() < 4) return std::nullopt;
  const std::string& b = **block;
  const auto byte = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(b[i])}; };
  const std::size_t skip = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (skip > b.size() - 4) return std::nullopt;
  return b.substr(4 + skip);
}

std::expected<std::filesystem::path, std::string> heif_worker_path() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec)
    candidates.push_back(exe.parent_path() / ".." / "lib" / "vorpix" / protocol::kProgramName);
#ifdef VORPIX_HEIF_WORKER_BUILD_PATH
  candidates.emplace_back(VORPIX_HEIF_WORKER_BUILD_PATH);
#endif
  std::string looked;
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0)
      return c.lexically_normal();
    looked += looked.empty() ? c.lexically_normal().string() : ", " + c.lexically_normal().string();
  }
  return std::unexpected(fmt::format("{} is in none of {}", protocol::kProgramName,
                                     looked.empty() ? "the places looked in" : looked));
}

}  // namespace vorpix::imaging_internal
