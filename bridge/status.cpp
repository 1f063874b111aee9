/*
 * Renders the live status snapshot as indented JSON or as a self-reloading HTML page, along with
 * the time-stamp, ISO 8601 and escaping helpers they use. Both escapers run text through
 * EscapeUtf8, which keeps valid UTF-8 sequences, puts U+FFFD in place of each invalid byte and
 * hands each ASCII byte to a callback for its format. JSON is built with JsonObjectWriter, which
 * tracks the nesting depth and whether a comma is due. The HTML page is the fixed head followed by
 * table rows whose cells are made from fragments that are already escaped.
 */
#include "bridge/status.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "common/format.h"

namespace quillet::bridge {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), 0 when the first byte
// does not begin one (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view text) {
  // Precondition: `text` is not empty, since byte(0) is read before any size check; EscapeUtf8
  // calls this only inside its non-empty loop.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  // C0, C1, F5..FF and lone continuation bytes 80..BF all reach the final branch and return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; for example, E2 82 at the end returns 0.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Calls `ascii(c)` for each byte below 0x80, appends each valid multi-byte sequence to `out`
// as it is and U+FFFD for each byte that does not begin a valid sequence.
template <typename Ascii>
void EscapeUtf8(std::string_view text, std::string& out, Ascii ascii) {
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 1) {
      ascii(text[0]);
    } else if (length == 0) {
      out += kReplacement;
    } else {
      out.append(text.substr(0, length));
    }
    // An invalid byte advances the text by one, so each bad byte gets its own U+FFFD. A trailing
    // E2 82 gives two replacements, and the byte after a bad lead is tried as a new lead.
    text.remove_prefix(length == 0 ? 1 : length);
  }
}

