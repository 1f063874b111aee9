/*
 * Tests reading numbers from device configuration text and applying the timeouts in an AUTHINIT
 * command's Parameters element to DeviceTimeouts. ReadConfigNumber is checked against a table of
 * decimal and hex forms. ApplyDeviceConfig is checked for how values are scaled and limited, which
 * settings it ignores, and how it adds missing containers to the command.
 */
#include "bridge/device_config.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillet::bridge {
namespace {

// Only leading spaces are allowed, not tabs or line breaks, and nothing may follow the digits. A
// sign may precede hex, as in "-$14" giving -20. Hex may be prefixed by $, 0x, 0X, x or X. Sixteen
// hex digits are read as a 64-bit pattern, so "$FFFFFFFFFFFFFFFF" is -1. A seventeenth significant
// digit is rejected.
TEST(ReadConfigNumberTest, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"20", 20},
      {" 20", 20},
      {"   -5", -5},
      {"+7", 7},
      {"$14", 20},
      {"0x14", 20},
      {"0X14", 20},
      {"x14", 20},
      {"X1f", 31},
      {"-$14", -20},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"$0000000000000000001", 1},  // leading zeros are not significant
      {"9223372036854775808", std::nullopt},
      {"$10000000000000000", std::nullopt},  // 17 significant digits
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"20 ", std::nullopt},
      {"\t20", std::nullopt},
      {"20.5", std::nullopt},
      {"twenty", std::nullopt},
      {"\n20\n", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ReadConfigNumber(c.text), c.value);
  }
}

// Places the settings inside AUTHINIT/xmlConfig/Parameters, where ApplyDeviceConfig reads them.
std::shared_ptr<xml::Document> Parameters(const std::string& settings) {
  return xml::Read("<AUTHINIT><xmlConfig ProtocolVersion=\"1\"><Parameters>" + settings +
                   "</Parameters></xmlConfig></AUTHINIT>");
}

