/*
 * Checks the three reply builders of the bridge against exact bodies. SendInitReply, SendDoneReply
 * and SendErrorReply each fill an http::Response in place, and each test reads back the status,
 * content type and body. The error reply is built from a command document read with xml::Read, so
 * these tests also fix which parts of that command are echoed back. The last test runs
 * ApplyDeviceConfig on the command first, to show that the elements it adds come back in the
 * reply.
 */
#include "bridge/replies.h"

#include <gtest/gtest.h>

#include "bridge/device_config.h"

namespace quillet::bridge {
namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

TEST(RepliesTest, InitReplyCarriesTheExecutablesVersion) {
  http::Response response;
  // A status of 500 set beforehand shows that the reply overwrites the status with 200, rather
  // than only filling in an empty response.
  response.status = 500;
  SendInitReply(response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/xml");
  EXPECT_TRUE(response.charset.empty());
  EXPECT_TRUE(response.body_is_stream);
  EXPECT_EQ(response.body,
            std::string(kDeclaration) +
                "\r\n<AUTHTRANSACTIONRESULT task=\"init\" hardErrorCode=\"0\" softErrorCode=\"0\" "
                "errorText=\"\" protocolVersion=\"55\" dllVersion=\"7.55.4.0\">"
                "\r\n\t<OPTIONS>\r\n\t\t<OPTION Name=\"SeqTransactionID\"/>\r\n\t</OPTIONS>"
                "\r\n</AUTHTRANSACTIONRESULT>");
}

TEST(RepliesTest, DoneReplyIsElevenBytesOfText) {
  http::Response response;
  SendDoneReply(response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/xml");
  // Unlike the init and error replies, this body has no XML declaration and no line breaks: it is
  // 11 bytes holding one empty element.
  EXPECT_EQ(response.body, "<AUTHDONE/>");
  EXPECT_FALSE(response.body_is_stream);
}

// Fills the response with a 404, plain text and a body first, so each call proves that
// SendErrorReply replaces all three. Returns the body so the caller can match it exactly.
std::string ErrorReply(const std::string& command, std::string_view text) {
  http::Response response;
  response.status = 404;
  response.content_type = "text/plain";
  response.body = "something the exchange had started";
  SendErrorReply(response, *xml::Read(command), text);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/xml");
  return response.body;
}

TEST(RepliesTest, ErrorReplies) {
  const std::string head = std::string(kDeclaration) + "\r\n<AUTHTRANSACTIONRESULT task=\"";
  struct Case {
    const char* name;
    std::string command;
    std::string text;
    std::string reply;
  };
  // The expected replies show these rules. hardErrorCode is 0 and softErrorCode is 2 in every
  // case. The task attribute is copied from the command, and Task is read when only that spelling
  // is used. Children other than Order are copied with one tab per level. CR LF in the error text
  // become &#13;&#10;. Order is matched case by case, so order survives.
  const Case cases[] = {
      {"no task, no children", "<SALE/>", "Timeout for terminal connection",
       head + "\" hardErrorCode=\"0\" softErrorCode=\"2\" "
              "errorText=\"Timeout for terminal connection\"/>"},
      {"task copied, Order left out, order kept",
       "<SALE task=\"pay\"><A x=\"1\"/><Order/><order/><B>t</B></SALE>", "e",
       head + "pay\" hardErrorCode=\"0\" softErrorCode=\"2\" errorText=\"e\">\r\n\t<A x=\"1\"/>"
              "\r\n\t<order/>\r\n\t<B>t</B>\r\n</AUTHTRANSACTIONRESULT>"},
      {"empty task", "<SALE task=\"\"/>", "e",
       head + "\" hardErrorCode=\"0\" softErrorCode=\"2\" errorText=\"e\"/>"},
      {"Task read when no name task is used", "<SALE Task=\"T\"/>", "e",
       head + "T\" hardErrorCode=\"0\" softErrorCode=\"2\" errorText=\"e\"/>"},
      {"escapes in the error text", "<SALE/>", "a\r\nb & \"c\"",
       head + "\" hardErrorCode=\"0\" softErrorCode=\"2\" "
              "errorText=\"a&#13;&#10;b &amp; &quot;c&quot;\"/>"},
      {"nested children indented",
       "<SALE><A><B/></A></SALE>", "e",
       head + "\" hardErrorCode=\"0\" softErrorCode=\"2\" errorText=\"e\">\r\n\t<A>\r\n\t\t<B/>"
              "\r\n\t</A>\r\n</AUTHTRANSACTIONRESULT>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorReply(c.command, c.text), c.reply);
  }
}

TEST(RepliesTest, ForwardedInitWithoutConfigurationEchoesTheAddedElements) {
  auto command = xml::Read("<AUTHINIT/>");
  DeviceTimeouts timeouts;
  ApplyDeviceConfig(*command, timeouts);
  http::Response response;
  SendErrorReply(response, *command, "Timeout for terminal connection");
  EXPECT_EQ(response.body,
            std::string(kDeclaration) +
                "\r\n<AUTHTRANSACTIONRESULT task=\"\" hardErrorCode=\"0\" softErrorCode=\"2\" "
                "errorText=\"Timeout for terminal connection\">\r\n\t<xmlConfig>\r\n"
                "\t\t<Parameters/>\r\n\t</xmlConfig>\r\n</AUTHTRANSACTIONRESULT>");
}

}  // namespace
}  // namespace quillet::bridge
