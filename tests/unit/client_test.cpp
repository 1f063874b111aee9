#include "tools/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quillet::tools {
namespace {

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
    EXPECT_EQ(reply.raw, row.raw);
    EXPECT_EQ(reply.version, "HTTP/1.1");
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.reason, row.reason);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.head_remainder, row.head_remainder);
  }
}

TEST(ParseReplyTest, FindsHeadersIgnoringCaseAndTrimsValues) {
  const Reply reply = ParseReply(
      "HTTP/1.1 405 Method Not Allowed\r\nallow:  GET, HEAD, POST \r\nConnection: close\r\n"
      "Allow: second\r\n\r\n");
  EXPECT_EQ(reply.FindHeader("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(reply.FindHeader("CONNECTION"), "close");
  EXPECT_EQ(reply.FindHeader("Content-Type"), std::nullopt);
  ASSERT_EQ(reply.headers.size(), 3u);
  EXPECT_EQ(reply.headers[2].value, "second");
}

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

TEST(ParsePortArgumentTest, AcceptsOnlyWholePortNumbers) {
  EXPECT_EQ(ParsePortArgument("0"), 0);
  EXPECT_EQ(ParsePortArgument("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", "12a", " 1", "+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParsePortArgument(bad), std::nullopt);
  }
}

// A listener on 127.0.0.1 that accepts one connection, reads what comes and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ClientConnectionTest, ReadEndsAtDeadlineOrCancel) {
  SilentListener listener;
  {
    ClientConnection connection("127.0.0.1", listener.port(), 5000);
    EXPECT_THROW(connection.ReadToEnd(50), TimeoutError);
  }
  int cancel[2];
  ASSERT_EQ(pipe(cancel), 0);
  ClientConnection connection("127.0.0.1", listener.port(), 5000);
  std::thread canceller([&] { EXPECT_EQ(write(cancel[1], "x", 1), 1); });
  EXPECT_THROW(connection.ReadToEnd(kNoTimeout, cancel[0]), CancelledError);
  canceller.join();
  close(cancel[0]);
  close(cancel[1]);
}

TEST(ClientConnectionTest, RefusedConnectionIsAnError) {
  uint16_t port = 0;
  {
    SilentListener listener;  // a port that was just free; closed again before the connect
    port = listener.port();
  }
  EXPECT_THROW(ClientConnection("127.0.0.1", port, 5000), std::runtime_error);
}

}  // namespace
}  // namespace quillet::tools
