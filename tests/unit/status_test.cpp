/*
 * Pins the output of the status module. FormatIso8601 and LocalStamp render instants with their
 * UTC offset. JsonEscape and HtmlEscape clean text for the two formats. RenderStatusJson and
 * RenderStatusHtml turn one StatusSnapshot into the JSON document and the self-refreshing page.
 * Three builders, all derived from Idle and anchored at kNowMs, give snapshots for the main
 * states, so every expected time can be traced by hand.
 */
#include "bridge/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace quillet::bridge {
namespace {

// 2026-12-17 04:50:01.123 UTC.
constexpr int64_t kNowMs = 1797483001123;

// Every stamp defaults to an offset of +3600 s, which is why the expected JSON and page times show
// +01:00.
Stamp At(int64_t unix_ms, int32_t offset_s = 3600) { return Stamp{unix_ms, offset_s}; }

StatusSnapshot Idle() {
  StatusSnapshot s;
  s.version = "7.55.4.0";
  s.port = 1220;
  s.now = At(kNowMs);
  // Started 125000 ms before now, matching uptime_s of 125; the page renders this as 2 min 5 s.
  s.started_at = At(kNowMs - 125000);
  s.uptime_s = 125;
  s.conn_timeout_ms = 20000;
  s.auth_timeout_ms = 0;
  s.init_timeout_ms = 30000;
  s.log.file = "/var/log/quillet/quillet_1220_2026-12-17.log";
  return s;
}

StatusSnapshot HostWaiting() {
  StatusSnapshot s = Idle();
  s.host_waiting = true;
  s.last_poll_at = At(kNowMs - 42000);
  s.last_poll_from = "192.0.2.7:51000";
  s.counters.commands = 1;
  return s;
}

StatusSnapshot DeviceHoldsJob() {
  StatusSnapshot s = Idle();
  s.host_waiting = true;
  s.last_poll_at = At(kNowMs - 3000);
  s.last_poll_from = "[::1]:40000";
  // The job fields are the id, the published time and whether the device fetched it. Published
  // 2500 ms ago shows on the page as 2 s, so partial seconds are dropped.
  s.job = StatusSnapshot::Job{"{2F1D3C4B-8A9E-4B7C-9D1E-0F2A3B4C5D6E}", At(kNowMs - 2500), true};
  // Aggregate order, as the expected JSON shows: commands, device_replies, local_replies,
  // error_replies, results_not_delivered, hosts_gone, polls_given_up. Each counter gets a distinct
  // value, so a swapped field would show.
  s.counters = {7, 3, 2, 1, 4, 5, 6};
  return s;
}

TEST(StatusTest, Iso8601CarriesTheLocalOffset) {
  struct Case {
    const char* name;
    Stamp stamp;
    const char* text;
  };
  // Traces of the cases. With +20:00, kNowMs - 123 brings the milliseconds to .000, and moving 20
  // hours east crosses midnight into the next day. With -05:45 the clock goes back past midnight
  // to 23:05 of the previous day. At -1 ms the result is the last millisecond before the Unix
  // epoch, so milliseconds are floored rather than cut toward zero.
  const Case cases[] = {
      {"utc", At(kNowMs, 0), "2026-12-17T04:50:01.123+00:00"},
      {"east, date moves on", At(kNowMs - 123, 20 * 3600), "2026-12-18T00:50:01.000+20:00"},
      {"half hour", At(kNowMs, 5 * 3600 + 1800), "2026-12-17T10:20:01.123+05:30"},
      {"west, date moves back", At(kNowMs, -5 * 3600 - 2700), "2026-12-16T23:05:01.123-05:45"},
      {"before 1970", At(-1, 0), "1969-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatIso8601(c.stamp), c.text);
  }
}

TEST(StatusTest, LocalStampTakesTheZonesOffsetAtThatMoment) {
  // A zone with summer time: the offset belongs to the moment, not to now.
  ASSERT_EQ(setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1), 0);
  // The TZ rule gives standard time one hour east and summer time two hours east, switched by its
  // M rules. tzset makes the C library reread TZ, so the conversion in LocalStamp uses this rule.
  tzset();
  const auto winter = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
  // 180 days earlier falls inside the summer-time period of that rule, so the offset there is
  // 7200.
  const auto summer = winter - std::chrono::hours(24 * 180);
  EXPECT_EQ(LocalStamp(winter).utc_offset_s, 3600);
  EXPECT_EQ(LocalStamp(summer).utc_offset_s, 7200);
  EXPECT_EQ(LocalStamp(winter).unix_ms, kNowMs);
  EXPECT_EQ(FormatIso8601(LocalStamp(winter)), "2026-12-17T05:50:01.123+01:00");
}

TEST(StatusTest, JsonEscapeKeepsValidUtf8AndReplacesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  // Valid multi-byte sequences pass through unchanged. Each byte of an invalid or incomplete
  // sequence becomes one three-byte replacement of its own, so the overlong, surrogate and
  // too-high cases give one replacement per input byte. A sequence cut at the end gives one per
  // byte present. The last case shows that a bad byte does not swallow the quote after it.
  const Case cases[] = {
      {"plain", "abc 123", "abc 123"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
      {"NUL inside", std::string("a\0b", 3), "a\\u0000b"},
      {"valid two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone byte 0xFF", "a\xFFz", "a\xEF\xBF\xBDz"},
      {"lone continuation", "\x80", "\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"quote after a bad byte", "\xC3\"", "\xEF\xBF\xBD\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonEscape(c.text), c.escaped);
  }
}

TEST(StatusTest, HtmlEscapeLeavesNoMarkup) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  // The apostrophe becomes &#39;. Tab, CR and LF stay as they are, while NUL, ESC and DEL are each
  // replaced in the same way as invalid UTF-8.
  const Case cases[] = {
      {"markup", "<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"entity and quote", "a&b \"c\"", "a&amp;b &quot;c&quot;"},
      {"white space kept", "a\tb\r\nc", "a\tb\r\nc"},
      {"control bytes replaced", std::string("a\0\x1b\x7f", 4),
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid UTF-8 replaced", "\xFE<", "\xEF\xBF\xBD&lt;"},
      {"valid UTF-8 kept", "Gr\xC3\xBC\xC3\x9F", "Gr\xC3\xBC\xC3\x9F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlEscape(c.text), c.escaped);
  }
}

TEST(StatusTest, JsonOfADeviceHoldingAJobHasEveryField) {
  StatusSnapshot s = DeviceHoldsJob();
  // A negative timeout is printed as it stands, not mapped to null or to zero.
  s.conn_timeout_ms = -1;
  s.log.write_failed = true;
  s.log.error_text = "Cannot write file \"/var/log/q.log\". No space left on device";
  s.log.dropped_lines = 12;
  // The times are the snapshot's stamps at +01:00. started_at is 125 s before now, last_poll_at is
  // 3 s before, and published_at is 2.5 s before, hence 05:49:58.623. polling is false because no
  // poll waits, even though the device holds the job.
  EXPECT_EQ(RenderStatusJson(s),
            "{\n"
            "  \"version\": \"7.55.4.0\",\n"
            "  \"port\": 1220,\n"
            "  \"started_at\": \"2026-12-17T05:47:56.123+01:00\",\n"
            "  \"uptime_s\": 125,\n"
            "  \"device\": {\n"
            "    \"polling\": false,\n"
            "    \"polls_waiting\": 0,\n"
            "    \"last_poll_at\": \"2026-12-17T05:49:58.123+01:00\",\n"
            "    \"last_poll_from\": \"[::1]:40000\"\n"
            "  },\n"
            "  \"job\": {\n"
            "    \"id\": \"{2F1D3C4B-8A9E-4B7C-9D1E-0F2A3B4C5D6E}\",\n"
            "    \"published_at\": \"2026-12-17T05:49:58.623+01:00\",\n"
            "    \"fetched\": true\n"
            "  },\n"
            "  \"host_waiting\": true,\n"
            "  \"timeouts_ms\": {\n"
            "    \"conn\": -1,\n"
            "    \"auth\": 0,\n"
            "    \"init\": 30000\n"
            "  },\n"
            "  \"counters\": {\n"
            "    \"commands\": 7,\n"
            "    \"device_replies\": 3,\n"
            "    \"local_replies\": 2,\n"
            "    \"error_replies\": 1,\n"
            "    \"results_not_delivered\": 4,\n"
            "    \"hosts_gone\": 5,\n"
            "    \"polls_given_up\": 6\n"
            "  },\n"
            "  \"log\": {\n"
            "    \"file\": \"/var/log/quillet/quillet_1220_2026-12-17.log\",\n"
            "    \"write_failed\": true,\n"
            "    \"error_text\": \"Cannot write file \\\"/var/log/q.log\\\". No space left on "
            "device\",\n"
            "    \"dropped_lines\": 12\n"
            "  }\n"
            "}\n");
}

// Only substrings are checked, so each case lists just the fields that set its state apart. An
// unset stamp or job renders as null, while an empty error text is still an empty string.
TEST(StatusTest, JsonStatesDifferOnlyWhereTheStateDoes) {
  struct Case {
    const char* name;
    StatusSnapshot snapshot;
    std::vector<std::string> present;
  };
  StatusSnapshot polling = HostWaiting();
  polling.polls_waiting = 2;
  // The quote in the job id checks that ids are escaped for JSON.
  polling.job = StatusSnapshot::Job{"J\"1", At(kNowMs), false};
  const Case cases[] = {
      {"idle",
       Idle(),
       {"\"polling\": false", "\"last_poll_at\": null", "\"last_poll_from\": null", "\"job\": null",
        "\"host_waiting\": false", "\"error_text\": \"\""}},
      {"host waits, no device",
       HostWaiting(),
       {"\"polling\": false", "\"last_poll_from\": \"192.0.2.7:51000\"", "\"job\": null",
        "\"host_waiting\": true", "\"commands\": 1"}},
      {"job published to waiting polls",
       polling,
       {"\"polling\": true", "\"polls_waiting\": 2", "\"id\": \"J\\\"1\"", "\"fetched\": false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = RenderStatusJson(c.snapshot);
    for (const std::string& part : c.present)
      EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
}

TEST(StatusTest, PageTellsAPersonTheState) {
  struct Case {
    const char* name;
    StatusSnapshot snapshot;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Presence follows a waiting poll, not the age of the last poll: 61 s since the last one still
  // shows present.
  StatusSnapshot polling = Idle();
  polling.polls_waiting = 1;
  polling.last_poll_at = At(kNowMs - 61000);
  polling.last_poll_from = "127.0.0.1:3000";
  StatusSnapshot failing = Idle();
  failing.log.write_failed = true;
  failing.log.error_text = "Cannot open file \"<x>\"";
  failing.log.dropped_lines = 1;
  // A zero AUTHINIT timeout reads as answered without the device, while the zero result timeout of
  // Idle reads as no limit. 1500 is shown as 1500 ms, while the 20000 and 30000 of Idle appear as
  // 20 s and 30 s.
  failing.init_timeout_ms = 0;
  failing.auth_timeout_ms = 1500;
  StatusSnapshot clock_back = HostWaiting();
  // A last poll stamped 5 s in the future must read as 0 s ago, never as a negative age.
  clock_back.last_poll_at = At(kNowMs + 5000);
  const Case cases[] = {
      {"idle",
       Idle(),
       {">absent<", "no poll since start", "<td>none</td>", "no command waiting",
        "connection 20 s, result no limit, AUTHINIT 30 s", ">writing<",
        "version 7.55.4.0, port 1220", "up 2 min 5 s, since 2026-12-17T05:47:56.123+01:00"},
       {"present", "dropped"}},
      {"polling",
       polling,
       {"present</span>, polling (1 poll waiting)", "last poll 61 s ago from 127.0.0.1:3000"},
       {"absent"}},
      {"host waits for a device",
       HostWaiting(),
       {">absent<", "last poll 42 s ago from 192.0.2.7:51000", "a command waits for its reply",
        "<th>Commands</th><td class=\"n\">1</td>"},
       {"present"}},
      {"device holds the job",
       DeviceHoldsJob(),
       {"present</span>, working on the job", "last poll 3 s ago from [::1]:40000",
        "{2F1D3C4B-8A9E-4B7C-9D1E-0F2A3B4C5D6E}<br>published 2 s ago, taken by the device",
        "<th>Results not delivered</th><td class=\"n\">4</td>",
        "<th>Polls given up</th><td class=\"n\">6</td>"},
       {"absent", "not taken yet"}},
      {"log failing",
       failing,
       {">write failed<", ": Cannot open file &quot;&lt;x&gt;&quot;", "1 line dropped",
        "result 1500 ms, AUTHINIT answered without the device"},
       {">writing<", "<x>"}},
      {"poll stamped after now", clock_back, {"last poll 0 s ago"}, {"last poll -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = RenderStatusHtml(c.snapshot);
    // Every page: a titled document that reloads itself and loads nothing from elsewhere.
    for (const char* part :
         {"<!DOCTYPE html>", "<title>Quillet status</title>",
          "<meta http-equiv=\"refresh\" content=\"2\">", "<meta charset=\"utf-8\">", "</html>\n"}) {
      EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // Any of these substrings would mean the page refers to a resource elsewhere. "//" also rules
    // out such text inside rendered values.
    for (const char* part : {"src=", "<link", "<script", "url(", "http:", "https:", "//"}) {
      EXPECT_EQ(page.find(part), std::string::npos) << part;
    }
    for (const std::string& part : c.present) {
      EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    }
    for (const std::string& part : c.absent) {
      EXPECT_EQ(page.find(part), std::string::npos) << part << "\n" << page;
    }
  }
}

}  // namespace
}  // namespace quillet::bridge