// Picks the noun by the count: 1 gives "1 poll", while 0 and 3 give "0 polls" and "3 polls".
std::string Plural(uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// "45 s", "12 min 5 s", "3 h 4 min", "2 d 3 h".
std::string HumanDuration(int64_t seconds) {
  // Negative input shows as "0 s". Only the two largest units appear, each truncated: 3725 gives
  // "1 h 2 min", and the 5 s are dropped.
  if (seconds < 0) seconds = 0;
  char text[64];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else if (seconds < 86400) {
    std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else {
    std::snprintf(text, sizeof text, "%lld d %lld h", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  }
  return text;
}

// Whole seconds from `earlier` to `later` (0 when the clock went back).
int64_t SecondsBetween(const Stamp& earlier, const Stamp& later) {
  const int64_t ms = later.unix_ms - earlier.unix_ms;
  // Truncates, so 1999 ms gives 1 s.
  return ms > 0 ? ms / 1000 : 0;
}

// A time-out for a person: "20 s", "1500 ms", or `none` for the values that mean no limit.
std::string TimeoutText(int32_t ms, std::string_view none) {
  // Zero and negative values both take the `none` text. A whole number of seconds prints in
  // seconds: 20000 gives "20 s", while 1500 gives "1500 ms".
  if (ms <= 0) return std::string(none);
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// An indented JSON object, written member by member.
class JsonObjectWriter {
 public:
  // The output. Callers read it after the last Close and may append to it, as RenderStatusJson
  // does with its final newline.
  std::string text;

  // Opens the root object (empty key) or a member object.
  void Open(std::string_view key = {}) {
    // At depth 0 no key is written, so only the first Open makes the root. Every later Open writes
    // its key, with a comma before it unless it is the first member.
    if (depth_ > 0) Key(key);
    text += '{';
    ++depth_;
    first_ = true;
  }
  void Close() {
    --depth_;
    // An object with no members closes as {} on one line. Otherwise the brace goes on its own line
    // at the parent's indent: Open(), Number("a", 1), Close() gives the brace, a line with two
    // spaces and "a": 1, then the closing brace on its own line.
    if (!first_) NewLine();
    text += '}';
    // Counts the closed object as a member of its parent, so the parent's next key gets a comma.
    first_ = false;
  }
  void String(std::string_view key, std::string_view value) {
    Key(key);
    text += '"';
    text += JsonEscape(value);
    text += '"';
  }
  void Number(std::string_view key, int64_t value) { Raw(key, std::to_string(value)); }
  void Number(std::string_view key, uint64_t value) { Raw(key, std::to_string(value)); }
  void Bool(std::string_view key, bool value) { Raw(key, value ? "true" : "false"); }
  void Null(std::string_view key) { Raw(key, "null"); }
  // A missing stamp becomes JSON null, not an empty string.
  void Time(std::string_view key, const std::optional<Stamp>& stamp) {
    if (stamp) {
      String(key, FormatIso8601(*stamp));
    } else {
      Null(key);
    }
  }

 private:
  void Raw(std::string_view key, std::string_view value) {
    Key(key);
    text += value;
  }
  // Each member starts on a new line indented two spaces per open level.
  void Key(std::string_view key) {
    if (!first_) text += ',';
    first_ = false;
    NewLine();
    text += '"';
    text += JsonEscape(key);
    text += "\": ";
  }
  void NewLine() {
    text += '\n';
    text.append(static_cast<size_t>(2 * depth_), ' ');
  }

  // One first_ flag is enough for all levels because Close sets it to false for the parent, which
  // at that point always has at least this member.
  int depth_ = 0;
  bool first_ = true;
};

// The single %d is the refresh interval in seconds, filled in by Format in RenderStatusHtml, so
// the browser reloads the page by itself.
constexpr char kPageHead[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"refresh\" content=\"%d\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Quillet status</title>\n"
    "<style>\n"
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff}\n"
    "h1{font-size:1.4em;margin:0 0 .8em}\n"
    "h2{font-size:1.1em;margin:1.4em 0 .4em}\n"
    "table{border-collapse:collapse}\n"
    "th,td{text-align:left;padding:.35em .9em .35em 0;border-bottom:1px solid #ddd;"
    "vertical-align:top}\n"
    "th{font-weight:600;color:#555;width:12em;white-space:nowrap}\n"
    "td.n{text-align:right}\n"
    ".ok{color:#1a7f37;font-weight:600}\n"
    ".bad{color:#b42318;font-weight:600}\n"
    ".note{color:#666;font-size:.9em}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Quillet status</h1>\n";

// The cell is inserted as it stands, so callers must escape any snapshot text with HtmlEscape
// before passing it in; the row names are fixed literals.
void Row(std::string& page, std::string_view name, std::string_view html) {
  page += "<tr><th>";
  page += name;
  page += "</th><td>";
  page += html;
  page += "</td></tr>\n";
}

void CountRow(std::string& page, std::string_view name, uint64_t count) {
  page += "<tr><th>";
  page += name;
  page += "</th><td class=\"n\">";
  page += std::to_string(count);
  page += "</td></tr>\n";
}

std::string DeviceHtml(const StatusSnapshot& s) {
  std::string html;
  // Waiting polls outrank a fetched job. The device is present while it polls or while the shown
  // job is marked fetched; otherwise it shows as absent, even if it polled a moment ago.
  if (s.polls_waiting > 0) {
    html = "<span class=\"ok\">present</span>, polling (" +
           Plural(static_cast<uint64_t>(s.polls_waiting), "poll", "polls") + " waiting)";
  } else if (s.job && s.job->fetched) {
    html = "<span class=\"ok\">present</span>, working on the job";
  } else {
    html = "<span class=\"bad\">absent</span>";
  }
  html += "<br>";
  if (s.last_poll_at) {
    html += "last poll " + std::to_string(SecondsBetween(*s.last_poll_at, s.now)) + " s ago";
    // The poll source is added only when known, and it is escaped like all other snapshot text.
    if (!s.last_poll_from.empty()) html += " from " + HtmlEscape(s.last_poll_from);
  } else {
    html += "no poll since start";
  }
  return html;
}

std::string JobHtml(const StatusSnapshot& s) {
  if (!s.job) return "none";
  std::string html = HtmlEscape(s.job->id) + "<br>published " +
                     std::to_string(SecondsBetween(s.job->published_at, s.now)) + " s ago, ";
  html += s.job->fetched ? "taken by the device" : "not taken yet";
  return html;
}

std::string LogHtml(const StatusSnapshot& s) {
  std::string html = HtmlEscape(s.log.file) + "<br>";
  if (s.log.write_failed) {
    html += "<span class=\"bad\">write failed</span>";
    if (!s.log.error_text.empty()) html += ": " + HtmlEscape(s.log.error_text);
  } else {
    html += "<span class=\"ok\">writing</span>";
  }
  // Dropped lines appear only when there are any, with the noun pluralised, for example "1 line
  // dropped".
  if (s.log.dropped_lines > 0) {
    html += "<br><span class=\"bad\">" + Plural(s.log.dropped_lines, "line", "lines") +
            " dropped</span>";
  }
  return html;
}

}  // namespace

Stamp LocalStamp(std::chrono::system_clock::time_point at) {
  const int64_t unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Whole seconds rounded down, also before 1970.
  const time_t seconds =
      static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  std::tm local{};
  Stamp stamp{unix_ms, 0};
  // If localtime_r fails, the offset stays 0 and the stamp reads as UTC. tm_gmtoff is the local
  // offset east of UTC in seconds, daylight time included.
  if (localtime_r(&seconds, &local) != nullptr) {
    stamp.utc_offset_s = static_cast<int32_t>(local.tm_gmtoff);
  }
  return stamp;
}

std::string FormatIso8601(const Stamp& stamp) {
  // The stamp is shifted to local wall time and then broken down with gmtime_r, so the fields show
  // local time while the offset is printed on its own.
  const int64_t local_ms = stamp.unix_ms + int64_t{stamp.utc_offset_s} * 1000;
  int64_t seconds = local_ms / 1000;
  int64_t millis = local_ms % 1000;
  // Division truncates toward zero, so a negative remainder is moved into range. With local_ms -1,
  // seconds becomes -1 and millis 999, which prints as 1969-12-31T23:59:59.999+00:00.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const time_t as_time = static_cast<time_t>(seconds);
  std::tm t{};
  gmtime_r(&as_time, &t);
  const int32_t offset = stamp.utc_offset_s;
  // The offset prints as a sign, then hours and minutes: -19800 s is 330 min, shown as -05:30.
  const int32_t offset_minutes = std::abs(offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(millis), offset < 0 ? '-' : '+', offset_minutes / 60,
                offset_minutes % 60);
  return text;
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EscapeUtf8(text, out, [&out](char c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
      return;
    }
    out += c;
  });
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Tab, newline and carriage return are kept as they are. Any other control byte, or 0x7F,
  // becomes U+FFFD rather than a character reference.
  EscapeUtf8(text, out, [&out](char c) {
    switch (c) {
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      case '"':
        out += "&quot;";
        return;
      case '\'':
        out += "&#39;";
        return;
      case '\t':
      case '\n':
      case '\r':
        out += c;
        return;
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;  // not allowed as text in HTML
      return;
    }
    out += c;
  });
  return out;
}

std::string RenderStatusJson(const StatusSnapshot& s) {
  JsonObjectWriter json;
  json.Open();
  json.String("version", s.version);
  // The int64_t{...} braces pick the signed Number overload and refuse any narrowing conversion at
  // compile time.
  json.Number("port", int64_t{s.port});
  json.Time("started_at", s.started_at);
  json.Number("uptime_s", s.uptime_s);

  json.Open("device");
  json.Bool("polling", s.polls_waiting > 0);
  json.Number("polls_waiting", int64_t{s.polls_waiting});
  json.Time("last_poll_at", s.last_poll_at);
  // last_poll_from is null both before the first poll and when the source is empty, so it is never
  // an empty string.
  if (s.last_poll_at && !s.last_poll_from.empty()) {
    json.String("last_poll_from", s.last_poll_from);
  } else {
    json.Null("last_poll_from");
  }
  json.Close();

  // With no published job the member is null, not an empty object.
  if (s.job) {
    json.Open("job");
    json.String("id", s.job->id);
    json.Time("published_at", s.job->published_at);
    json.Bool("fetched", s.job->fetched);
    json.Close();
  } else {
    json.Null("job");
  }
  json.Bool("host_waiting", s.host_waiting);

  json.Open("timeouts_ms");
  json.Number("conn", int64_t{s.conn_timeout_ms});
  json.Number("auth", int64_t{s.auth_timeout_ms});
  json.Number("init", int64_t{s.init_timeout_ms});
  json.Close();

  const StatusSnapshot::Counters& c = s.counters;
  json.Open("counters");
  json.Number("commands", c.commands);
  json.Number("device_replies", c.device_replies);
  json.Number("local_replies", c.local_replies);
  json.Number("error_replies", c.error_replies);
  json.Number("results_not_delivered", c.results_not_delivered);
  json.Number("hosts_gone", c.hosts_gone);
  json.Number("polls_given_up", c.polls_given_up);
  json.Close();

  json.Open("log");
  json.String("file", s.log.file);
  json.Bool("write_failed", s.log.write_failed);
  json.String("error_text", s.log.error_text);
  json.Number("dropped_lines", s.log.dropped_lines);
  json.Close();

  json.Close();
  // Ends the body with a line break after the root's closing brace.
  json.text += '\n';
  return std::move(json.text);
}

std::string RenderStatusHtml(const StatusSnapshot& s) {
  // The head comes first, with the refresh interval filled in; the reservation then leaves room
  // for the rows so the page grows in one step.
  std::string page = Format(kPageHead, {kStatusRefreshSeconds});
  page.reserve(4096);
  page += "<table>\n";
  Row(page, "Device", DeviceHtml(s));
  Row(page, "Job", JobHtml(s));
  Row(page, "Host", s.host_waiting ? "a command waits for its reply" : "no command waiting");
  // A non-positive AUTHINIT time-out reads "answered without the device"; a non-positive
  // connection or result time-out reads "no limit".
  Row(page, "Time-outs",
      "connection " + TimeoutText(s.conn_timeout_ms, "no limit") + ", result " +
          TimeoutText(s.auth_timeout_ms, "no limit") + ", AUTHINIT " +
          TimeoutText(s.init_timeout_ms, "answered without the device"));
  Row(page, "Log", LogHtml(s));
  // Only the version comes from text and is escaped; the port, the duration and the ISO 8601 stamp
  // are built from numbers alone.
  Row(page, "Service",
      "version " + HtmlEscape(s.version) + ", port " + std::to_string(s.port) + "<br>up " +
          HumanDuration(s.uptime_s) + ", since " + FormatIso8601(s.started_at));
  page += "</table>\n<h2>Since start</h2>\n<table>\n";
  const StatusSnapshot::Counters& c = s.counters;
  CountRow(page, "Commands", c.commands);
  CountRow(page, "Device replies", c.device_replies);
  CountRow(page, "Local replies", c.local_replies);
  CountRow(page, "Error replies", c.error_replies);
  CountRow(page, "Results not delivered", c.results_not_delivered);
  CountRow(page, "Hosts gone", c.hosts_gone);
  CountRow(page, "Polls given up", c.polls_given_up);
  page += "</table>\n";
  // The footer's %s and %d take the snapshot time and the same refresh interval as the head.
  page += Format(
      "<p class=\"note\">Updated %s; reloads every %d s. For monitoring: "
      "<a href=\"/status.json\">/status.json</a></p>\n",
      {FormatIso8601(s.now), kStatusRefreshSeconds});
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace quillet::bridge
