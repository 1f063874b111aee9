// quillet-hold NAME -- CMD [ARGS...]
//
// Plays the POS host's side of the host mutex: takes the named mutex, runs CMD while holding
// it, releases it and exits with CMD's exit status (128 + signal number when CMD was killed
// by a signal). SIGTERM and SIGINT are passed on to CMD. Killing quillet-hold with SIGKILL
// leaves the mutex abandoned, as a host that crashes would.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/errno_text.h"
#include "platform/host_mutex.h"
#include "tools/tool_support.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitExecFailed = 127;
constexpr char kUsage[] =
    "usage: quillet-hold NAME -- COMMAND [ARGUMENTS...]\n"
    "Holds the host mutex NAME while COMMAND runs; exits with COMMAND's exit status\n"
    "(128 + signal number when it was killed). Exit codes of its own: 1 the mutex cannot be\n"
    "taken or COMMAND cannot be started (127 when it cannot be run), 2 bad arguments.\n"
    "  --help, --version\n";

void Report(const std::string& text) { std::fprintf(stderr, "quillet-hold: %s\n", text.c_str()); }

void ReportErrno(const char* what) { Report(quillet::ErrnoMessage(what, errno)); }

// Runs argv[0] with its arguments and gives its exit status in the shell's convention.
// SIGTERM, SIGINT and SIGCHLD stay blocked in this process and are taken with sigwait, so
// a signal that arrives at any moment is either passed on or seen as the command's end.
int RunCommand(char** argv) {
  sigset_t handled, previous;
  if (sigemptyset(&handled) != 0 || sigaddset(&handled, SIGTERM) != 0 ||
      sigaddset(&handled, SIGINT) != 0 || sigaddset(&handled, SIGCHLD) != 0 ||
      sigprocmask(SIG_BLOCK, &handled, &previous) != 0) {
    ReportErrno("sigprocmask");
    return kExitFailure;
  }
  const pid_t child = fork();
  if (child < 0) {
    ReportErrno("fork");
    return kExitFailure;
  }
  if (child == 0) {
    if (sigprocmask(SIG_SETMASK, &previous, nullptr) != 0) _exit(kExitExecFailed);
    execvp(argv[0], argv);
    // No allocation between fork and exec: strerror, not ErrnoText.
    std::fprintf(stderr, "quillet-hold: %s: %s\n", argv[0], std::strerror(errno));
    _exit(kExitExecFailed);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;  // stopped or continued: not the end
    }
    if (ended < 0 && errno != EINTR) {
      ReportErrno("waitpid");
      return kExitFailure;
    }
    int signal_number = 0;
    const int rc = sigwait(&handled, &signal_number);
    if (rc != 0) {
      Report(quillet::ErrnoMessage("sigwait", rc));
      return kExitFailure;
    }
    if (signal_number == SIGTERM || signal_number == SIGINT) kill(child, signal_number);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(quillet::tools::VersionLine("quillet-hold").c_str(), stdout);
    return 0;
  }
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    const char* problem = argc < 2                          ? "no mutex name"
                          : argc < 3                        ? "no '--' after the mutex name"
                          : std::strcmp(argv[2], "--") != 0 ? "expected '--' after the mutex name"
                                                            : "no command after '--'";
    std::fprintf(stderr, "quillet-hold: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  std::unique_ptr<quillet::platform::HostMutex> mutex;
  try {
    mutex = std::make_unique<quillet::platform::HostMutex>(name);
  } catch (const std::exception& e) {
    Report(e.what());
    return kExitFailure;
  }
  bool abandoned = false;
  if (!mutex->Lock(&abandoned)) {
    Report("the mutex " + name + " cannot be taken (its state is not recoverable)");
    return kExitFailure;
  }
  if (abandoned) Report("the mutex " + name + " was abandoned by its previous owner; taken");

  const int status = RunCommand(argv + 3);
  try {
    mutex->Unlock();
  } catch (const std::exception& e) {
    Report(e.what());
    return kExitFailure;
  }
  return status;
}
