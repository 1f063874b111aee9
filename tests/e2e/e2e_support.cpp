/*
 * Runs the quillet executable from a temporary folder and gives end-to-end tests bounded ways to
 * observe it. FolderWatch turns inotify events in that folder, and optionally a process's pidfd,
 * into wake-ups for a condition that is re-checked after each one. QuilletRun builds on it:
 * WaitForLog re-reads and re-parses every log file after each change until enough lines match or
 * the child has ended. ChildProcess spawns with stdin on a pipe and stdout and stderr in files,
 * then reaps through the pidfd and caches the exit code. The log-line helpers check the fixed
 * 30-character prefix and strip the level indent.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/errno_text.h"

// posix_spawnp takes the environment explicitly; passing environ gives each child the test
// process's environment.
extern char** environ;

namespace quillet::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// ParseLogLines finds this text and then skips to the first blank line after it, where the header
// copy ends.
constexpr std::string_view kHeaderLeave = " copy of init block leave } ";
// quillet writes this once it is bound; WaitListening parses the port from the digits after it.
constexpr std::string_view kListening = "listening on port ";
// Log lines end in CR LF; a tail without it counts as a line still being written.
constexpr char kLineEnd[] = "\r\n";
// The QuilletRun destructor fails the test when any .err file of the run contains one of these.
constexpr const char* kSanitizerFindings[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                              "ERROR: LeakSanitizer", "runtime error: "};

// Reads errno at once, so it must be called before anything else can change it; the exception ends
// the test with the failing call's name.
[[noreturn]] void ThrowSystem(const std::string& what) {
  throw std::runtime_error(ErrnoMessage(what, errno));
}

// Rounds up, so 0.2 ms left still polls for 1 ms instead of spinning at 0; never negative, so poll
// never gets -1, which would wait without limit.
int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The indent of a mark's level: 2 * max(level, 0) + 1 blanks; 0 for "UNK" (any level).
int IndentOf(std::string_view mark) {
  struct Entry {
    std::string_view mark;
    int indent;
  };
  // WRN, ALW and ERR are level 0 (1 blank); each later mark is one level deeper, e.g. DEV is level
  // 2, so 2*2+1 = 5 blanks. UNK gives 0, which callers read as any level.
  static constexpr Entry kMarks[] = {{"WRN", 1}, {"ALW", 1}, {"ERR", 1},  {"EXP", 3},  {"DEV", 5},
                                     {"SER", 7}, {"PHY", 9}, {"TLK", 11}, {"OSF", 13}, {"UNK", 0}};
  for (const Entry& entry : kMarks) {
    if (entry.mark == mark) return entry.indent;
  }
  // -1 tells HasPrefix that the three letters are no known mark.
  return -1;
}

// The size check comes before any indexing, so callers may ask about positions past the end and
// get false.
bool DigitsAt(std::string_view text, size_t at, size_t count) {
  if (text.size() < at + count) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "yyyy.mm.dd hh:nn:ss.zzz [MRK] " is 30 characters.
constexpr size_t kPrefixSize = 30;

// Checks position by position: digits and separators of the stamp in 0-22, a blank at 23, a known
// mark in brackets at 24-28, a blank at 29. The size check comes first, so every index below 30 is
// in range.
bool HasPrefix(std::string_view line) {
  return line.size() >= kPrefixSize && DigitsAt(line, 0, 4) && line[4] == '.' &&
         DigitsAt(line, 5, 2) && line[7] == '.' && DigitsAt(line, 8, 2) && line[10] == ' ' &&
         DigitsAt(line, 11, 2) && line[13] == ':' && DigitsAt(line, 14, 2) && line[16] == ':' &&
         DigitsAt(line, 17, 2) && line[19] == '.' && DigitsAt(line, 20, 3) && line[23] == ' ' &&
         line[24] == '[' && line[28] == ']' && line[29] == ' ' && IndentOf(line.substr(25, 3)) >= 0;
}

}  // namespace

// ---- FolderWatch ----

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
  // Non-blocking, so the drain loop in WaitFor stops when the queue is empty instead of blocking;
  // close-on-exec keeps the descriptor out of spawned children.
  fd_.Reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd_.valid()) ThrowSystem("inotify_init1");
  // Only the folder itself is watched. IN_MOVED_TO and IN_ATTRIB also count as changes, so a file
  // renamed into place wakes the waiter too.
  if (inotify_add_watch(fd_.get(), folder.c_str(),
                        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    ThrowSystem("inotify_add_watch");  // fd_ closes the descriptor
  }
}

// Every pass checks first and then sleeps in poll, so a change between the check and the poll is
// still seen: its event is queued and wakes that poll.
bool FolderWatch::WaitFor(const std::function<bool()>& ready, int timeout_ms, int extra_fd,
                          const std::function<bool()>& give_up) {
  // One deadline for the whole wait: each pass polls only for the time that remains, so a stream
  // of changes cannot stretch it.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Checked before the first poll, so a condition that already holds returns at once without
    // needing an event.
    if (ready()) return true;
    // give_up comes after ready, so a process that wrote its last line and then ended still counts
    // as success.
    if (give_up && give_up()) return false;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {extra_fd, POLLIN, 0}};
    // With no extra descriptor the count is 1, so the second entry and its -1 are not passed to
    // poll.
    const int count = poll(fds, extra_fd >= 0 ? 2 : 1, RemainingMs(end));
    // On EINTR the pass goes on to the drain and the re-check, the same as a wake-up.
    if (count < 0 && errno != EINTR) ThrowSystem("poll");
    // Deadline passed: one last check, so a change that landed at the very end still counts.
    if (count == 0) return ready();
    // Invariant: every event queued so far is consumed before the next check, so a change
    // after that check wakes the next poll.
    char events[4096];
    // Reads until read fails (the queue is empty on the non-blocking descriptor); the event
    // contents are not needed, only that something changed.
    while (read(fd_.get(), events, sizeof(events)) > 0) {
    }
    // A pidfd stays readable once its process has ended. Without give_up nothing else would end
    // the loop; with give_up, the next pass's check decides.
    if (extra_fd >= 0 && fds[1].revents != 0 && !give_up) {
      // A descriptor that stays readable would spin: one last check, then stop.
      return ready();
    }
  }
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& output_dir, const std::string& name)
    : out_path_(output_dir / (name + ".out")), err_path_(output_dir / (name + ".err")) {
  // A child that ended must not take the test down when its stdin is written.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) ThrowSystem("signal");
  // The child gets the read end only through the dup2 action, which clears close-on-exec on the
  // copy, so the write end never reaches it.
  int stdin_pipe[2];
  if (pipe2(stdin_pipe, O_CLOEXEC) != 0) ThrowSystem("pipe2");
  // The parent keeps the write end; closing it gives the child end of file on stdin.
  stdin_fd_ = stdin_pipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) ThrowSystem("posix_spawn_file_actions_init");
  if (posix_spawnattr_init(&attributes) != 0) ThrowSystem("posix_spawnattr_init");
  // The child starts with no blocked signals and with default handling of these four, whatever the
  // test process blocks or ignores (SIGPIPE is ignored just above).
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int signal_number : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal_number);
  // Each setup call returns 0 or an error number; OR-ing keeps failed non-zero after any failure,
  // and the spawn is then skipped.
  int failed = posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], STDIN_FILENO);
  // O_TRUNC: a name used again (ToolsReportFailures uses "tool" for every row) starts with empty
  // files, so Stdout and Stderr show only this run.
  failed |= posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
  failed |= posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
  failed |= posix_spawnattr_setsigmask(&attributes, &empty);
  failed |= posix_spawnattr_setsigdefault(&attributes, &defaults);
  failed |= posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the program as given. The strings stay in argv_text until posix_spawnp returns, so
  // the char pointers into them remain valid.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  if (failed == 0) {
    failed = posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  // Done on both paths; the parent closes its copy of the read end because only the child reads
  // from it.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(stdin_pipe[0]);
  if (failed != 0) {
    close(stdin_fd_);
    // The posix_spawn functions return the error number and do not set errno, so it is copied into
    // errno for ThrowSystem.
    errno = failed;
    ThrowSystem("posix_spawn " + program);
  }
  // The C library of this release declares pidfd_open without C linkage: call the kernel.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // Without a pidfd the object cannot wait. The child is killed and reaped so no process or zombie
  // stays behind; errno is saved first because kill, waitpid and close may change it.
  if (pidfd_ < 0) {
    const int saved = errno;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(stdin_fd_);
    errno = saved;
    ThrowSystem("pidfd_open");
  }
}

ChildProcess::~ChildProcess() {
  // A set exit_code_ means WaitExit has already reaped the child. Otherwise it is killed and
  // reaped here, retrying waitpid only on EINTR.
  if (!exit_code_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(pidfd_);
  CloseStdin();
}

// The pidfd turns readable when the process ends; waitpid then reaps it. The cached code makes
// later calls return at once and the pid is never reaped twice.
std::optional<int> ChildProcess::WaitExit(int timeout_ms) {
  if (exit_code_) return exit_code_;
  pollfd fd{pidfd_, POLLIN, 0};
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // After EINTR, poll starts again with what is left of the deadline.
    const int count = poll(&fd, 1, RemainingMs(end));
    if (count > 0) break;
    if (count == 0) return std::nullopt;
    if (errno != EINTR) ThrowSystem("poll");
  }
  int status = 0;
  // This blocking waitpid returns promptly because the pidfd has already reported the end.
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) ThrowSystem("waitpid");
  }
  // Deaths by signal are mapped like a shell does: SIGKILL (9) gives 137, SIGTERM (15) gives 143.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

// A zero timeout checks without blocking, and it also reaps the process and caches its code when
// it has ended.
bool ChildProcess::Running() { return !WaitExit(0).has_value(); }

void ChildProcess::Signal(int signal_number) {
  // No signal is sent once the process is reaped, because its pid may belong to another process by
  // then.
  if (!exit_code_ && kill(pid_, signal_number) != 0) ThrowSystem("kill");
}

// write may take only part of the bytes; the loop goes on from the first byte not written. With
// SIGPIPE ignored, a child that closed its stdin makes write fail, which throws.
void ChildProcess::WriteStdin(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(stdin_fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowSystem("write to child");
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void ChildProcess::CloseStdin() {
  // Resetting to -1 lets this run twice, once from a test and again from the destructor.
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// Reads the whole file when called, so it includes everything written up to then.
std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

// ---- log lines ----

bool IsWellFormedLogLine(std::string_view line) {
  if (!HasPrefix(line)) return false;
  const int indent = IndentOf(line.substr(25, 3));
  const std::string_view rest = line.substr(kPrefixSize);
  // "UNK" accepts any level: the text only has to start with the one blank that every level has.
  if (indent == 0) return rest.starts_with(' ');  // "UNK": any level
  // Needs at least `indent` leading blanks; an all-blank rest gives npos, which also passes. E.g.
  // DEV needs 5, so "    x" with 4 blanks fails.
  return rest.size() >= static_cast<size_t>(indent) &&
         rest.find_first_not_of(' ') >= static_cast<size_t>(indent) &&
         (rest.size() == static_cast<size_t>(indent) || rest[indent - 1] == ' ');
}

// Each line keeps its stamp (the first 23 characters), its mark and its text with the level indent
// removed. A line without the prefix is kept whole, so its text can still be searched.
std::vector<LogLine> ParseLogLines(std::string_view content) {
  // The header copy (written when the file was created) is skipped: its lines stand again
  // below it.
  if (content.starts_with("\xEF\xBB\xBF")) {
    // Only a file that starts with these three bytes carries the header copy; it ends at the first
    // blank line after the leave text. If that blank line is not there yet, everything is dropped.
    const size_t leave = content.find(kHeaderLeave);
    if (leave != std::string_view::npos) {
      const size_t after = content.find("\r\n\r\n", leave);
      content.remove_prefix(after == std::string_view::npos ? content.size() : after + 4);
    }
  }
  std::vector<LogLine> lines;
  for (;;) {
    const size_t end = content.find(kLineEnd);
    // The last part, when it has no CR LF yet, is left for a later read.
    if (end == std::string_view::npos) break;  // a line still being written
    const std::string_view line = content.substr(0, end);
    // +2 steps over the CR LF.
    content.remove_prefix(end + 2);
    if (HasPrefix(line)) {
      const std::string mark(line.substr(25, 3));
      int indent = IndentOf(mark);
      // UNK has no fixed indent, so only the one blank that every line has is removed.
      if (indent == 0) indent = 1;
      const std::string_view after_prefix = line.substr(kPrefixSize);
      // min keeps substr in range for a line that ends inside its indent.
      lines.push_back(
          {std::string(line.substr(0, 23)), mark,
           std::string(after_prefix.substr(std::min<size_t>(indent, after_prefix.size())))});
    } else {
      lines.push_back({"", "", std::string(line)});
    }
  }
  return lines;
}

// Reads the time of day from fixed positions: "... 01:02:03.004" gives ((1*60+2)*60+3)*1000+4 =
// 3723004. std::stol throws when a position holds no number.
long StampMs(std::string_view stamp) {
  auto number = [&](size_t at, size_t count) {
    return std::stol(std::string(stamp.substr(at, count)));
  };
  return ((number(11, 2) * 60 + number(14, 2)) * 60 + number(17, 2)) * 1000 + number(20, 3);
}

// Given the error code, the iterator reports a missing directory there instead of throwing; that
// is turned into -1.
int CountProcEntries(pid_t pid, const char* what) {
  std::error_code error;
  int count = 0;
  std::filesystem::directory_iterator entries(
      std::filesystem::path("/proc") / std::to_string(pid) / what, error);
  if (error) return -1;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count;
}

std::optional<std::string> Between(std::string_view text, std::string_view before,
                                   std::string_view after) {
  // `after` is searched only past the end of `before`, e.g. Between("a[b]c[d]", "[", "]") gives
  // "b".
  const size_t start = text.find(before);
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start + before.size());
  const size_t end = text.find(after);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, end));
}

bool IsJobId(std::string_view id) {
  // Each X stands for one upper-case hexadecimal digit; every other position must match exactly,
  // so lower-case digits fail.
  constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (id.size() != kShape.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F');
    if (kShape[i] == 'X' ? !hex : id[i] != kShape[i]) return false;
  }
  return true;
}

bool IsDayFileName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kExtension = ".log";
  if (!name.starts_with(prefix) || !name.ends_with(kExtension)) return false;
  const std::string_view date = name.substr(prefix.size());
  // 10 for "yyyy-mm-dd" plus the extension, so any extra text between the prefix and ".log" fails.
  return date.size() == 10 + kExtension.size() && DigitsAt(date, 0, 4) && date[4] == '-' &&
         DigitsAt(date, 5, 2) && date[7] == '-' && DigitsAt(date, 8, 2);
}

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const LogLine& line : lines) texts.push_back(line.text);
  return texts;
}

// A negative `from` starts at 0; chained calls with the last index + 1 check that texts come in
// order.
int FindText(const std::vector<std::string>& texts, std::string_view needle, int from) {
  for (int i = std::max(from, 0); i < static_cast<int>(texts.size()); ++i) {
    if (texts[i].find(needle) != std::string::npos) return i;
  }
  return -1;
}

// ---- QuilletRun ----

QuilletRun::QuilletRun() : watch_(dir_.path()), exe_(dir_.path() / "quillet") {
  // Log files are created 0640 under the usual umask; a stricter umask of the runner would
  // only narrow it further.
  umask(022);
  // The copy runs from the temporary folder, so the logs it writes land where FolderWatch looks.
  std::filesystem::copy_file(QUILLET_BIN, exe_);
  // owner_all replaces the copied permissions, so the copy is executable by the test's user.
  std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
}

QuilletRun::~QuilletRun() {
  // The child is stopped first, so its .err file is complete before it is scanned.
  if (process_ && process_->Running()) Stop();
  // In sanitizer builds the executables report what they find on stderr: a finding in any
  // process of the run fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // Every ChildProcess of the run writes its .err file into this folder (quillet, device, pos,
    // tools), so all of them are checked.
    if (entry.path().extension() != ".err") continue;
    const std::string errors = ReadFile(entry.path());
    for (const char* finding : kSanitizerFindings) {
      if (errors.find(finding) != std::string::npos) {
        ADD_FAILURE() << entry.path().filename() << " reports:\n" << errors;
        // One report per file is enough.
        break;
      }
    }
  }
}

void QuilletRun::Start(const std::vector<std::string>& args) {
  // Function-level static, shared by every QuilletRun in the process: each start gets its own
  // quillet-N.out and .err, and none overwrites another.
  static int runs = 0;
  // A run that appends to an earlier run's day file finds that run's lines there.
  earlier_listening_lines_ = CountLines(kListening);
  process_ = std::make_unique<ChildProcess>(exe_.string(), args, dir_.path(),
                                            "quillet-" + std::to_string(++runs));
}

uint16_t QuilletRun::StartListening(const std::vector<std::string>& extra_args) {
  // "0" comes first; with port 0 the system picks a free port, which WaitListening reads back from
  // the log.
  std::vector<std::string> args{"0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Start(args);
  return WaitListening();
}

uint16_t QuilletRun::WaitListening() {
  port_ = 0;
  // Needs one line more than there were before Start, so a line from an earlier run in the same
  // day file does not count.
  if (!WaitForLog(kListening, earlier_listening_lines_ + 1)) {
    ADD_FAILURE() << "quillet did not start listening; stderr: " << process_->Stderr() << "\nlog:\n"
                  << LogContent();
    return 0;
  }
  // The loop keeps the last match; lines are in file order, so that is the newest.
  for (const LogLine& line : Lines()) {
    if (line.text.starts_with(kListening)) {
      // stoi reads the leading digits and ignores anything after them.
      port_ = static_cast<uint16_t>(std::stoi(line.text.substr(kListening.size())));
    }
  }
  return port_;
}

std::optional<int> QuilletRun::Stop() {
  // SIGTERM first, so quillet can shut down and give its own exit code. SIGKILL comes only after
  // kExitTimeoutMs, and the returned nullopt still shows the failure.
  process_->Signal(SIGTERM);
  std::optional<int> code = process_->WaitExit(kExitTimeoutMs);
  if (!code) {
    ADD_FAILURE() << "quillet did not end after SIGTERM";
    process_->Signal(SIGKILL);
    process_->WaitExit(kExitTimeoutMs);
  }
  return code;
}

std::vector<std::filesystem::path> QuilletRun::LogFiles() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // Day files have the form "quillet" + date + ".log"; sorting them by name puts them in date
    // order.
    if (entry.is_regular_file() && name.starts_with("quillet") && name.ends_with(".log")) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string QuilletRun::LogContent() const {
  std::string content;
  for (const auto& file : LogFiles()) content += ReadFile(file);
  return content;
}

// Re-reads and re-parses every log file on each call; WaitForLog calls it after every change in
// the folder.
int QuilletRun::CountLines(std::string_view needle) const {
  int count = 0;
  for (const LogLine& line : Lines()) {
    if (line.text.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// Passing the pidfd wakes the wait when quillet ends, and give_up then stops it instead of waiting
// out the timeout.
bool QuilletRun::WaitForLog(std::string_view needle, int count, int timeout_ms) {
  return watch_.WaitFor([&] { return CountLines(needle) >= count; }, timeout_ms, process_->pidfd(),
                        [&] { return !process_->Running(); });
}

tools::Reply QuilletRun::Request(const tools::RequestSpec& request, const char* host,
                                 int timeout_ms) const {
  // port_ is 0 until WaitListening has read the port.
  return tools::Exchange(host, port_, request, timeout_ms);
}

std::string TagOf(const tools::ClientConnection& connection, std::string_view peer_address,
                  std::string_view document) {
  std::string tag("[");
  tag.append(peer_address).append(":").append(std::to_string(connection.local_port()));
  tag.append(" ").append(document).append("]");
  return tag;
}

TaggedReply RequestWithTag(const QuilletRun& run, const tools::RequestSpec& request,
                           std::string_view document, const char* host) {
  // The connection is opened before the request is sent, so its local port is known for the tag; a
  // HEAD reply is parsed as having no body.
  tools::ClientConnection connection(host, run.port(), kRequestTimeoutMs);
  TaggedReply result;
  result.tag = TagOf(connection, host, document);
  connection.SendAll(tools::BuildRequest(request, connection.host_header()), kRequestTimeoutMs);
  result.reply =
      tools::ParseReply(connection.ReadToEnd(kRequestTimeoutMs), request.method == "HEAD");
  return result;
}

}  // namespace quillet::e2e
