#pragma once
// The live status for operators: what "/status.json" (for monitoring) and "/status" (for a
// person) show. The server copies its state into a StatusSnapshot (each lock held only for
// the copy); the renderers here are pure functions from a snapshot to the reply's bytes, so
// they never touch the exchange and any thread may call them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::bridge {

inline constexpr char kStatusJsonContentType[] = "application/json";
inline constexpr char kStatusHtmlContentType[] = "text/html";
// How often the page for a person reloads itself.
inline constexpr int kStatusRefreshSeconds = 2;

// A moment of the wall clock with the local offset from UTC that applied then.
struct Stamp {
  int64_t unix_ms = 0;
  int32_t utc_offset_s = 0;
};
// `at` with this machine's local offset at that moment (any thread).
Stamp LocalStamp(std::chrono::system_clock::time_point at);
// "yyyy-mm-ddThh:mm:ss.mmm+hh:mm" (ISO 8601, local time with its offset).
std::string FormatIso8601(const Stamp& stamp);

struct StatusSnapshot {
  std::string version;
  int port = 0;
  Stamp now;
  Stamp started_at;
  int64_t uptime_s = 0;

  // The device: polls on "/getjob".
  int polls_waiting = 0;
  std::optional<Stamp> last_poll_at;  // when the latest poll arrived; none since start
  std::string last_poll_from;         // "address:port" of that poll

  // The job published for the device and not answered yet.
  struct Job {
    std::string id;
    Stamp published_at;
    bool fetched = false;  // a poll took it
  };
  std::optional<Job> job;
  bool host_waiting = false;  // a host's command waits for the device or its result

  // The device time-outs in milliseconds as the exchange uses them: conn and auth -1 (auth
  // also 0) mean no limit; init 0 means AUTHINIT is answered without the device.
  int32_t conn_timeout_ms = 0;
  int32_t auth_timeout_ms = 0;
  int32_t init_timeout_ms = 0;

  // Since start.
  struct Counters {
    uint64_t commands = 0;               // requests on "/TerminalXMLCall"
    uint64_t device_replies = 0;         // commands answered with the device's result
    uint64_t local_replies = 0;          // AUTHINIT / AUTHDONE answered without the device
    uint64_t error_replies = 0;          // error replies made (also for a host that had left)
    uint64_t results_not_delivered = 0;  // results that no command took
    uint64_t hosts_gone = 0;             // commands whose host left before its reply
    uint64_t polls_given_up = 0;         // polls whose device closed the connection
  } counters;

  struct Log {
    std::string file;  // today's log file
    bool write_failed = false;
    std::string error_text;  // the writer's last failure; empty when none
    uint64_t dropped_lines = 0;
  } log;
};

// The body of "/status.json": one JSON object (UTF-8; a byte that is not part of valid
// UTF-8 becomes U+FFFD), ending with a line break.
std::string RenderStatusJson(const StatusSnapshot& status);
// The body of "/status": a self-contained HTML page (no external resources) that reloads
// itself every kStatusRefreshSeconds.
std::string RenderStatusHtml(const StatusSnapshot& status);

// `text` as the contents of a JSON string (without the quotes).
std::string JsonEscape(std::string_view text);
// `text` as HTML text or attribute value.
std::string HtmlEscape(std::string_view text);

}  // namespace quillet::bridge
