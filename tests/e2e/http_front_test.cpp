// The HTTP front of the running service over real sockets: routing, the request log, the
// status page, refused methods and handler errors.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace quillet::e2e {
namespace {

// Compared byte for byte against the reply, so any change to the page's spacing, tags or the
// spliced-in build version breaks the status tests.
constexpr char kStatusPage[] =
    "<html>  <head>    <meta charset=\"UTF-8\">  </head>  <body>    <h3>Quillet driver</h3>"
    "      <p>version: " QUILLET_VERSION "</p>      <p>jobid: </p>  </body></html>";
// A result with exactly one child and an id, the shape the /putresult handler accepts; the id R1
// is what the log's "have result" line then shows.
constexpr char kValidResult[] = "<result id=\"R1\"><A/></result>";

// Builds a request for target and leaves every other field at RequestSpec's defaults; a test that
// needs another method overwrites it afterwards, as the HEAD test does.
tools::RequestSpec Get(std::string target) {
  tools::RequestSpec request;
  request.target = std::move(target);
  return request;
}

// The content type is set only when a body is present, so passing std::nullopt yields a POST with
// neither body nor Content-Type, which the "no body" error case depends on.
tools::RequestSpec Post(std::string target, std::optional<std::string> body,
                        std::string content_type = "application/xml") {
  tools::RequestSpec request;
  request.method = "POST";
  request.target = std::move(target);
  request.body = std::move(body);
  if (request.body) request.content_type = std::move(content_type);
  return request;
}

// Binds a throwaway socket to ::1 with the zeroed port, so the IPv6 test can skip on hosts without
// IPv6 loopback instead of failing; the socket is closed whether or not the bind worked.
bool Ipv6LoopbackUsable() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool usable = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return usable;
}

class HttpFrontTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server; a zero port from StartListening means it never listened, and
  // ASSERT ends the test before any request is sent.
  void SetUp() override { ASSERT_NE(run_.StartListening(), 0); }
  void TearDown() override { EXPECT_EQ(run_.Stop(), 0); }

  // The log's texts once the line containing `tag` and `what` is there.
  std::vector<std::string> TextsAfter(const std::string& tag, const std::string& what) {
    // The server may still be writing a request's lines after the client has its reply, so the log
    // is read only once the wanted line appears; on failure the whole log is printed.
    EXPECT_TRUE(run_.WaitForLog(tag + " " + what)) << run_.LogContent();
    return Texts(run_.Lines());
  }

  QuilletRun run_;
};

TEST_F(HttpFrontTest, StatusPageIsOneLineOfHtml) {
  // The returned tag is the prefix the log gives this connection and document, so lines can be
  // matched to this request alone.
  const TaggedReply got = RequestWithTag(run_, Get("/"), "/");
  EXPECT_EQ(got.reply.status, 200);
  EXPECT_EQ(got.reply.body, kStatusPage);
  EXPECT_EQ(got.reply.FindHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.reply.FindHeader("Connection"), "close");
  // The page is text, not a stream: its end is logged without a body.
  const std::vector<std::string> texts = TextsAfter(got.tag, "leave");
  // Only the prefix is matched, because what follows "enter" depends on the request body.
  EXPECT_GE(FindText(texts, got.tag + " enter "), 0);
  EXPECT_EQ(texts.back(), got.tag + " leave");
}

