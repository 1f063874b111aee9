#pragma once
// Small helpers shared by the service benchmarks (exchange_bench, service_bench,
// archive_latency_bench): a child process that is always stopped, readers of /proc figures, the
// service's port and log, and percentiles; temporary folders, file reads and bounded waits come
// from the tests' support library (tests/support). Benchmarks run loopback only; every wait here
// has a bound, and every process and folder a benchmark makes is removed again on every way out.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errno_text.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace quillet::bench {

using Clock = std::chrono::steady_clock;

inline double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

inline void PauseMicros(long micros) {
  timespec pause{micros / 1000000, (micros % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Shared with the tests (tests/support): temporary folders, whole-file reads, free ports and
// bounded waits. A benchmark passes its own bound and pause to WaitUntil: the pause is how finely
// it times what it waits for.
using testing::FreeLoopbackPort;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

// A process started by the benchmark; the destructor stops it (SIGTERM, then SIGKILL) and
// reaps it, so no benchmark leaves one behind.
class ChildProcess {
 public:
  // Starts argv[0] with stdout and stderr appended to `output_path`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_path) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) throw std::runtime_error("spawn actions");
    struct Release {
      posix_spawn_file_actions_t* actions;
      ~Release() { posix_spawn_file_actions_destroy(actions); }
    } release{&actions};
    if (posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, 1, 2) != 0) {
      throw std::runtime_error("spawn actions");
    }
    const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    if (error != 0) throw std::runtime_error(ErrnoMessage("posix_spawn " + argv[0], error));
  }
  ~ChildProcess() { Stop(3000); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exit_status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then SIGKILL when it has not ended within `grace_ms`. Gives the wait status.
  int Stop(int grace_ms) {
    if (!running()) return exit_status_;
    if (kill(pid_, SIGTERM) != 0 && errno != ESRCH) std::perror("kill");
    if (!WaitUntil([this] { return !running(); }, std::chrono::milliseconds(grace_ms),
                   std::chrono::microseconds(1000))) {
      if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) std::perror("kill");
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exit_status_ = status;
      pid_ = -1;
    }
    return exit_status_;
  }
  // Waits (bounded) for a process that ends by itself; nullopt when it did not end in time.
  std::optional<int> WaitExit(int timeout_ms) {
    if (!WaitUntil([this] { return !running(); }, std::chrono::milliseconds(timeout_ms),
                   std::chrono::microseconds(50)))
      return std::nullopt;
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

// Every "*.log" file directly in `dir`, concatenated (the service's dated log family).
inline std::string ReadLogs(const std::string& dir) {
  std::string all;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".log") all += ReadFile(entry.path());
  }
  return all;
}

inline uint64_t LogBytes(const std::string& dir) {
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.is_regular_file(error) && entry.path().extension() == ".log") {
      bytes += entry.file_size(error);
    }
  }
  return bytes;
}

inline size_t CountOccurrences(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// A numeric field of /proc/<pid>/status ("VmRSS" in kB, "Threads"); -1 when unreadable.
inline long ProcStatusField(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// CPU time (user + system, all threads, ended ones too) that `pid` used so far, in
// microseconds; -1 when unreadable. Read from the process's CPU clock, which counts in
// nanoseconds; only without it from /proc/<pid>/stat, which counts in clock ticks (10 ms: a
// round of a thousand command cycles would be off by up to 5%).
inline double ProcCpuMicros(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0) {
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
  }
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');  // the command name may hold blanks
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

// Open descriptors of `pid`; -1 when unreadable.
inline long CountFds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The direct children of `pid` (first thread's list, enough for nginx's master).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  pid_t child = 0;
  while (list >> child) children.push_back(child);
  return children;
}

// Raises the soft descriptor limit to at least `wanted` (up to the hard limit); gives the
// limit now in force.
inline rlim_t RaiseFdLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    throw std::runtime_error(ErrnoMessage("getrlimit", errno));
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      throw std::runtime_error(ErrnoMessage("setrlimit", errno));
    }
  }
  return limit.rlim_cur;
}

// The p-th percentile (0..100) of `values` by nearest rank; 0 for no values.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

inline double Median(std::vector<double> values) { return Percentile(std::move(values), 50); }

// The folder of the running benchmark: the build's bin folder, where the service and the
// anchors are built too.
inline std::string OwnBinDir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot read /proc/self/exe");
  return exe.parent_path();
}

// Copies the executable `source` into `dir` (the service logs beside its executable).
inline std::string CopyExecutable(const std::string& source, const std::string& dir) {
  const std::filesystem::path target =
      std::filesystem::path(dir) / std::filesystem::path(source).filename();
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

// Waits (bounded) for the "listening on port N" line of the service logging into `dir`; gives N.
inline uint16_t WaitForLoggedPort(const std::string& dir, int timeout_ms) {
  constexpr std::string_view kMarker = "listening on port ";
  uint16_t port = 0;
  WaitUntil(
      [&] {
        const std::string logs = ReadLogs(dir);
        const size_t at = logs.rfind(kMarker);
        if (at == std::string::npos) return false;
        port = static_cast<uint16_t>(std::atoi(logs.c_str() + at + kMarker.size()));
        return port != 0;
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::microseconds(1000));
  if (port == 0) throw std::runtime_error("the service logged no port in " + dir);
  return port;
}

// Waits (bounded) for "port N" as the first word pair of the file a child writes its output to.
inline uint16_t WaitForPrintedPort(const std::string& output_path, int timeout_ms) {
  uint16_t port = 0;
  WaitUntil(
      [&] {
        const std::string text = ReadFile(output_path);
        if (text.rfind("port ", 0) != 0) return false;
        port = static_cast<uint16_t>(std::atoi(text.c_str() + 5));
        return port != 0;
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::microseconds(1000));
  if (port == 0) throw std::runtime_error("no port printed into " + output_path);
  return port;
}

}  // namespace quillet::bench
