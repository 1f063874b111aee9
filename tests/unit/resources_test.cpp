/*
 * Fixes the device configuration schema returned by DeviceConfigSchema byte for byte. The first
 * test checks its size, its character set and its CR LF line layout. The second parses the schema
 * with pugixml and walks down to the three timeout elements, checking each one's name, type,
 * default and both documentation texts.
 */
#include "common/resources.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {
namespace {

// Splits on CR LF only. Text after the last CR LF fails the test, so the input must end with CR
// LF, and the empty piece after it is never pushed. For "a\r\nb\r\n" the result is {"a", "b"}, and
// start ends at 6, the size.
std::vector<std::string_view> SplitCrLfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

TEST(DeviceConfigSchemaTest, HasTheExactLayout) {
  const std::string_view schema = DeviceConfigSchema();
  EXPECT_EQ(schema.size(), 1698u);
  // The size check above is only an EXPECT, so the three-byte prefix read below needs this hard
  // guard against a shorter schema.
  ASSERT_GE(schema.size(), 3u);
  EXPECT_NE(schema.substr(0, 3), "\xEF\xBB\xBF");
  for (char c : schema) {
    // Only printable ASCII plus CR and LF pass. Bytes from 0x80 up fail either way: they are
    // negative on a signed char and not below 0x7F otherwise. The failing byte value is printed.
    ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
  }

  const std::vector<std::string_view> lines = SplitCrLfLines(schema);
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="utf-8"?>)");
  EXPECT_EQ(lines[1], R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">)");
  EXPECT_EQ(lines[30], R"(      <xs:attribute name="ProtocolVersion" type="xs:integer"/>)");
  EXPECT_EQ(lines[33], "</xs:schema>");
  for (std::string_view line : lines) {
    EXPECT_EQ(line.find('\r'), std::string_view::npos);
    EXPECT_EQ(line.find('\n'), std::string_view::npos);
    EXPECT_EQ(line.find('\t'), std::string_view::npos);
  }
}

TEST(DeviceConfigSchemaTest, DeclaresTheThreeTimeouts) {
  const std::string_view schema = DeviceConfigSchema();
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(schema.data(), schema.size());
  ASSERT_TRUE(parsed) << parsed.description();

  const pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "xs:schema");
  const pugi::xml_node config = root.child("xs:element");
  EXPECT_STREQ(config.attribute("name").value(), "xmlConfig");
  const pugi::xml_node config_type = config.child("xs:complexType");
  EXPECT_STREQ(config_type.child("xs:attribute").attribute("name").value(), "ProtocolVersion");
  const pugi::xml_node parameters = config_type.child("xs:all").child("xs:element");
  EXPECT_STREQ(parameters.attribute("name").value(), "Parameters");

  struct Setting {
    const char* name;
    const char* default_value;
    const char* caption;
    const char* description;
  };
  const Setting expected[] = {
      {"ConnTimeout", "20", "Connection timeout", "Connection timeout, sec"},
      {"AuthTimeout", "0", "Authorization timeout",
       "Authorization timeout, sec. Zero for infinity"},
      {"InitTimeout", "30", "Initialization timeout", "Initialization timeout, sec."},
  };
  // The three settings must appear in this order as consecutive xs:element siblings. After the
  // last one, next_sibling gives a null node, which the check after the loop requires.
  pugi::xml_node element = parameters.child("xs:complexType").child("xs:all").child("xs:element");
  for (const Setting& setting : expected) {
    SCOPED_TRACE(setting.name);
    ASSERT_TRUE(element);
    EXPECT_STREQ(element.attribute("name").value(), setting.name);
    EXPECT_STREQ(element.attribute("type").value(), "xs:integer");
    EXPECT_STREQ(element.attribute("default").value(), setting.default_value);
    const pugi::xml_node caption = element.child("xs:annotation").child("xs:documentation");
    EXPECT_STREQ(caption.attribute("xml:lang").value(), "en");
    EXPECT_STREQ(caption.attribute("source").value(), "captiontext");
    EXPECT_STREQ(caption.text().get(), setting.caption);
    const pugi::xml_node description = caption.next_sibling("xs:documentation");
    EXPECT_STREQ(description.attribute("source").value(), "description");
    EXPECT_STREQ(description.text().get(), setting.description);
    element = element.next_sibling("xs:element");
  }
  EXPECT_FALSE(element);
}

}  // namespace
}  // namespace quillet