TEST_F(HttpFrontTest, HeadOfStatusPageSendsNoBody) {
  const tools::Reply head = run_.Request([] {
    tools::RequestSpec request = Get("/");
    request.method = "HEAD";
    return request;
  }());
  EXPECT_EQ(head.status, 200);
  // head_remainder holds whatever followed the header block; it must be empty, so no body bytes
  // were sent even though Content-Type still names HTML.
  EXPECT_EQ(head.head_remainder, "");
  EXPECT_EQ(head.FindHeader("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(HttpFrontTest, UnknownPathsGet404WithoutBody) {
  // Routes match whole paths: a doubled slash or an extra segment after a known route, as in
  // /getjob/x, is not routed.
  for (const char* target : {"/nothing", "//", "/getjob//", "/getjob/x", "/status/x"}) {
    SCOPED_TRACE(target);
    const TaggedReply got = RequestWithTag(run_, Get(target), target);
    EXPECT_EQ(got.reply.status, 404);
    EXPECT_EQ(got.reply.body, "");
    EXPECT_EQ(got.reply.FindHeader("Connection"), "close");
    const std::vector<std::string> texts = TextsAfter(got.tag, "leave");
    const int not_handled = FindText(texts, got.tag + " not handled");
    EXPECT_GE(not_handled, 0);
    // The leave line is searched for from the "not handled" index onward, so this fails unless
    // leave comes after it.
    EXPECT_GT(FindText(texts, got.tag + " leave", not_handled), not_handled);
  }
}

TEST_F(HttpFrontTest, PollRoutesIgnoreCaseTrailingSlashAndQuery) {
  struct Case {
    const char* target;
    const char* document;  // as the tag shows it
  };
  const Case cases[] = {
      {"/getjob/", "/getjob/"}, {"/GETJOB", "/GETJOB"}, {"/getjob?x=1", "/getjob"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.target);
    // The poll route keeps the connection open, so the request goes over a connection the test
    // holds and closes itself.
    tools::ClientConnection poll(kLoopback, run_.port(), kRequestTimeoutMs);
    const std::string tag = TagOf(poll, kLoopback, row.document);
    poll.SendAll(tools::BuildRequest(Get(row.target), poll.host_header()), kRequestTimeoutMs);
    // Waiting for "enter" before closing makes sure the server has routed the poll, so the "poll
    // given up" line belongs to this request.
    ASSERT_TRUE(run_.WaitForLog(tag + " enter ")) << run_.LogContent();
    poll.Close();  // a poll given up ends on the server
    EXPECT_TRUE(run_.WaitForLog(tag + " poll given up")) << run_.LogContent();
  }
}

TEST_F(HttpFrontTest, OtherRoutesIgnoreCase) {
  // A GET carries no post stream, so reaching each handler shows up as a 500 with that handler's
  // own message instead of a 404, which proves the route matched despite its case.
  const TaggedReply command = RequestWithTag(run_, Get("/terminalxmlcall"), "/terminalxmlcall");
  EXPECT_EQ(command.reply.status, 500);
  EXPECT_EQ(command.reply.body, "no post stream");
  const TaggedReply result = RequestWithTag(run_, Get("/PutResult/"), "/PutResult/");
  EXPECT_EQ(result.reply.status, 500);
  EXPECT_TRUE(result.reply.body.starts_with("post stream not assiggned (")) << result.reply.body;
}

TEST_F(HttpFrontTest, HandlerErrorsGive500AndAreLoggedInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::string message_prefix;  // empty: the XML reader's own message
  };
  // With an empty prefix starts_with accepts any body, so the "not xml" case only requires a
  // non-empty message.
  const Case cases[] = {
      {"not xml", "not xml", ""},
      {"empty body", "", "Error: no root element"},
      {"no body", std::nullopt, "post stream not assiggned ("},
      {"wrong root", "<Result id=\"1\"><A/></Result>", "root tag must be result ("},
      {"two children", "<result id=\"1\"><A/><B/></result>", "only one child allowed in result ("},
      {"no id", "<result><A/></result>", "Attribute \"result/@id\" is not found"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const TaggedReply got = RequestWithTag(run_, Post("/putresult", row.body), "/putresult");
    EXPECT_EQ(got.reply.status, 500);
    ASSERT_FALSE(got.reply.body.empty());
    EXPECT_TRUE(got.reply.body.starts_with(row.message_prefix)) << got.reply.body;
    EXPECT_EQ(got.reply.FindHeader("Content-Type"), "text/html; charset=ISO-8859-1");

    // Waiting for the except line, the last of the three, means the exception and leave lines are
    // already written before the single snapshot below is taken.
    TextsAfter(got.tag, "except: ");
    const std::vector<LogLine> lines = run_.Lines();
    const std::vector<std::string> texts = Texts(lines);
    // Each search starts at the previous hit, so the lines must appear as exception, leave,
    // except, and each must carry the reply body verbatim.
    const int exception = FindText(texts, got.tag + " exception: " + got.reply.body);
    const int leave = FindText(texts, got.tag + " leave", exception);
    const int except = FindText(texts, got.tag + " except: " + got.reply.body, leave);
    EXPECT_GE(exception, 0);
    EXPECT_GT(leave, exception);
    ASSERT_GT(except, leave);
    // Only the except line is checked for the ERR mark.
    EXPECT_EQ(lines[except].mark, "ERR");
    // No failing request may record a result.
    EXPECT_EQ(run_.CountLines(" have result "), 0);
  }
}

TEST_F(HttpFrontTest, RequestBodyIsLoggedAfterTwoBlanksAndAbsentBodyAfterOne) {
  // The empty request is sent first but its except line is awaited last; the order of the waits
  // does not matter because each one targets its own tag.
  const TaggedReply empty = RequestWithTag(run_, Post("/putresult", ""), "/putresult");
  const TaggedReply full = RequestWithTag(run_, Post("/putresult", kValidResult), "/putresult");
  EXPECT_EQ(full.reply.status, 200);
  EXPECT_EQ(full.reply.body, "");
  TextsAfter(full.tag, "leave");
  TextsAfter(empty.tag, "except: ");
  const std::string log = run_.LogContent();
  // An empty body logs "enter" with one trailing blank and nothing after it, while a present body
  // follows two blanks.
  EXPECT_NE(log.find(empty.tag + " enter \r\n"), std::string::npos);
  EXPECT_NE(log.find(full.tag + " enter  " + kValidResult + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(full.tag + " have result R1\r\n"), std::string::npos);
}

TEST_F(HttpFrontTest, FormEncodedBodyReachesTheHandlerWhole) {
  // The body mixes &, = and + inside XML; the log must show it exactly as sent, and the id must
  // come through with &amp; read as &.
  const std::string body = "<result id=\"a=1&amp;b=2\"><P q=\"x=y&amp;z\">1+2</P></result>";
  const TaggedReply got = RequestWithTag(
      run_, Post("/putresult", body, "application/x-www-form-urlencoded"), "/putresult");
  EXPECT_EQ(got.reply.status, 200) << got.reply.body;
  TextsAfter(got.tag, "leave");
  const std::string log = run_.LogContent();
  EXPECT_NE(log.find(got.tag + " enter  " + body + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(got.tag + " have result a=1&b=2\r\n"), std::string::npos);
}

TEST_F(HttpFrontTest, OtherMethodsGet405AndReachNoHandler) {
  // Each refused request carries a valid result, so any handler that ran would log "have result".
  for (const char* method : {"PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    tools::RequestSpec request = Post("/putresult", kValidResult);
    request.method = method;
    const TaggedReply got = RequestWithTag(run_, request, "/putresult");
    EXPECT_EQ(got.reply.status, 405);
    EXPECT_EQ(got.reply.FindHeader("Allow"), "GET, HEAD, POST");
    EXPECT_EQ(got.reply.FindHeader("Connection"), "close");
  }
  // A later request's log lines come after anything the refused ones logged.
  const TaggedReply later = RequestWithTag(run_, Get("/nothing"), "/nothing");
  TextsAfter(later.tag, "leave");
  EXPECT_EQ(run_.CountLines(" have result "), 0);
  // The pattern ends with the tag's closing bracket, so it catches an enter line from any
  // /putresult request.
  EXPECT_EQ(run_.CountLines("/putresult] enter"), 0);
}

TEST_F(HttpFrontTest, ServesIpv6Loopback) {
  if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // The extra argument sends the request over kLoopback6 instead of the default IPv4 loopback.
  const TaggedReply got = RequestWithTag(run_, Get("/"), "/", kLoopback6);
  EXPECT_EQ(got.reply.status, 200);
  EXPECT_EQ(got.reply.body, kStatusPage);
  EXPECT_TRUE(run_.WaitForLog(got.tag + " leave")) << run_.LogContent();
}

}  // namespace
}  // namespace quillet::e2e