// Values are seconds, stored as milliseconds, and capped at 30000 s, so the result is at most
// 30000000. A zero or negative ConnTimeout or AuthTimeout becomes -1, while InitTimeout becomes 0.
// An unreadable value leaves the previous one in place. Among several readable elements, the last
// one wins. Element names match with their case.
TEST(ApplyDeviceConfigTest, SettingsTable) {
  struct Case {
    const char* name;
    std::string settings;
    int32_t conn, auth, init;  // after applying to the start values 20000 / 0 / 30000
  };
  const Case cases[] = {
      {"nothing", "", 20000, 0, 30000},
      {"45 seconds", "<ConnTimeout>45</ConnTimeout>", 45000, 0, 30000},
      {"capped at 30000 seconds", "<ConnTimeout>40000</ConnTimeout>", 30000000, 0, 30000},
      {"zero conn means no limit", "<ConnTimeout>0</ConnTimeout>", -1, 0, 30000},
      {"negative conn means no limit", "<ConnTimeout>-5</ConnTimeout>", -1, 0, 30000},
      {"auth zero means no limit", "<AuthTimeout>0</AuthTimeout>", 20000, -1, 30000},
      {"auth 60", "<AuthTimeout>60</AuthTimeout>", 20000, 60000, 30000},
      {"init zero answers locally", "<InitTimeout>0</InitTimeout>", 20000, 0, 0},
      {"init negative answers locally", "<InitTimeout>-1</InitTimeout>", 20000, 0, 0},
      {"leading space", "<ConnTimeout> 20</ConnTimeout>", 20000, 0, 30000},
      {"hex forms", "<ConnTimeout>$14</ConnTimeout><AuthTimeout>0x14</AuthTimeout>", 20000,
       20000, 30000},
      {"trailing space is no number", "<ConnTimeout>21 </ConnTimeout>", 20000, 0, 30000},
      {"fraction is no number", "<ConnTimeout>20.5</ConnTimeout>", 20000, 0, 30000},
      {"word is no number", "<ConnTimeout>twenty</ConnTimeout>", 20000, 0, 30000},
      {"empty element", "<ConnTimeout/>", 20000, 0, 30000},
      {"digits between line breaks", "<ConnTimeout>\n21\n</ConnTimeout>", 20000, 0, 30000},
      {"later element wins", "<ConnTimeout>5</ConnTimeout><ConnTimeout>6</ConnTimeout>", 6000, 0,
       30000},
      {"later non-number ignored", "<ConnTimeout>5</ConnTimeout><ConnTimeout>x</ConnTimeout>",
       5000, 0, 30000},
      {"names compare with case", "<conntimeout>5</conntimeout>", 20000, 0, 30000},
      {"huge number capped", "<InitTimeout>9223372036854775807</InitTimeout>", 20000, 0,
       30000000},
      {"text and CDATA joined", "<ConnTimeout><![CDATA[1]]>2</ConnTimeout>", 20000, 0, 30000},
      {"CDATA pieces joined without space", "<ConnTimeout><![CDATA[1]]><![CDATA[2]]></ConnTimeout>",
       12000, 0, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTimeouts timeouts;
    auto command = Parameters(c.settings);
    ApplyDeviceConfig(*command, timeouts);
    // The timeouts are atomics, read here with load().
    EXPECT_EQ(timeouts.ConnTimeoutMs.load(), c.conn);
    EXPECT_EQ(timeouts.AuthTimeoutMs.load(), c.auth);
    EXPECT_EQ(timeouts.InitTimeoutMs.load(), c.init);
  }
}

// Serialises a document. The expected texts show no declaration, a leading CRLF and tab
// indentation.
std::string Written(const xml::Document& document) {
  std::string out;
  xml::Write(document, out);
  return out;
}

// Missing xmlConfig and Parameters elements are appended after the root's existing children.
// Settings placed directly under the root or given as attributes are not read, so ConnTimeout
// keeps its start value of 20000.
TEST(ApplyDeviceConfigTest, AddsMissingElementsAndIgnoresMisplacedSettings) {
  struct Case {
    const char* name;
    std::string command;
    std::string written;
  };
  const Case cases[] = {
      {"no configuration", "<AUTHINIT task=\"x\"/>",
       "\r\n<AUTHINIT task=\"x\">\r\n\t<xmlConfig>\r\n\t\t<Parameters/>\r\n\t</xmlConfig>\r\n"
       "</AUTHINIT>"},
      {"settings directly under the root", "<AUTHINIT><ConnTimeout>5</ConnTimeout></AUTHINIT>",
       "\r\n<AUTHINIT>\r\n\t<ConnTimeout>5</ConnTimeout>\r\n\t<xmlConfig>\r\n\t\t<Parameters/>"
       "\r\n\t</xmlConfig>\r\n</AUTHINIT>"},
      {"settings as attributes", "<AUTHINIT><xmlConfig><Parameters ConnTimeout=\"5\"/>"
       "</xmlConfig></AUTHINIT>",
       "\r\n<AUTHINIT>\r\n\t<xmlConfig>\r\n\t\t<Parameters ConnTimeout=\"5\"/>\r\n\t</xmlConfig>"
       "\r\n</AUTHINIT>"},
      {"only Parameters missing", "<AUTHINIT><xmlConfig ProtocolVersion=\"1\"/></AUTHINIT>",
       "\r\n<AUTHINIT>\r\n\t<xmlConfig ProtocolVersion=\"1\">\r\n\t\t<Parameters/>\r\n"
       "\t</xmlConfig>\r\n</AUTHINIT>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTimeouts timeouts;
    auto command = xml::Read(c.command);
    ApplyDeviceConfig(*command, timeouts);
    EXPECT_EQ(Written(*command), c.written);
    EXPECT_EQ(timeouts.ConnTimeoutMs.load(), 20000);
  }
}

// Containers spelled XmlConfig and parameters are found, so the setting is read (7 s becomes 7000)
// and no second xmlConfig is appended.
TEST(ApplyDeviceConfigTest, FirstLetterCaseOfTheContainersFollowsTheDocument) {
  DeviceTimeouts timeouts;
  auto command = xml::Read(
      "<AUTHINIT><XmlConfig><parameters><ConnTimeout>7</ConnTimeout></parameters></XmlConfig>"
      "</AUTHINIT>");
  ApplyDeviceConfig(*command, timeouts);
  EXPECT_EQ(timeouts.ConnTimeoutMs.load(), 7000);
  EXPECT_EQ(command->root()->child_count(), 1u) << "no second xmlConfig was added";
}

}  // namespace
}  // namespace quillet::bridge
