#pragma once
// TQuilletServer: the one bridge object. It owns the log, the HTTP server, the stop event, the
// exchange (job and result slots with their events, see bridge/exchange.h) and the optional
// host mutex; routes every request (GET/HEAD/POST) through DispatchRequest, hands jobs from
// "/TerminalXMLCall" to the device's "/getjob" polls and the device's "/putresult" back, and
// runs until it obtains the host's mutex or is told to stop.
//
// Threads: the owner's thread constructs and calls Run; every request runs on its connection's
// thread; any thread may log through DoLog / DoLogLevel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/device_config.h"
#include "bridge/documents.h"
#include "bridge/exchange.h"
#include "bridge/status.h"
#include "common/format.h"
#include "http/http_server.h"
#include "log/log.h"
#include "platform/event.h"
#include "platform/host_mutex.h"

namespace quillet::bridge {

inline constexpr char kRangeCheckError[] = "Range check error";
inline constexpr char kTimeoutForTerminalConnection[] = "Timeout for terminal connection";
inline constexpr char kUnknownAuthorisationResult[] = "Unknown authorisation result";
inline constexpr char kExcept[] = "except.";
inline constexpr char kNoJobReason[] = "no job";
// The error text a command gets when its host left before a device took its job.
inline constexpr char kCommandWithdrawn[] = "Command withdrawn: host gone";
// The result wait of a forwarded AUTHINIT.
inline constexpr int32_t kInitResultTimeoutMs = 120000;

// What a TQuilletServer is built with beyond the command line (tests override these).
// Idle connection threads end this long after their last request: long enough to be reused
// under load, short enough that a burst of given-up polls leaves no threads behind for long.
inline constexpr int kIdleThreadLingerMs = 500;

struct ServerOptions {
  std::string exe_path;  // empty: the running executable (names the log file)
  std::string log_dir;   // folder of the log files and their archive; empty: the executable's
  // The port is taken from the constructor's port argument.
  http::Options http = [] {
    http::Options options;
    options.idle_thread_linger_ms = kIdleThreadLingerMs;
    return options;
  }();
};

class TQuilletServer {
 public:
  // Builds the log (start banner, port line, end of the init block), the events, the host
  // mutex (when `mutex_name` is not empty) and the HTTP server. Throws on failure after
  // writing the closing banner: "Range check error" for a port outside 0..65535,
  // "Failed to create mutex" for an unusable mutex name.
  TQuilletServer(int32_t port, const std::string& mutex_name, ServerOptions options = {});
  ~TQuilletServer();
  TQuilletServer(const TQuilletServer&) = delete;
  TQuilletServer& operator=(const TQuilletServer&) = delete;

  // Logs "start", starts listening (throws the bind error), logs "started" and "listening on
  // port N", then waits until StopEvent is set or this process obtains the host mutex. Each
  // wake-up is logged as "RunForDone = N" with the wait's result: 0 (StopEvent) or 1 (the host
  // mutex) returns. Any other result (128 + 1: a dying owner abandoned the host mutex and this
  // process now owns it) pauses about one second and waits again, so an abandoned mutex ends
  // the run after that pause. A failed wait throws std::out_of_range("Range check error").
  // Its lines are at level 3, which the log always writes (its floor).
  void Run();
  // Ends the service after Run returned because of StopEvent: lets requests in flight finish
  // within `grace_ms`, then writes out every queued log line.
  void Shutdown(int grace_ms);

  void DoLogLevel(int32_t level, std::string_view format, std::initializer_list<FormatArg> args,
                  const std::string* stream = nullptr);
  void DoLog(std::string_view format, std::initializer_list<FormatArg> args = {},
             const std::string* stream = nullptr) {
    DoLogLevel(3, format, args, stream);
  }

  platform::Event& stop_event() { return StopEvent; }
  log::TLog& logger() { return *Logger; }
  const DeviceTimeouts& TimeoutsForTesting() const { return Timeouts; }
  // How many "/getjob" polls are being served now.
  int PollsInProgressForTesting() { return exchange_.PollsInProgressForTesting(); }

  // HTTP front. DispatchRequest is the HTTP server's dispatch function (any connection
  // thread); the route handlers below are its private steps.
  // "[address:port document]"; bytes of the document below 0x20 and 0x7F appear as "%XX".
  using Tag = FormattedText<128>;
  Tag RequestTag(const http::Request& request) const;
  void DispatchRequest(http::Connection& connection, const http::Request& request,
                       http::Response& response);
  // The id of the job the status page shows: the published job's, empty when none.
  std::string PeekJobId() { return exchange_.PeekJobId(); }
  // The live status ("/status.json", "/status"): the exchange's state copied under its lock
  // in one step, the counters and the log's state read without a lock. Any thread.
  StatusSnapshot Status();

 private:
  void Teardown();
  void LogLeave(std::string_view tag, const http::Response& response);
  void HandleCommandError(const http::Request& request, std::string_view message);
  void HandleRejected(const http::Request& request, int status, std::string_view reason);
  void HandleStatusPage(const http::Request& request, http::Response& response,
                        std::string_view tag);
  // "/status.json" (`json`) or "/status".
  void HandleLiveStatus(bool json, http::Response& response);

  // Job exchange.
  void HandleGetJob(http::Connection& connection, const http::Request& request,
                    http::Response& response, std::string_view tag);
  void HandlePutResult(const http::Request& request, http::Response& response,
                       std::string_view tag);
  void HandleTerminalXMLCall(http::Connection& connection, const http::Request& request,
                             http::Response& response, std::string_view tag);
  // The exchange once the command is read: connection wait, publication, result loop. Fills
  // the reply; ends at once when the host's connection closes (`host_gone`).
  void RunCommand(const std::shared_ptr<tJob>& job, const xml::Document& command,
                  int32_t connection_wait, int32_t result_wait, platform::Event& host_gone,
                  http::Response& response, std::string_view tag);
  // A result that no command will take: one line at level 0 with its id and its reply.
  void LogNotDelivered(std::string_view tag, const std::shared_ptr<iResult>& result);
  // Makes the error reply of a failed exchange and counts it.
  void ErrorReply(http::Response& response, const xml::Document& command,
                  std::string_view error_text);

  DeviceTimeouts Timeouts;
  std::unique_ptr<log::TLog> Logger;
  std::string description_;   // FileDescription of the executable, read once
  std::string version_text_;  // FileVersionText of the executable, read once
  // Manual-reset; set by a stop signal or the destructor, ends Run and every wait.
  platform::Event StopEvent{platform::Event::Mode::kManualReset};
  Exchange exchange_{StopEvent};
  std::unique_ptr<platform::HostMutex> HostMutex;
  std::unique_ptr<http::HttpServer> HttpServer;

  // For the live status. The start is taken when the object is built.
  const std::chrono::system_clock::time_point started_at_ = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point started_steady_ = std::chrono::steady_clock::now();
  // Each counter changes on its own (no lock): a snapshot may see one event counted in one
  // counter and not yet in another.
  struct Counters {
    std::atomic<uint64_t> commands{0};
    std::atomic<uint64_t> device_replies{0};
    std::atomic<uint64_t> local_replies{0};
    std::atomic<uint64_t> error_replies{0};
    std::atomic<uint64_t> results_not_delivered{0};
    std::atomic<uint64_t> hosts_gone{0};
    std::atomic<uint64_t> polls_given_up{0};
  } counters_;
  // Commands between the start and the end of their exchange with the device.
  std::atomic<int> commands_waiting_{0};
};

}  // namespace quillet::bridge
