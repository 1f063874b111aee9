/*
 * Tests for tJob and tResult. tJob gets a fresh braced GUID as its id, loads a command document
 * and writes it inside a <cmd id="..."> envelope as utf-8 text with CRLF lines and tab
 * indentation. tResult loads a posted <result id="..."> document, exposes the id, and writes its
 * single child element as the reply. FailureOf turns a thrown exception into its message, so
 * failure rows compare text.
 */
#include "bridge/documents.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/check.h"

namespace quillet::bridge {
namespace {

std::string JobDocument(const tJob& job) {
  std::string out;
  job.SaveToStream(out);
  return out;
}

std::string Reply(const tResult& result) {
  std::string out;
  result.SaveToStream(out);
  return out;
}

// The message of whatever `load` throws, or "" when it succeeds.
template <typename F>
std::string FailureOf(F&& load) {
  try {
    load();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The id must be a braced, upper-case GUID whose third group starts with 4. Over 1000 jobs, every
// id must be distinct.
TEST(JobTest, IdsAreUniqueBracedUpperCaseGuids) {
  const std::regex pattern("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    tJob job;
    ASSERT_TRUE(std::regex_match(job.GetId(), pattern)) << job.GetId();
    ids.insert(job.GetId());
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// The input declares windows-1251, uses LF and indents with spaces. The output declares utf-8,
// drops the whitespace-only text, and re-indents with tabs and CRLF.
TEST(JobTest, WritesTheInitCommandAsTenCrLfLines) {
  tJob job;
  job.LoadFromStream(std::string(
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<AUTHINIT>\n  <xmlConfig "
      "ProtocolVersion=\"1\">  <Parameters>\n<InitTimeout>30</InitTimeout></Parameters>"
      "</xmlConfig>\n</AUTHINIT>\n"));
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<cmd id=\"" + job.GetId() + "\">\r\n"
      "\t<AUTHINIT>\r\n"
      "\t\t<xmlConfig ProtocolVersion=\"1\">\r\n"
      "\t\t\t<Parameters>\r\n"
      "\t\t\t\t<InitTimeout>30</InitTimeout>\r\n"
      "\t\t\t</Parameters>\r\n"
      "\t\t</xmlConfig>\r\n"
      "\t</AUTHINIT>\r\n"
      "</cmd>";
  EXPECT_EQ(JobDocument(job), expected);
  // Writing twice must give the same text, so writing must not change the job.
  EXPECT_EQ(JobDocument(job), expected) << "a second serialisation differs";
}

// Bytes above 127 pass through unchanged even though the declared encoding changes. "&lt;" stays
// escaped, "&apos;" becomes an apostrophe, CR and LF in text become "&#13;&#10;", and a tab in an
// attribute becomes "&#9;".
TEST(JobTest, CarriesTheCommandsBytes) {
  struct Case {
    const char* name;
    std::string command;
    std::string carried;  // what follows "<cmd id=...>"
  };
  const Case cases[] = {
      {"empty root", "<PING/>", "\r\n\t<PING/>\r\n</cmd>"},
      {"bytes above 127 under another declared encoding",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><A n=\"\xCF\xF0\xE8\"/>",
       "\r\n\t<A n=\"\xCF\xF0\xE8\"/>\r\n</cmd>"},
      {"escaped less-than stays escaped", "<A>a&lt;b</A>", "\r\n\t<A>a&lt;b</A>\r\n</cmd>"},
      {"apos becomes an apostrophe", "<A>it&apos;s</A>", "\r\n\t<A>it's</A>\r\n</cmd>"},
      {"line break in text", "<A>x\r\ny</A>", "\r\n\t<A>x&#13;&#10;y</A>\r\n</cmd>"},
      {"tab in attribute", "<A v=\"a\tb\"/>", "\r\n\t<A v=\"a&#9;b\"/>\r\n</cmd>"},
      {"white space between tags leaves no trace", "<A>\r\n  <B/>\r\n</A>",
       "\r\n\t<A>\r\n\t\t<B/>\r\n\t</A>\r\n</cmd>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tJob job;
    job.LoadFromStream(c.command);
    const std::string prefix = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<cmd id=\"" +
                               job.GetId() + "\">";
    EXPECT_EQ(JobDocument(job), prefix + c.carried);
  }
}

// A missing body throws kNoPostStream. An empty body or text with no element throws
// xml::kNoRootElement.
TEST(JobTest, LoadFailures) {
  EXPECT_EQ(FailureOf([] { tJob().LoadFromStream(std::nullopt); }), kNoPostStream);
  EXPECT_EQ(FailureOf([] { tJob().LoadFromStream(std::string()); }), xml::kNoRootElement);
  EXPECT_EQ(FailureOf([] { tJob().LoadFromStream(std::string("just text")); }),
            xml::kNoRootElement);
}

// The reply is the child element alone, with a leading CRLF and no declaration. The id also comes
// from Id when no element uses the name id, and entities in the id are decoded.
TEST(ResultTest, AcceptedResultsAndTheirReplies) {
  struct Case {
    const char* name;
    std::string posted;
    std::string id;
    std::string reply;
  };
  const Case cases[] = {
      {"example reply",
       "<result id=\"{X}\"><AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" "
       "errorText=\"\"/></result>",
       "{X}",
       "\r\n<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>"},
      {"white space around the child, declaration dropped",
       "<?xml version=\"1.0\"?>\r\n<result id=\"7\">\r\n\t <R a=\"1\"><S>t</S></R>\r\n</result>",
       "7", "\r\n<R a=\"1\">\r\n\t<S>t</S>\r\n</R>"},
      {"Id in place of id when no name id is used", "<result Id=\"9\"><R/></result>", "9",
       "\r\n<R/>"},
      {"entity in the id is decoded", "<result id=\"a&amp;b\"><R/></result>", "a&b", "\r\n<R/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tResult result;
    result.LoadFromStream(c.posted);
    EXPECT_EQ(result.GetId(), c.id);
    EXPECT_EQ(Reply(result), c.reply);
  }
}

TEST(ResultTest, RejectedResults) {
  struct Case {
    const char* name;
    std::optional<std::string> posted;
    std::string message_start;  // checks end with " (<file>, line <n>)"
    bool is_check;
  };
  const Case cases[] = {
      {"no body", std::nullopt, kResultNoPostStream, true},
      {"empty body", std::string(), xml::kNoRootElement, false},
      {"root named Result", std::string("<Result id=\"1\"><R/></Result>"), kRootMustBeResult, true},
      {"no id at all", std::string("<result><R/></result>"),
       "Attribute \"result/@id\" is not found", false},
      {"Id while the child uses id", std::string("<result Id=\"1\"><R id=\"2\"/></result>"),
       "Attribute \"result/@id\" is not found", false},
      {"empty id", std::string("<result id=\"\"><R/></result>"), kIdMustBeNotEmpty, true},
      {"no child", std::string("<result id=\"1\"></result>"), kOnlyOneChild, true},
      {"comment next to the element", std::string("<result id=\"1\"><!--c--><R/></result>"),
       kOnlyOneChild, true},
      {"two elements", std::string("<result id=\"1\"><R/><S/></result>"), kOnlyOneChild, true},
      {"only text", std::string("<result id=\"1\">text</result>"), xml::kNoRootElement, false},
      {"only a comment", std::string("<result id=\"1\"><!--c--></result>"), xml::kNoRootElement,
       false},
      {"only CDATA", std::string("<result id=\"1\"><![CDATA[x]]></result>"), xml::kNoRootElement,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = FailureOf([&] { tResult().LoadFromStream(c.posted); });
    if (c.is_check) {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind(c.message_start + " (", 0), 0u) << message;
      EXPECT_NE(message.find("documents.cpp, line "), std::string::npos) << message;
      EXPECT_EQ(message.back(), ')');
    } else {
      EXPECT_EQ(message, c.message_start);
    }
  }
}

}  // namespace
}  // namespace quillet::bridge
