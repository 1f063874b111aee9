/*
 * Unit tests for the tool-side helpers: HTTP reply parsing and request building, whole-number and
 * port parsing, connection deadlines and cancellation, the device script rule language, job
 * summaries and device answers, retry backoff, detection of the service's error reply, and
 * percentiles. Most tests feed a table of rows through one function and compare every output
 * field, with SCOPED_TRACE naming the failing row. The connection tests use SilentListener, a
 * loopback listener that never accepts. No state is shared between tests.
 */
#include "tools/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tools/device_script.h"
#include "tools/tool_support.h"

namespace quillet::tools {
namespace {

// Each row checks how the body is framed. Content-Length 3 keeps "abc" of "abcdef". With no
// length, the body runs to the end of the input. In the chunked row, "3" takes the three bytes
// "\r\n<", "2;x=1" ignores the extension and takes "A/", and "0" ends the body, giving "\r\n<A/".
// A HEAD reply has an empty body and keeps the stray bytes in head_remainder.
TEST(ParseReplyTest, ReadsStatusReasonHeadersAndBody) {
  struct Case {
    const char* name;
    std::string raw;
    bool head;
    int status;
    std::string reason;
    std::string body;
    std::string head_remainder;
  };
  const Case cases[] = {
      {"content length bounds the body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       false, 200, "OK", "abc", ""},
      {"no length: up to the close", "HTTP/1.1 404 Not Found\r\n\r\nxy", false, 404, "Not Found",
       "xy", ""},
      {"reason with blanks, empty body", "HTTP/1.1 500 no job\r\nContent-Length: 0\r\n\r\n", false,
       500, "no job", "", ""},
      {"empty reason", "HTTP/1.1 500 \r\n\r\n", false, 500, "", "", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\n\r\n<\r\n2;x=1\r\nA/\r\n0\r\n\r\n",
       false, 200, "OK", "\r\n<A/", ""},
      {"interim 100 Continue skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nz", false,
       201, "Created", "z", ""},
      {"HEAD keeps stray bytes apart", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
       200, "OK", "", "hello"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Reply reply = ParseReply(row.raw, row.head);
    // raw holds the whole input, including the interim 100 reply that is skipped.
    EXPECT_EQ(reply.raw, row.raw);
    // Each row, the skipped-100 row included, reports the version of the final reply.
    EXPECT_EQ(reply.version, "HTTP/1.1");
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.reason, row.reason);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.head_remainder, row.head_remainder);
  }
}

// Header names match without regard to case, and values lose their surrounding blanks. With two
// Allow lines, FindHeader returns the first, while headers keeps all three lines in order.
TEST(ParseReplyTest, FindsHeadersIgnoringCaseAndTrimsValues) {
  const Reply reply = ParseReply(
      "HTTP/1.1 405 Method Not Allowed\r\nallow:  GET, HEAD, POST \r\nConnection: close\r\n"
      "Allow: second\r\n\r\n");
  // "  GET, HEAD, POST " is trimmed to "GET, HEAD, POST".
  EXPECT_EQ(reply.FindHeader("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(reply.FindHeader("CONNECTION"), "close");
  EXPECT_EQ(reply.FindHeader("Content-Type"), std::nullopt);
  ASSERT_EQ(reply.headers.size(), 3u);
  EXPECT_EQ(reply.headers[2].value, "second");
}

// Every row must throw: empty input, a head that never ends, another protocol, a status that is
// not three digits, a header line without a colon, a body shorter than its Content-Length (9
// against 5 bytes), a negative length, a chunk size that is not hex, a chunk longer than the data,
// and a chunk size too large for 64 bits.
TEST(ParseReplyTest, RejectsMalformedReplies) {
  const char* const cases[] = {
      "",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",  // header never ends
      "SIP/2.0 200 OK\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\n\r\n",
      "HTTP/1.1 -11 OK\r\n\r\n",
      "HTTP/1.1 20\r\n\r\n",
      "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    EXPECT_THROW(ParseReply(raw), std::runtime_error);
  }
}

// With no body set, the request carries neither Content-Type nor Content-Length, and the method
// defaults to GET. A body set to the empty string still gets "Content-Length: 0". Extra headers
// come after the length, and the host text is copied as given, brackets included.
TEST(BuildRequestTest, DeclaresLengthOnlyForABody) {
  RequestSpec without_body;
  without_body.target = "/getjob?x=1";
  EXPECT_EQ(BuildRequest(without_body, "127.0.0.1:80"),
            "GET /getjob?x=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nConnection: close\r\n\r\n");

  RequestSpec empty_body;
  empty_body.method = "POST";
  empty_body.target = "/putresult";
  empty_body.body = "";
  empty_body.content_type = "application/xml";
  empty_body.extra_headers = {{"Expect", "100-continue"}};
  EXPECT_EQ(BuildRequest(empty_body, "[::1]:9"),
            "POST /putresult HTTP/1.1\r\nHost: [::1]:9\r\nConnection: close\r\n"
            "Content-Type: application/xml\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
}

// Only plain decimal digits from 0 to 65535 are accepted. Overflow, a sign, trailing junk and a
// leading blank all give nullopt.
TEST(ParsePortArgumentTest, AcceptsOnlyWholePortNumbers) {
  EXPECT_EQ(ParsePortArgument("0"), 0);
  EXPECT_EQ(ParsePortArgument("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", "12a", " 1", "+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParsePortArgument(bad), std::nullopt);
  }
}

// A listener on 127.0.0.1 that never accepts: a connection waits in its backlog and nothing
// it sends is ever answered.
class SilentListener {
 public:
  uint16_t port() const { return listener_.port; }

 private:
  testing::LoopbackListener listener_ = testing::ListenOnLoopback(4);
};

// The connect succeeds even though the listener never accepts, so only the read can fail. The
// first connection is closed at the end of its block, before the second opens.
TEST(ClientConnectionTest, ReadEndsAtDeadlineOrCancel) {
  SilentListener listener;
  {
    ClientConnection connection("127.0.0.1", listener.port(), 5000);
    // Nothing is ever sent, so the read gives up after 50 ms with TimeoutError.
    EXPECT_THROW(connection.ReadToEnd(50), TimeoutError);
  }
  int cancel[2];
  ASSERT_EQ(pipe(cancel), 0);
  ClientConnection connection("127.0.0.1", listener.port(), 5000);
  // With no deadline, only the cancel descriptor can end the read. Writing one byte to the pipe's
  // write end makes cancel[0] readable.
  std::thread canceller([&] { EXPECT_EQ(write(cancel[1], "x", 1), 1); });
  EXPECT_THROW(connection.ReadToEnd(kNoTimeout, cancel[0]), CancelledError);
  canceller.join();
  // Both pipe ends are closed only after the writer thread has joined.
  close(cancel[0]);
  close(cancel[1]);
}

// Destroying the listener closes its socket, so nothing listens on the port and the connect is
// refused.
TEST(ClientConnectionTest, RefusedConnectionIsAnError) {
  uint16_t port = 0;
  {
    SilentListener listener;  // a port that was just free; closed again before the connect
    port = listener.port();
  }
  EXPECT_THROW(ClientConnection("127.0.0.1", port, 5000), std::runtime_error);
}

// Rules are tried top to bottom, and the first match wins. Text after '#' and blank lines are
// skipped. Command names match with their case, and amounts match as exact text. If no rule
// matches, the built-in decline test amount still declines. Anything else is approved with no code
// and no delay.
TEST(DeviceScriptTest, FirstMatchingRuleWinsThenDefaultThenBuiltIn) {
  const DeviceScript script = DeviceScript::Parse(
      "# outcomes for the shop test\n"
      "\n"
      "amount 20.00   decline 51 delay 250   # insufficient funds\n"
      "command AUTHINIT never\n"
      "amount 30.00 drop\n"
      "command REFUND wrong-id\n"
      "command REFUND decline 99\n",  // never reached: the rule above wins
      "script.txt");
  struct Case {
    const char* name;
    const char* command;
    const char* amount;
    Outcome outcome;
    std::string code;
    int delay_ms;
  };
  const Case cases[] = {
      {"amount rule with code and delay", "SALE", "20.00", Outcome::kDecline, "51", 250},
      {"command rule", "AUTHINIT", "", Outcome::kNever, "", 0},
      {"command names keep their case", "authinit", "", Outcome::kApprove, "", 0},
      {"amount compared as text", "SALE", "20.0", Outcome::kApprove, "", 0},
      {"drop", "SALE", "30.00", Outcome::kDrop, "", 0},
      {"first of two rules for a name", "REFUND", "1.00", Outcome::kWrongId, "", 0},
      {"built-in test amount stays", "SALE", kDeclineTestAmount, Outcome::kDecline,
       kDeclineTestCode, 0},
      {"nothing matches: approve", "SALE", "1.00", Outcome::kApprove, "", 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Action action = script.Decide(row.command, row.amount);
    EXPECT_EQ(action.outcome, row.outcome);
    EXPECT_EQ(action.code, row.code);
    EXPECT_EQ(action.delay_ms, row.delay_ms);
  }
  // A default rule catches everything after it, the built-in test amount included.
  const DeviceScript all = DeviceScript::Parse("default approve delay 5\n", "s");
  EXPECT_EQ(all.Decide("SALE", kDeclineTestAmount).outcome, Outcome::kApprove);
  EXPECT_EQ(all.Decide("SALE", kDeclineTestAmount).delay_ms, 5);
  // An empty script still declines the built-in test amount with its built-in code.
  EXPECT_EQ(DeviceScript().Decide("SALE", kDeclineTestAmount).code, kDeclineTestCode);
}

// Each error message starts with "file:line: ". Line numbers start at 1, count blank and comment
// lines, and count CRLF line ends as well. The check compares only the start of the message.
TEST(DeviceScriptTest, SyntaxErrorsNameFileAndLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"unknown outcome", "default approve\n\namount 1 aprove\n",
       "s.txt:3: unknown outcome 'aprove'"},
      {"unknown match", "# c\nsum 1 approve\n", "s.txt:2: unknown match 'sum'"},
      {"match without value", "command\n", "s.txt:1: 'command' needs a value"},
      {"no outcome", "amount 5\n", "s.txt:1: no outcome"},
      {"decline without code", "default decline\n", "s.txt:1: decline needs a code"},
      {"decline with delay but no code", "default decline delay 5\n",
       "s.txt:1: decline needs a code"},
      {"delay without value", "default approve delay\n", "s.txt:1: delay needs milliseconds"},
      {"negative delay", "default approve delay -1\n", "s.txt:1: bad delay '-1'"},
      {"delay not a number", "default never delay 1s\n", "s.txt:1: bad delay '1s'"},
      {"trailing word", "default approve now\n", "s.txt:1: unexpected 'now'"},
      {"CR LF lines count too", "default approve\r\nx y\r\n", "s.txt:2: unknown match 'x'"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    try {
      DeviceScript::Parse(row.text, "s.txt");
      // Reached only if Parse returns instead of throwing ScriptError.
      ADD_FAILURE() << "accepted";
    } catch (const ScriptError& error) {
      // rfind with position 0 finds the text only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(error.what()).rfind(row.error, 0), 0u) << error.what();
    }
  }
}

// The id comes from the cmd root. The command is the first child element's name. The amount is
// that element's own amount attribute: not xamount and not the nested Order's amount. Entities in
// task are decoded.
TEST(SummarizeJobTest, ReadsIdCommandAmountAndTask) {
  const JobSummary sale = SummarizeJob(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<cmd id=\"{2F1D3C4B-8A9E-4B7C-9D1E-0F2A3B4C5D6E}\">\r\n"
      "\t<AUTHTRANSACTION task=\"sale &amp; tip\" xamount=\"9\" amount=\"12.50\">\r\n"
      "\t\t<Order amount=\"1\"/>\r\n\t</AUTHTRANSACTION>\r\n</cmd>");
  EXPECT_EQ(sale.id, "{2F1D3C4B-8A9E-4B7C-9D1E-0F2A3B4C5D6E}");
  EXPECT_EQ(sale.command, "AUTHTRANSACTION");
  EXPECT_EQ(sale.amount, "12.50");
  EXPECT_EQ(sale.task, "sale & tip");

  const JobSummary bare = SummarizeJob("<cmd id=\"x\">\r\n\t<AUTHINIT/>\r\n</cmd>");
  EXPECT_EQ(bare.command, "AUTHINIT");
  EXPECT_EQ(bare.amount, "");
  // The attribute is also found when it is spelled Amount.
  EXPECT_EQ(SummarizeJob("<cmd id=\"x\"><SALE Amount=\"3\"/></cmd>").amount, "3");
  // Text that is not a job gives an empty summary rather than an error.
  EXPECT_EQ(SummarizeJob("no job here").id, "");
}

// ResultDocument wraps an element in <result id="...">, escaping the id. A decline becomes an
// AUTHTRANSACTIONRESULT carrying the escaped code and errorText "Declined", whatever the job's
// command.
TEST(DeviceAnswerTest, ResultsAndLines) {
  const JobSummary job{"{A}", "SALE", "13.13", "sale"};
  EXPECT_EQ(ResultDocument("a\"b", "<X/>"), "<result id=\"a&quot;b\"><X/></result>");
  EXPECT_EQ(ResultElement(Action{Outcome::kDecline, "0<5", 0}, job, "<Mine/>"),
            "<AUTHTRANSACTIONRESULT hardErrorCode=\"0&lt;5\" softErrorCode=\"0\" "
            "errorText=\"Declined\"/>");
  // A default Action passes the caller's element through unchanged. When that element is empty,
  // one with hardErrorCode "0" is generated instead.
  EXPECT_EQ(ResultElement(Action{}, job, "<Mine/>"), "<Mine/>");
  EXPECT_NE(ResultElement(Action{}, job, "").find("hardErrorCode=\"0\""), std::string::npos);
  // WrongId lowercases "{AB-12}" to "{ab-12}". An id with no letters, like "{12}", is still
  // changed some other way.
  EXPECT_EQ(WrongId("{AB-12}"), "{ab-12}");
  EXPECT_NE(WrongId("{12}"), "{12}");
  // JobLine writes the prefix, command, amount, id, outcome name and delay. An empty amount and a
  // zero delay are both shown as "-".
  EXPECT_EQ(JobLine("T", job, Outcome::kWrongId, 200), "T SALE 13.13 {A} wrong-id 200");
  EXPECT_EQ(JobLine("T", JobSummary{"{A}", "X", "", ""}, Outcome::kNever, 0), "T X - {A} never -");
}

// Waits start at 100 and double each call. 3200 doubled would be 6400, which is held at the limit
// of 5000. Reset starts again from 100.
TEST(BackoffTest, DoublesFromFirstToLimitAndResets) {
  Backoff backoff;
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(static_cast<long>(backoff.Next().count()));
  EXPECT_EQ(waits, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next().count(), 100);
}

// The rows show that a match needs the XML declaration, an AUTHTRANSACTIONRESULT root and
// softErrorCode "2". The error text is returned with its entities decoded, so "&#13;&#10;" becomes
// CR LF.
TEST(ServiceErrorReplyTest, TellsTheServiceErrorReplyFromOthers) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  std::string text;
  EXPECT_TRUE(IsServiceErrorReply(
      declaration +
          "<AUTHTRANSACTIONRESULT task=\"sale\" hardErrorCode=\"0\" softErrorCode=\"2\" "
          "errorText=\"Timeout for terminal connection\">\r\n\t<X/>\r\n</AUTHTRANSACTIONRESULT>",
      &text));
  EXPECT_EQ(text, "Timeout for terminal connection");
  EXPECT_TRUE(IsServiceErrorReply(declaration +
                                      "<AUTHTRANSACTIONRESULT task=\"\" hardErrorCode=\"0\" "
                                      "softErrorCode=\"2\" errorText=\"a&amp;b&#13;&#10;c\"/>",
                                  &text));
  EXPECT_EQ(text, "a&b\r\nc");
  // A reply without a declaration, the init reply with softErrorCode "0", another root element and
  // an empty body are all rejected.
  const std::string not_errors[] = {
      // a device's reply: no declaration
      "\r\n<AUTHTRANSACTIONRESULT task=\"sale\" hardErrorCode=\"0\" softErrorCode=\"2\" "
      "errorText=\"x\"/>",
      // the AUTHINIT reply
      declaration +
          "<AUTHTRANSACTIONRESULT task=\"init\" hardErrorCode=\"0\" "
          "softErrorCode=\"0\" errorText=\"\" protocolVersion=\"55\"/>",
      "<AUTHDONE/>",
      "",
  };
  for (const std::string& body : not_errors) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(IsServiceErrorReply(body));
  }
}

// Nearest rank: for 100 samples, p=50 picks the 50th smallest value, which is 50. With one sample,
// every percentile is that sample. An empty list gives 0.
TEST(PercentileTest, NearestRank) {
  using std::chrono::microseconds;
  std::vector<microseconds> none;
  EXPECT_EQ(Percentile(none, 50).count(), 0);
  std::vector<microseconds> samples;
  // The samples are pushed in descending order, so a correct result needs Percentile to order them
  // itself.
  for (int i = 100; i >= 1; --i) samples.emplace_back(i);  // unsorted on purpose
  EXPECT_EQ(Percentile(samples, 50).count(), 50);
  EXPECT_EQ(Percentile(samples, 99).count(), 99);
  EXPECT_EQ(Percentile(samples, 100).count(), 100);
  std::vector<microseconds> one{microseconds(7)};
  EXPECT_EQ(Percentile(one, 99).count(), 7);
}

// Both bounds are inclusive (1 and 10 pass). Values outside them, empty text, junk, a lone minus
// and a leading blank give nullopt.
TEST(ParseWholeNumberTest, BoundsAndJunk) {
  EXPECT_EQ(ParseWholeNumber("5", 1, 10), 5);
  for (const char* bad : {"0", "11", "", "5x", "-", " 5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseWholeNumber(bad, 1, 10), std::nullopt);
  }
}

}  // namespace
}  // namespace quillet::tools
