#pragma once
// What the end-to-end tests share: a temporary folder holding a copy of the quillet
// executable (so that its logs land there), child processes with captured output and bounded
// waits for their exit, waits for files in the folder to change (inotify, no sleeping), and a
// reader for the log's lines. Every wait is bounded; a test fails instead of hanging.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tools/client.h"

namespace quillet::e2e {

// Bounds of the waits. Generous: they only matter when something is broken.
inline constexpr int kStartTimeoutMs = 20000;
inline constexpr int kExitTimeoutMs = 20000;
inline constexpr int kRequestTimeoutMs = 30000;
inline constexpr char kLoopback[] = "127.0.0.1";
inline constexpr char kLoopback6[] = "::1";

// Temporary folders and whole-file reads and writes come from the shared test helpers.
using ::quillet::testing::ReadFile;
using ::quillet::testing::TempDir;
using ::quillet::testing::WriteFile;

// Wakes a waiter whenever a file in one folder is created, written or closed.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Re-checks `ready` after every change in the folder until it gives true (true), the
  // deadline passes or `give_up` gives true after a change (false). `extra_fd`, when >= 0, is
  // a descriptor whose readiness also counts as a change (a process's pidfd).
  bool WaitFor(const std::function<bool()>& ready, int timeout_ms, int extra_fd = -1,
               const std::function<bool()>& give_up = {});

 private:
  UniqueFd fd_;
};

// A child process started with posix_spawn; stdout and stderr go to files <name>.out and
// <name>.err in `output_dir`, stdin is a pipe owned by this object. Killed (SIGKILL) and
// reaped by the destructor if still running.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& output_dir, const std::string& name);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the process has ended.
  int pidfd() const { return pidfd_; }
  // Exit code (128 + signal number when killed), or nullopt when it has not ended in time.
  std::optional<int> WaitExit(int timeout_ms);
  bool Running();
  void Signal(int signal_number);
  // Writes every byte to the child's stdin (throws when it cannot).
  void WriteStdin(std::string_view bytes);
  void CloseStdin();
  std::string Stdout() const;
  std::string Stderr() const;
  std::filesystem::path stdout_path() const { return out_path_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// One line of the log: "yyyy.mm.dd hh:nn:ss.zzz [MRK] <indent>text".
struct LogLine {
  std::string stamp;
  std::string mark;
  std::string text;
};

// Lines of a log file after the header copy. A line that does not have the log's format
// (text with its own line breaks) is kept with an empty stamp and mark.
std::vector<LogLine> ParseLogLines(std::string_view content);
// True when `line` has the exact format, indent included (2 * max(level, 0) + 1 blanks).
bool IsWellFormedLogLine(std::string_view line);
// Milliseconds since midnight of a stamp (for the order and distance of two lines).
long StampMs(std::string_view stamp);

// Entries in /proc/<pid>/<what> ("task", "fd"); -1 when the process is gone.
int CountProcEntries(pid_t pid, const char* what);

// The quillet executable copied into a temporary folder and run from there.
class QuilletRun {
 public:
  QuilletRun();
  ~QuilletRun();

  const std::filesystem::path& folder() const { return dir_.path(); }
  FolderWatch& watch() { return watch_; }

  // Starts quillet with `args`.
  void Start(const std::vector<std::string>& args);
  // Starts it on port 0 and waits until it listens; the bound port, 0 after a failure
  // (already reported).
  uint16_t StartListening(const std::vector<std::string>& extra_args = {});
  // Waits for the "listening on port N" line: N, or 0 (reported) when it did not come.
  uint16_t WaitListening();
  ChildProcess& process() { return *process_; }
  // Exit code after SIGTERM, nullopt when it did not end in time (it is then killed).
  std::optional<int> Stop();

  // Every log file of the run ("quillet*.log" in the folder), in name order.
  std::vector<std::filesystem::path> LogFiles() const;
  std::string LogContent() const;
  std::vector<LogLine> Lines() const { return ParseLogLines(LogContent()); }
  // Number of log lines whose text contains `needle`.
  int CountLines(std::string_view needle) const;
  // Waits until at least `count` log lines contain `needle`; false (after the deadline or
  // when the process ended without them).
  bool WaitForLog(std::string_view needle, int count = 1, int timeout_ms = kStartTimeoutMs);

  // One request on a connection of its own.
  tools::Reply Request(const tools::RequestSpec& request, const char* host = kLoopback,
                       int timeout_ms = kRequestTimeoutMs) const;
  uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  FolderWatch watch_;
  std::filesystem::path exe_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  int earlier_listening_lines_ = 0;
};

// The request tag the service logs for a request on `connection`: "[address:port document]".
std::string TagOf(const tools::ClientConnection& connection, std::string_view peer_address,
                  std::string_view document);

// A request whose log lines the caller wants to find: the reply and the request's tag.
struct TaggedReply {
  tools::Reply reply;
  std::string tag;
};
TaggedReply RequestWithTag(const QuilletRun& run, const tools::RequestSpec& request,
                           std::string_view document, const char* host = kLoopback);

// The text between the first `before` and the next `after` in `text`, if both are there.
std::optional<std::string> Between(std::string_view text, std::string_view before,
                                   std::string_view after);
// A job id: "{", 8, 4, 4, 4 and 12 upper-case hexadecimal digits joined by "-", "}".
bool IsJobId(std::string_view id);
// `name` is `prefix` followed by a date "yyyy-mm-dd" and ".log".
bool IsDayFileName(std::string_view name, std::string_view prefix);

// Texts of the log lines in order, for order checks.
std::vector<std::string> Texts(const std::vector<LogLine>& lines);
// Index of the first text at or after `from` containing `needle`; -1 when none.
int FindText(const std::vector<std::string>& texts, std::string_view needle, int from = 0);

}  // namespace quillet::e2e
