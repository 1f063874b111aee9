/*
 * Tests the XML layer end to end. Read turns bytes into a Document of Nodes, and Write, WriteNode
 * and AppendEscaped turn it back into text with CR LF line breaks and tab indentation. The
 * document's name table drives ResolveName, RequiredAttribute and AttributeOr. Reading is checked
 * for decoding, for rejection with an XmlError whose text starts with "Error: " and mostly carries
 * a byte offset, for the depth limit and for 16-byte scanning edges. Writing is checked for
 * layout, escapes and growth, and AppendCopy for deep, independent copies that outlive their
 * source and work on several threads at once.
 */
#include "xml/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::xml {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string WriteToString(const Document& document) {
  std::string out;
  Write(document, out);
  return out;
}

// Throws the XmlError of the reader on bad input, so it is only used where the input must read.
std::string Roundtrip(std::string_view bytes) { return WriteToString(*Read(bytes)); }

// Runs `action` and returns the XmlError's message; fails the test when nothing is thrown.
std::string XmlErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const XmlError& error) {
    // Exceptions of any other type are not caught here and propagate out of the helper.
    return error.what();
  }
  ADD_FAILURE() << "no XmlError";
  return {};
}

std::string ReadError(std::string_view bytes) {
  // The document from a read that succeeds is discarded; XmlErrorOf then records the missing
  // failure.
  return XmlErrorOf([&] { Read(bytes); });
}

std::string Nested(int depth) {
  std::string text;
  // Nested(2) is "<a><a></a></a>". Depth counts the root, so Nested(kMaxDepth) is the deepest
  // document the reader accepts.
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(XmlReadTest, DecodesTextBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;  // value of the root's only child
  };
  // A character reference yields one byte, the low byte of its number. &#321; is 0x141 and gives
  // 0x41 ('A'), &#256; gives a NUL byte, and &#233; gives the single byte 0xE9 rather than a
  // multi-byte sequence.
  const Case cases[] = {
      {"five entities", "<a>&amp;&lt;&gt;&quot;&apos;</a>", "&<>\"'"},
      {"entity between letters", "<a>a&lt;b</a>", "a<b"},
      {"decimal and hex references", "<a>&#65;&#x41;&#x4a;&#x4A;</a>", "AAJJ"},
      {"reference above 127 is one byte", "<a>&#233;</a>", "\xE9"},
      {"reference above 255 keeps its low byte", "<a>&#321;x&#256;</a>", std::string("Ax\0", 3)},
      {"huge reference keeps its low byte", "<a>&#x1234567890ABCDEF41;</a>", "A"},
      {"NUL reference does not cut the text", "<a>x&#0;y</a>", std::string("x\0y", 3)},
      {"bytes from 128 up pass unchanged", "<a>\xC3\xA9\xFF\x80</a>", "\xC3\xA9\xFF\x80"},
      {"leading and trailing white space and CR kept", "<a> x\r\n y \r</a>", " x\r\n y \r"},
      {"apostrophe and quote as they are", "<a>it's \"q\"</a>", "it's \"q\""},
      {"CDATA is not decoded", "<a><![CDATA[&amp;<b>]]></a>", "&amp;<b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = Read(c.input);
    // Every input yields a single text or CDATA child, so its value can be compared directly.
    ASSERT_EQ(document->root()->child_count(), 1u);
    EXPECT_EQ(document->root()->child(0).value(), c.text);
  }
}

TEST(XmlReadTest, DecodesAttributeValues) {
  struct Case {
    const char* name;
    std::string input;
    std::string value;  // value of attribute "x"
  };
  // Attribute values keep tabs, CR and LF as written; only entities and references are decoded.
  const Case cases[] = {
      {"double quotes", "<a x=\"1&amp;2\"/>", "1&2"},
      {"apostrophes holding a double quote", "<a x='say \"hi\"'/>", "say \"hi\""},
      {"apos entity", "<a x=\"it&apos;s\"/>", "it's"},
      {"white space kept as it stands", "<a x=' a\tb\r\nc '/>", " a\tb\r\nc "},
      {"tab reference", "<a x='&#9;'/>", "\t"},
      {"NUL reference inside", "<a x='p&#0;q'/>", std::string("p\0q", 3)},
      {"empty value", "<a x=''/>", ""},
      {"bytes from 128 up", "<a x='\xE9\xFF'/>", "\xE9\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = Read(c.input);
    const Attribute* x = document->root()->FindAttribute("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->value, c.value);
  }
}

TEST(XmlReadTest, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string message_part;
  };
  // Offsets count bytes of the input from 0 and point at the ampersand: after "<a>" it stands at
  // 3, and after "<a x='" at 6.
  const Case cases[] = {
      {"unknown entity in text", "<a>&nbsp;</a>", "unknown entity \"&nbsp;\" at offset 3"},
      {"unknown entity in attribute", "<a x='&foo;'/>", "unknown entity \"&foo;\" at offset 6"},
      {"bare ampersand in text", "<a>fish & chips</a>", "unescaped \"&\""},
      {"bare ampersand in attribute", "<a x='&'/>", "unescaped \"&\""},
      {"ampersand at the end", "<a>x&</a>", "unescaped \"&\""},
      {"reference without digits", "<a>&#;</a>", "malformed character reference"},
      {"hex reference without digits", "<a>&#x;</a>", "malformed character reference"},
      {"reference without semicolon", "<a>&#65 </a>", "malformed character reference"},
      {"upper-case X", "<a>&#X41;</a>", "malformed character reference"},
      {"no expansion of DOCTYPE entities", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       "unknown entity \"&e;\""},
      {"unclosed root", "<a><b></b>", "Error: "},
      {"mismatched end tag", "<a></b>", "Error: "},
      {"unquoted attribute", "<a x=1/>", "Error: "},
      {"raw NUL inside text", std::string("<a>x\0y</a>", 10), "NUL byte"},
      {"raw NUL inside attribute", std::string("<a x='p\0q'/>", 12), "NUL byte"},
      {"raw NUL before the root", std::string("\0<a/>", 5), "NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every message starts with "Error: ". Failures of structure are checked by that prefix alone.
    EXPECT_THAT(ReadError(c.input), AllOf(StartsWith("Error: "), HasSubstr(c.message_part)));
  }
}

TEST(XmlReadTest, NoRootElement) {
  const char* cases[] = {"",
                         "   \r\n",
                         "just text",
                         "<!-- only a comment -->",
                         "<?xml version=\"1.0\"?>",
                         "<?pi x?><!DOCTYPE a>"};
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    // The message is compared whole: the message for a missing root carries no offset.
    EXPECT_EQ(ReadError(input), kNoRootElement);
  }
}

TEST(XmlReadTest, RepeatedAttributeKeepsFirstPlaceAndLastValue) {
  // A repeated name keeps the slot of its first use and takes the later value: x stays first with
  // 3, y second with 5, and z third.
  auto document = Read("<a x='1' y='2' x='3' z='4' y='5'/>");
  const auto& attributes = document->root()->attributes();
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0].name, "x");
  EXPECT_EQ(attributes[0].value, "3");
  EXPECT_EQ(attributes[1].name, "y");
  EXPECT_EQ(attributes[1].value, "5");
  EXPECT_EQ(attributes[2].name, "z");

  // The same rule on an element with many attributes.
  std::string many = "<a";
  for (int i = 0; i < 40; ++i) many += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
  // Two repeats sit at the far ends of a list of forty attributes: n0 takes 'last', n39 takes
  // 'end', and the count stays at 40.
  many += " n0='last' n39='end'/>";
  auto wide = Read(many);
  const auto& wide_attributes = wide->root()->attributes();
  ASSERT_EQ(wide_attributes.size(), 40u);
  EXPECT_EQ(wide_attributes[0].name, "n0");
  EXPECT_EQ(wide_attributes[0].value, "last");
  EXPECT_EQ(wide_attributes[39].value, "end");
  EXPECT_EQ(wide_attributes[1].value, "1");

  // Names that share their first and last byte and their length are still different names.
  auto alike = Read("<a axb='1' ayb='2' azb='3' axb='4'/>");
  const auto& alike_attributes = alike->root()->attributes();
  ASSERT_EQ(alike_attributes.size(), 3u);
  // The second value of axb lands in its first slot, while ayb and azb stay distinct.
  EXPECT_EQ(alike_attributes[0].value, "4");
  EXPECT_EQ(alike_attributes[1].value, "2");
  EXPECT_EQ(alike_attributes[2].value, "3");
}

TEST(XmlReadTest, WhiteSpaceOnlyTextIsDropped) {
  struct Case {
    const char* name;
    std::string input;
    size_t children;
  };
  // Text is dropped when every byte, after references are decoded, is white space, and control
  // bytes such as 0x01, 0x0B and 0x1F count as white space. A single other byte keeps the whole
  // text, white space and all, as the check after the loop shows.
  const Case cases[] = {
      {"between tags", "<a>\r\n\t <b/>  \n <c/>\r\n</a>", 2},
      {"control bytes count as white space", "<a>\x01\x0b\x1f <b/></a>", 1},
      {"white space written as references", "<a>&#32;&#10;<b/></a>", 1},
      {"text with one letter is kept whole", "<a>\r\n x\r\n<b/></a>", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.input)->root()->child_count(), c.children);
  }
  EXPECT_EQ(Read("<a>\r\n x\r\n<b/></a>")->root()->child(0).value(), "\r\n x\r\n");
}

TEST(XmlReadTest, WhiteSpaceRunsOfAnyLength) {
  // White space between tags is skipped 16 bytes at a time: what follows it may fall on any
  // byte of a run.
  struct Case {
    const char* name;
    std::string after;  // what follows the white space inside <a>
    size_t children;
    const char* text;  // when the only child is text: its value after the white space
  };
  const Case cases[] = {
      {"a child element", "<b/>", 1, nullptr},
      {"a letter", "x", 1, "x"},
      {"a byte above 127", "\xE9", 1, "\xE9"},
      {"a reference to white space", "&#32;", 0, nullptr},
      {"a reference to white space, then a letter", "&#32;y", 1, " y"},
      {"a reference to a letter", "&#65;", 1, "A"},
  };
  for (size_t length = 0; length <= 40; ++length) {
    std::string blank;
    // Cycles through six white-space bytes, so runs of 0 to 40 bytes end before, on and after the
    // 16-byte boundaries, and every kind of byte appears once a run reaches six bytes.
    for (size_t i = 0; i < length; ++i) blank.push_back(" \t\r\n\x01\x1f"[i % 6]);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length) + " bytes of white space");
      auto document = Read("<a>" + blank + c.after + "</a>");
      const Node& a = *document->root();
      ASSERT_EQ(a.child_count(), c.children);
      if (c.text != nullptr) {
        // Leading white space stays in the text once anything else follows it.
        EXPECT_EQ(a.child(0).value(), blank + c.text);
      }
    }
    SCOPED_TRACE(std::to_string(length) + " bytes of white space at the end of the input");
    // An input cut after the white space reports the mismatch at its end: for 5 bytes, "<a>" plus
    // 5 gives offset 8.
    EXPECT_EQ(ReadError("<a>" + blank),
              "Error: Start-end tags mismatch at offset " + std::to_string(3 + length));
  }
}

TEST(XmlReadTest, CommentsCDataAndProcessingInstructionsAreNodes) {
  // The body of a PI loses the white space after its target, and a bare PI has an empty value.
  auto document = Read("<a><!-- c --><![CDATA[d]]><?target  body text?><?bare?><b/></a>");
  const Node& root = *document->root();
  ASSERT_EQ(root.child_count(), 5u);
  EXPECT_EQ(root.child(0).type(), NodeType::kComment);
  EXPECT_EQ(root.child(0).value(), " c ");
  EXPECT_EQ(root.child(1).type(), NodeType::kCData);
  EXPECT_EQ(root.child(1).value(), "d");
  EXPECT_EQ(root.child(2).type(), NodeType::kProcessingInstruction);
  EXPECT_EQ(root.child(2).name(), "target");
  EXPECT_EQ(root.child(2).value(), "body text");
  EXPECT_EQ(root.child(3).name(), "bare");
  EXPECT_EQ(root.child(3).value(), "");
  EXPECT_TRUE(root.child(4).is_element());
  EXPECT_EQ(root.child(4).parent(), &root);
}

TEST(XmlReadTest, TopLevel) {
  // The declaration is kept apart, DOCTYPE skipped, what stands after the root ignored.
  auto document = Read(
      "\xEF\xBB\xBF<?xml version='1.0' encoding='windows-1251'?>\r\n<!DOCTYPE r>"
      "<!--before--><r/><s/>trailing text<!--after-->");
  ASSERT_TRUE(document->has_declaration());
  ASSERT_EQ(document->declaration().size(), 2u);
  EXPECT_EQ(document->declaration()[0].name, "version");
  EXPECT_EQ(document->declaration()[1].value, "windows-1251");
  // Two top-level nodes remain, the comment before the root and the root itself; the byte-order
  // mark and DOCTYPE leave none.
  ASSERT_EQ(document->nodes().size(), 2u);
  EXPECT_EQ(document->nodes()[0]->type(), NodeType::kComment);
  EXPECT_EQ(document->root()->name(), "r");
  EXPECT_EQ(document->root()->parent(), nullptr);

  // Content after the first raw NUL is trailing content once the root is complete.
  auto cut = Read(std::string("<a x='1'/>\0<<garbage", 20));
  // The raw NUL ends the input once <a/> is complete, so the "<<" after it raises no error, unlike
  // a NUL before the root.
  EXPECT_EQ(cut->root()->name(), "a");
  EXPECT_FALSE(cut->has_declaration());
}

TEST(XmlReadTest, NestingDepthIsBounded) {
  auto deepest = Read(Nested(kMaxDepth));
  int depth = 1;
  // Counts the root as 1 and follows the first child down to the leaf.
  for (const Node* node = deepest->root(); node->child_count() > 0; node = &node->child(0)) {
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
  EXPECT_EQ(Roundtrip(Nested(kMaxDepth)), WriteToString(*deepest));

  EXPECT_THAT(ReadError(Nested(kMaxDepth + 1)), HasSubstr("nested deeper"));
  // 100000 unclosed tags must fail too; for that input only the prefix is checked.
  EXPECT_THAT(ReadError(Nested(100000)), HasSubstr("nested deeper"));
  std::string unclosed;
  for (int i = 0; i < 100000; ++i) unclosed += "<a>";
  EXPECT_THAT(ReadError(unclosed), StartsWith("Error: "));
}

TEST(XmlReadTest, MarkupRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;  // written back; empty when the input must fail with "Error: "
  };
  // Without a declaration, the written document starts with CR LF before the root. Names may hold
  // digits, '-', '.', ':', '_' and bytes from 128 up, but may not start with a digit. '<' and '>'
  // read inside values are escaped on writing. Content after the root must be well formed, but is
  // neither decoded nor kept.
  const Case cases[] = {
      {"DOCTYPE subset with '>' in quotes, comments and PIs",
       "<!DOCTYPE a [<!ENTITY e '>'><!-- > --><?p >?><![IGNORE[<![x[>]]>]]>]><a/>", "\r\n<a/>"},
      {"end tag with white space", "<a><b></b \r\n\t></a >", "\r\n<a>\r\n\t<b/>\r\n</a>"},
      {"white space around '='", "<a x \t=\r\n'1'/>", "\r\n<a x=\"1\"/>"},
      {"names with digits, '-', '.', ':', '_' and high bytes", "<_a:b-1.\xE9 c.d='1'/>",
       "\r\n<_a:b-1.\xE9 c.d=\"1\"/>"},
      {"'<' and '>' inside attribute values", "<a x='<b>'/>", "\r\n<a x=\"&lt;b&gt;\"/>"},
      {"CDATA before the root is a top-level node", "<![CDATA[x]]><a/>", "<![CDATA[x]]>\r\n<a/>"},
      {"content after the root is checked, not decoded", "<a/><b x='&bad;'>&bad;</b>",
       "\r\n<a/>"},
      {"declaration with its attributes ended early", "<?xml version='1'/><a/>?>",
       "<?xml version=\"1\"?>\r\n<a/>"},
      {"no white space between attributes", "<a x='1'y='2'/>", ""},
      {"name starting with a digit", "<1a/>", ""},
      {"end tag longer than its start tag", "<a></ab>", ""},
      {"end tag without start tag", "</a><a/>", ""},
      {"DOCTYPE inside an element", "<a><!DOCTYPE a></a>", ""},
      {"declaration inside an element", "<a><?xml version='1'?></a>", ""},
      {"unclosed element after the root", "<a/><b>", ""},
      {"unclosed comment", "<a><!-- x</a>", ""},
      {"unclosed CDATA", "<a><![CDATA[x</a>", ""},
      {"malformed CDATA opener", "<a><![CDAT[x]]></a>", ""},
      {"unclosed PI", "<a><?p x</a>", ""},
      {"PI without target", "<a><? x?></a>", ""},
      {"unclosed DOCTYPE", "<!DOCTYPE a [<!ELEMENT a ANY>", ""},
      {"'<' at the end", "<a/><", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected output marks a failure case. Every successful input here has a root, so
    // its written text is never empty.
    if (c.output.empty()) {
      EXPECT_THAT(ReadError(c.input), StartsWith("Error: "));
    } else {
      EXPECT_EQ(Roundtrip(c.input), c.output);
    }
  }
}

TEST(XmlReadTest, MalformedMarkupIsReportedBeforeBadContent) {
  // The bad reference comes first, the broken end tag decides the message.
  EXPECT_THAT(ReadError("<a>&bad;</b>"), AllOf(StartsWith("Error: "), Not(HasSubstr("entity"))));
  // The broken '<' at the end decides the message, not the extra level of nesting.
  EXPECT_THAT(ReadError(Nested(kMaxDepth + 1) + "<"), Not(HasSubstr("nested deeper")));
  // References before the bad one are decoded in place, a NUL among them: reading goes on after
  // the text as it was read.
  EXPECT_EQ(ReadError("<a>&#0;&#256;x&bad;y<b;></a>"),
            "Error: Error parsing start element tag at offset 22");
  // The two references take 10 bytes of input and decode to 2, yet offsets stay those of the
  // input: '&bad;' is reported at 14, where its ampersand stands.
  EXPECT_EQ(ReadError("<a>&#0;&#256;x&bad;y</a>"),
            "Error: unknown entity \"&bad;\" at offset 14");
  // A document cut by a raw NUL names the NUL even when it also holds a bad reference.
  EXPECT_THAT(ReadError(std::string("<a>&bad;\0</a>", 13)), HasSubstr("NUL byte"));
}

TEST(XmlReadTest, ReadingAfterAFailureStartsClean) {
  // Reading keeps working lists per thread: a failed reading must not leave anything behind.
  const char* failures[] = {"<a><b x='1' y='2'><c>", "<a><b x='1' x='2' &", "<a>&bad;<b/></a>"};
  for (const char* failure : failures) {
    SCOPED_TRACE(failure);
    EXPECT_THAT(ReadError(failure), StartsWith("Error: "));
    // The expected text shows the writer's layout. Text after a child element stays on that
    // child's line, and the end tag of an element with element children goes on a line of its own.
    EXPECT_EQ(Roundtrip("<r k='v'><s/>t</r>"), "\r\n<r k=\"v\">\r\n\t<s/>t\r\n</r>");
  }
}

TEST(XmlReadTest, WideElements) {
  // Child lists and attribute lists larger than a block of the document's storage.
  constexpr int kCount = 20000;
  std::string wide = "<r>";
  for (int i = 0; i < kCount; ++i) wide += "<c n='" + std::to_string(i) + "'/>";
  wide += "</r>";
  auto document = Read(wide);
  ASSERT_EQ(document->root()->child_count(), static_cast<size_t>(kCount));
  EXPECT_EQ(document->root()->child(kCount - 1).FindAttribute("n")->value,
            std::to_string(kCount - 1));
  EXPECT_EQ(document->root()->child(kCount - 1).parent(), document->root());

  auto built = Document::Create("r", "1.0", "utf-8");
  for (int i = 0; i < kCount; ++i) {
    built->root()->AppendElement("c").SetAttribute("n", std::to_string(i));
    // Five hundred names, a0 to a499, are set forty times each. A repeat replaces the value in
    // place, so the root ends with 500 attributes and a0 holds 19500, the last index below 20000
    // divisible by 500.
    std::string name(1, 'a');
    name.append(std::to_string(i % 500));
    built->root()->SetAttribute(name, std::to_string(i));
  }
  ASSERT_EQ(built->root()->child_count(), static_cast<size_t>(kCount));
  EXPECT_EQ(built->root()->attributes().size(), 500u);
  EXPECT_EQ(built->root()->FindAttribute("a0")->value, "19500");
  EXPECT_EQ(built->root()->child(12345).FindAttribute("n")->value, "12345");
}

TEST(XmlReadTest, HugeAttributeValue) {
  // 4 << 20 is 4 MiB of 'v', with a reference decoded at its very end.
  const std::string value(4 << 20, 'v');
  auto document = Read("<a x='" + value + "&amp;'/>");
  EXPECT_EQ(document->root()->FindAttribute("x")->value, value + "&");
}

TEST(XmlReadTest, ValuesAndTextOfAnyLengthWithAReferenceAnywhere) {
  // Values and text are scanned in runs of 16 bytes: the end and a reference may fall on any
  // byte of a run.
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", reference at " + std::to_string(at));
      // For each length from 0 to 40 and each position, x holds &amp; at that position and y holds
      // the same letters without it. The text holds &#60;, which must decode to '<'.
      const std::string head(at, 'v');
      const std::string tail(length - at, 'w');
      auto document = Read("<a x='" + head + "&amp;" + tail + "' y=\"" + head + tail + "\">" +
                           head + "&#60;" + tail + "</a>");
      const Node& a = *document->root();
      EXPECT_EQ(a.FindAttribute("x")->value, head + "&" + tail);
      EXPECT_EQ(a.FindAttribute("y")->value, head + tail);
      ASSERT_EQ(a.child_count(), 1u);
      EXPECT_EQ(a.child(0).value(), head + "<" + tail);
    }
  }
}

TEST(XmlReadTest, EndTagRepeatsTheStartTagName) {
  // Names shorter than, as long as and longer than one 16-byte run.
  for (size_t length : {1, 2, 15, 16, 17, 40}) {
    const std::string name = "n" + std::string(length - 1, 'x');
    SCOPED_TRACE(name);
    const std::string open = "<r><" + name + ">";
    // Points past "</". For length 1, "<r><n>" is 6 bytes, so the end tag's name starts at 8. An
    // extra byte, a missing byte and a changed last byte all report that same offset.
    const std::string offset = std::to_string(open.size() + 2);  // of the end tag's name
    EXPECT_EQ(Read(open + "</" + name + " ></r>")->root()->child(0).name(), name);
    EXPECT_EQ(ReadError(open + "</" + name + "y></r>"),
              "Error: Start-end tags mismatch at offset " + offset);
    EXPECT_EQ(ReadError(open + "</" + name.substr(0, length - 1) + "></r>"),
              "Error: Start-end tags mismatch at offset " + offset);
    EXPECT_EQ(ReadError(open + "</" + name.substr(0, length - 1) + "z></r>"),
              "Error: Start-end tags mismatch at offset " + offset);
    // The input ends inside the end tag's name.
    EXPECT_THAT(ReadError(open + "</" + name.substr(0, length - 1)), StartsWith("Error: "));
  }
}

TEST(XmlReadTest, LargeInputEndingInsideAValueOrText) {
  // A large input's copy fills a block of the document's storage of its own to the end: what
  // scans up to its end stays inside.
  for (size_t size : {16 * 1024, 16 * 1024 + 7, 100 * 1024 + 13}) {
    SCOPED_TRACE(size);
    const std::string bulk(size, 'v');
    // An unterminated value is reported at offset 6, where the value starts after "<a x='".
    // Unterminated text is reported at the end of the input, size + 3.
    EXPECT_EQ(ReadError("<a x='" + bulk),
              "Error: Error parsing element attribute at offset 6");
    EXPECT_EQ(ReadError("<a>" + bulk), "Error: Start-end tags mismatch at offset " +
                                           std::to_string(size + 3));
    // The same bulk with its end tag reads as one text child holding every byte.
    EXPECT_EQ(Read("<a>" + bulk + "</a>")->root()->child(0).value(), bulk);
  }
}

// ---------------------------------------------------------------------------------------------
// Name table and required attributes

TEST(XmlNameTest, ResolveNameTriesFirstLetterVariants) {
  struct Case {
    const char* name;
    const char* document;
    const char* asked;
    const char* resolved;
  };
  // ResolveName returns the asked name when it is used anywhere in the document, as an element or
  // an attribute name. Otherwise it returns a used variant that differs only in the case of the
  // first letter, and otherwise the asked name unchanged. ID is no such variant of id, and an id
  // deep in the tree beats an Id on the root.
  const Case cases[] = {
      {"used as is", "<result id='1' Id='2'/>", "id", "id"},
      {"upper-case variant", "<result Id='2'/>", "id", "Id"},
      {"lower-case variant", "<AUTHINIT><xmlConfig/></AUTHINIT>", "XmlConfig", "xmlConfig"},
      {"element name counts", "<A><Task/></A>", "task", "Task"},
      {"lower tried before upper", "<A><b/><B/></A>", "b", "b"},
      {"unused anywhere", "<result/>", "id", "id"},
      {"only the first letter changes", "<result ID='2'/>", "id", "id"},
      {"name used deep down", "<r Id='1'><x><y id='3'/></x></r>", "id", "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.document)->ResolveName(c.asked), c.resolved);
  }
}

TEST(XmlNameTest, RequiredAttribute) {
  auto plain = Read("<result id='{A}' Id='x'/>");
  // Both spellings are present, so the asked one is used and Id is ignored.
  EXPECT_EQ(plain->RequiredAttribute(*plain->root(), "id"), "{A}");
  auto taken = Read("<result Id='7'><x/></result>");
  EXPECT_EQ(taken->RequiredAttribute(*taken->root(), "id"), "7");

  struct Case {
    const char* name;
    const char* document;
    std::vector<int> element;  // child indexes from the root
    const char* attribute;
    const char* message;
  };
  // The message names the path from the root, ending in the resolved attribute name. So the last
  // case asks for task but reports @Task, the spelling used on c. Messages are compared whole and
  // carry no "Error: " prefix.
  const Case cases[] = {
      {"root without id", "<result/>", {}, "id", "Attribute \"result/@id\" is not found"},
      {"Id not taken when id is used below",
       "<result Id='7'><x id='1'/></result>",
       {},
       "id",
       "Attribute \"result/@id\" is not found"},
      {"nested element", "<a><b/></a>", {0}, "x", "Attribute \"a/b/@x\" is not found"},
      {"resolved name in the path",
       "<a><b/><c Task='1'/></a>",
       {0},
       "task",
       "Attribute \"a/b/@Task\" is not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = Read(c.document);
    const Node* element = document->root();
    for (int index : c.element) element = &element->child(index);
    EXPECT_EQ(XmlErrorOf([&] { document->RequiredAttribute(*element, c.attribute); }), c.message);
  }
}

TEST(XmlNameTest, AttributeOr) {
  auto with_upper = Read("<A Task='t'/>");
  EXPECT_EQ(with_upper->AttributeOr(*with_upper->root(), "task", "none"), "t");
  auto used_below = Read("<A Task='t'><b task='u'/></A>");
  // task is used on b, so resolution keeps task and the root's Task is never read; the default is
  // returned.
  EXPECT_EQ(used_below->AttributeOr(*used_below->root(), "task", "none"), "none");
  auto empty = Read("<A task=''/>");
  // A present but empty value is returned, not the default.
  EXPECT_EQ(empty->AttributeOr(*empty->root(), "task", "none"), "");
}

// ---------------------------------------------------------------------------------------------
// Writing

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

TEST(XmlWriteTest, JobDocument) {
  const std::string id = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
  auto command = Read(
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<AUTHINIT>\n  <xmlConfig "
      "ProtocolVersion='1'>\n <Parameters><InitTimeout>30</InitTimeout></Parameters>"
      "</xmlConfig>\r\n</AUTHINIT><!-- after -->");
  const std::string command_before = WriteToString(*command);

  auto job = Document::Create("cmd", "1.0", "utf-8");
  job->root()->SetAttribute("id", id);
  // The command is read with another encoding, loose indentation and a trailing comment. The copy
  // is written re-indented, because white-space-only text was dropped on reading. Only the root is
  // copied, so the comment does not appear.
  job->root()->AppendCopy(*command->root());
  EXPECT_EQ(WriteToString(*job), std::string(kDeclaration) + "\r\n<cmd id=\"" + id + "\">" +
                                     "\r\n\t<AUTHINIT>"
                                     "\r\n\t\t<xmlConfig ProtocolVersion=\"1\">"
                                     "\r\n\t\t\t<Parameters>"
                                     "\r\n\t\t\t\t<InitTimeout>30</InitTimeout>"
                                     "\r\n\t\t\t</Parameters>"
                                     "\r\n\t\t</xmlConfig>"
                                     "\r\n\t</AUTHINIT>"
                                     "\r\n</cmd>");
  // Copying leaves the source document's written text unchanged.
  EXPECT_EQ(WriteToString(*command), command_before);

  // The copy hangs below "cmd": paths and parents follow the new document.
  const Node& parameters = job->root()->child(0).child(0).child(0);
  // The path is built from the new document, so cmd comes first, not the command's own root.
  EXPECT_EQ(XmlErrorOf([&] { job->RequiredAttribute(parameters, "x"); }),
            "Attribute \"cmd/AUTHINIT/xmlConfig/Parameters/@x\" is not found");
}

TEST(XmlWriteTest, ReplyOfAResultsChildElement) {
  auto posted = Read(
      "<?xml version='1.0'?><result id='1'>\r\n  <AUTHTRANSACTIONRESULT hardErrorCode=\"0\" "
      "softErrorCode='0' errorText=''/>\r\n</result>");
  ASSERT_EQ(posted->root()->child_count(), 1u);
  // A default Document has no declaration, and the copied element becomes its root, so the output
  // starts with the CR LF before it. Values read with single quotes are written with double
  // quotes.
  Document reply;
  reply.AppendCopy(posted->root()->child(0));
  EXPECT_EQ(WriteToString(reply),
            "\r\n<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>");
}

TEST(XmlWriteTest, DocumentBuiltInCode) {
  auto reply = Document::Create("AUTHTRANSACTIONRESULT", "1.0", "utf-8");
  Node& root = *reply->root();
  for (const char* name : {"task", "hardErrorCode", "softErrorCode", "errorText"}) {
    root.SetAttribute(name, "");
  }
  // New names such as protocolVersion and dllVersion are appended after the four set in the loop.
  root.SetAttribute("task", "init");  // existing name keeps its place
  root.SetAttribute("hardErrorCode", "0");
  root.SetAttribute("softErrorCode", "0");
  root.SetAttribute("protocolVersion", "55");
  root.SetAttribute("dllVersion", "7.55.4.0");
  root.AppendElement("OPTIONS").AppendElement("OPTION").SetAttribute("Name", "SeqTransactionID");
  EXPECT_EQ(WriteToString(*reply),
            std::string(kDeclaration) +
                "\r\n<AUTHTRANSACTIONRESULT task=\"init\" hardErrorCode=\"0\" softErrorCode=\"0\" "
                "errorText=\"\" protocolVersion=\"55\" dllVersion=\"7.55.4.0\">"
                "\r\n\t<OPTIONS>"
                "\r\n\t\t<OPTION Name=\"SeqTransactionID\"/>"
                "\r\n\t</OPTIONS>"
                "\r\n</AUTHTRANSACTIONRESULT>");
  // A document with no declaration and no nodes writes nothing at all.
  EXPECT_EQ(WriteToString(Document()), "");
}

TEST(XmlWriteTest, ElementLayout) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // Traced from the cases. Text after a start tag stays on its line. Each element child goes on a
  // new line, indented one tab per level, after which the end tag takes a line of its own too.
  // Comments and CDATA are written raw, and force the end tag onto a new line only when they hold
  // a line break. The body of a PI keeps one space after its target.
  const Case cases[] = {
      {"empty element", "<a></a>", "\r\n<a/>"},
      {"empty element with attributes", "<a x='1' y=\"\"></a>", "\r\n<a x=\"1\" y=\"\"/>"},
      {"text stays on one line", "<a>x</a>", "\r\n<a>x</a>"},
      {"text with CR LF", "<a>x\r\ny</a>", "\r\n<a>x&#13;&#10;y</a>"},
      {"escapes in text", "<a>&lt;&amp;&gt;&quot;'\t</a>", "\r\n<a>&lt;&amp;&gt;&quot;'&#9;</a>"},
      {"child elements close on their own line", "<a><b><c/></b></a>",
       "\r\n<a>\r\n\t<b>\r\n\t\t<c/>\r\n\t</b>\r\n</a>"},
      {"text before a child", "<a>x<b/></a>", "\r\n<a>x\r\n\t<b/>\r\n</a>"},
      {"comment and CDATA unescaped, no line break", "<a><!--<&>--><![CDATA[<&>]]></a>",
       "\r\n<a><!--<&>--><![CDATA[<&>]]></a>"},
      {"comment holding a line break", "<a><!--x\r\ny--></a>", "\r\n<a><!--x\r\ny-->\r\n</a>"},
      {"CDATA holding a line break, nested", "<r><a><![CDATA[\n]]></a></r>",
       "\r\n<r>\r\n\t<a><![CDATA[\n]]>\r\n\t</a>\r\n</r>"},
      {"processing instructions", "<a><?pi  body?><?bare?></a>", "\r\n<a><?pi body?><?bare?></a>"},
      {"declaration and top-level comment", "<?xml version='1.0'?><!--c--><a/>",
       "<?xml version=\"1.0\"?><!--c-->\r\n<a/>"},
      {"bytes pass unchanged", "<a x='\xE9'>\xC3\xA9</a>", "\r\n<a x=\"\xE9\">\xC3\xA9</a>"},
      {"low byte of a large reference below 32 is dropped", "<a>x&#256;&#1;y</a>", "\r\n<a>xy</a>"},
      {"byte-order mark is not written", "\xEF\xBB\xBF<a/>", "\r\n<a/>"},
  };
  // &#256; reads as a NUL byte and &#1; as 0x01. The writer drops both, as it drops control bytes
  // other than tab, CR and LF.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Roundtrip(c.input), c.output);
  }

  // WriteNode takes the indentation level explicitly: level 1 starts the node with CR LF and one
  // tab, and its children with two.
  auto document = Read("<a><b/></a>");
  std::string at_level_one;
  WriteNode(*document->root(), 1, at_level_one);
  EXPECT_EQ(at_level_one, "\r\n\t<a>\r\n\t\t<b/>\r\n\t</a>");
}

TEST(XmlWriteTest, Escapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"markup", "a&b<c>d\"e", "a&amp;b&lt;c&gt;d&quot;e"},
      {"tab CR LF", "\t\r\n", "&#9;&#13;&#10;"},
      {"other control bytes dropped", std::string("x\0\x01\x1f\x0by", 6), "xy"},
      {"apostrophe, space and high bytes kept", "' \x7f\x80\xff", "' \x7f\x80\xff"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";
    // AppendEscaped appends after what out already holds. Of the control bytes, only tab, CR and
    // LF are kept, written as references.
    AppendEscaped(c.input, out);
    EXPECT_EQ(out, "prefix" + c.output);
  }
}

// The escapes byte by byte, to hold the writer's runs against.
std::string EscapedByteByByte(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      default:
        // The cast keeps bytes from 128 up, which a signed char would otherwise put below 32.
        if (static_cast<unsigned char>(c) >= 32) out += c;
    }
  }
  return out;
}

TEST(XmlWriteTest, EscapesAnyByteAnywhereInValuesOfAnyLength) {
  // Values are checked and copied in runs of 16 bytes; the same value from a caller's string,
  // from a document built in code and from a document read.
  // (Two bytes at least: text of one white-space byte would be dropped on reading.)
  // Short values are copied without a call into the C library up to 64 bytes.
  std::vector<size_t> lengths;
  // Lengths 2 to 40 reach both sides of two 16-byte boundaries, and 63 to 66 and 80 sit around 64
  // bytes.
  for (size_t length = 2; length <= 40; ++length) lengths.push_back(length);
  for (size_t length : {63, 64, 65, 66, 80}) lengths.push_back(length);
  for (const size_t length : lengths) {
    for (size_t at = 0; at < length; ++at) {
      for (const char special : {'&', '"', '\n', '\x01', '>'}) {
        // A run of 'v' ending in 'e', with one special byte written over position at. At the last
        // position, the special byte replaces the 'e'.
        std::string value(length - 1, 'v');
        value.push_back('e');
        value[at] = special;
        SCOPED_TRACE(testing::PrintToString(value));
        const std::string escaped = EscapedByteByByte(value);

        std::string appended;
        AppendEscaped(value, appended);
        EXPECT_EQ(appended, escaped);

        auto built = Document::Create("r", "1.0", "utf-8");
        built->root()->SetAttribute("x", value);
        EXPECT_EQ(WriteToString(*built),
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r x=\"" + escaped + "\"/>");

        // The input already holds the escapes, so this checks that decoding and then escaping
        // again give the same text, in the attribute and in the element's text.
        EXPECT_EQ(Roundtrip("<r x=\"" + escaped + "\">" + escaped + "</r>"),
                  "\r\n<r x=\"" + escaped + "\">" + escaped + "</r>");
      }
    }
  }
}

TEST(XmlWriteTest, StringsEndingAnywhereInTheDocumentsStorage) {
  // Strings are loaded 16 bytes at a time; one of these ends at the end of a block of the
  // document's storage (a sanitizer build reports a load past it).
  const std::string declaration = "<?xml version=\"1\" encoding=\"u\"?>";
  for (size_t length = 1; length <= 3000; ++length) {
    const std::string value(length, 'v');
    // Element names cycle through lengths 1 to 70 while the value grows by one byte, so names and
    // values end at many different points of the storage.
    const std::string name(length % 70 + 1, 'n');
    auto built = Document::Create("r", "1", "u");
    built->root()->SetAttribute("x", value);
    built->root()->AppendElement(name);
    ASSERT_EQ(WriteToString(*built),
              declaration + "\r\n<r x=\"" + value + "\">\r\n\t<" + name + "/>\r\n</r>")
        << length;
  }
  // Sizes of 16 KiB and of 64 KiB plus 3 bytes, for values far longer than one 16-byte load.
  for (size_t length : {16 * 1024, 64 * 1024 + 3}) {
    const std::string value(length, 'v');
    auto built = Document::Create("r", "1", "u");
    built->root()->SetAttribute("x", value);
    EXPECT_EQ(WriteToString(*built), declaration + "\r\n<r x=\"" + value + "\"/>");
  }
}

TEST(XmlWriteTest, OutputFarLargerThanTheInputRead) {
  // Room is made for about the size read; more grows the output as it is written.
  constexpr int kDepth = 200;
  std::string nested_output;
  // Line i opens with CR LF and i tabs. The innermost element, at 199 tabs, is written empty, and
  // the end tags then climb back from 198 tabs to none.
  for (int i = 0; i < kDepth - 1; ++i) nested_output += "\r\n" + std::string(i, '\t') + "<a>";
  nested_output += "\r\n" + std::string(kDepth - 1, '\t') + "<a/>";
  for (int i = kDepth - 2; i >= 0; --i) nested_output += "\r\n" + std::string(i, '\t') + "</a>";
  std::string escaped_output = "\r\n<a>";
  // 5000 '>' bytes become 5000 "&gt;", so 20000 bytes are written from 5000 read.
  for (int i = 0; i < 5000; ++i) escaped_output += "&gt;";
  escaped_output += "</a>";
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"line breaks and TABs of deep nesting", Nested(kDepth), nested_output},
      {"escapes four times as long as their bytes", "<a>" + std::string(5000, '>') + "</a>",
       escaped_output},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = Read(c.input);
    std::string out = "prefix";
    Write(*document, out);
    // Write appends after the existing "prefix" rather than replacing it.
    EXPECT_EQ(out, "prefix" + c.output);
  }
}

TEST(XmlWriteTest, RoundTripsAreStable) {
  const char* cases[] = {
      "<a x='1'>text<![CDATA[c]]><!--m--></a>",
      "<?xml version='1.0' encoding='utf-8'?><r><s a='&#9;&#10;&quot;'>\r\n</s><t/></r>",
      "<r>\xC3\xA9 &amp; &#233;<?p q?></r>",
      "<r><a><b><c x='&lt;'>v</c></b></a></r>",
  };
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    const std::string once = Roundtrip(input);
    // The first write normalizes quotes, references and layout; reading that output and writing it
    // again must give it back unchanged.
    EXPECT_EQ(Roundtrip(once), once);
  }
}

// ---------------------------------------------------------------------------------------------
// Building and copying

void ExpectParentsConsistent(const Node& root) {
  // Walks the tree with an explicit stack and checks each child's parent pointer, so tree depth
  // never reaches the call stack.
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    for (const Node* child : node->children()) {
      EXPECT_EQ(child->parent(), node);
      pending.push_back(child);
    }
  }
}

TEST(XmlNodeTest, CloneIsDeepAndIndependent) {
  auto source = Read("<a x='1'><b y='2'>t<c/></b><!--k--></a>");
  Document holder;
  const Node& copy = holder.AppendCopy(*source->root());
  // Copied into an empty Document, the element becomes its root and has no parent.
  EXPECT_EQ(copy.parent(), nullptr);
  ExpectParentsConsistent(copy);
  EXPECT_EQ(WriteToString(holder), WriteToString(*source));

  holder.root()->SetAttribute("x", "changed");
  holder.root()->child(0).AppendElement("new");
  EXPECT_EQ(source->root()->FindAttribute("x")->value, "1");
  // b still holds its text and c: the element added to the copy did not reach the source.
  EXPECT_EQ(source->root()->child(0).child_count(), 2u);

  auto target = Document::Create("t", "1.0", "utf-8");
  Node& appended = target->root()->AppendCopy(*source->root());
  EXPECT_EQ(appended.parent(), target->root());
  ExpectParentsConsistent(*target->root());
  EXPECT_EQ(target->root()->FirstChildElement("a"), &appended);
  // FirstChildElement matches the name case by case.
  EXPECT_EQ(target->root()->FirstChildElement("A"), nullptr);
}

TEST(XmlNodeTest, CopyOutlivesItsSource) {
  // A copy owns its bytes: the reply of a result lives on after the posted document is gone.
  Document holder;
  std::string expected;
  {
    auto source = Read("<?xml version='1.0'?><a x='&lt;1'><b>t&amp;u</b><!--k--><?p q?></a>");
    // Drops the declaration the source was written with, because holder has no declaration.
    expected = WriteToString(*source).substr(std::string("<?xml version=\"1.0\"?>").size());
    holder.AppendCopy(*source->root()).AppendElement("late").SetAttribute("y", "2");
  }
  // expected minus its last 6 bytes, "\r\n</a>", leaves room for the line of the late child before
  // the end tag is written again.
  EXPECT_EQ(WriteToString(holder),
            expected.substr(0, expected.size() - 6) + "\r\n\t<late y=\"2\"/>\r\n</a>");
}

TEST(XmlNodeTest, DocumentsAreReadOnSeveralThreadsAtOnce) {
  // Each reading thread works on lists of its own.
  auto text_of = [](int thread) {
    std::string text = "<r t='" + std::to_string(thread) + "'>";
    // Thread t nests 20 + t elements, so each thread expects a different document.
    for (int depth = 0; depth < 20 + thread; ++depth) text += "<d a='&amp;' b='" + std::to_string(depth) + "'>x";
    for (int depth = 0; depth < 20 + thread; ++depth) text += "</d>";
    return text + "</r>";
  };
  std::vector<std::string> expected;
  for (int thread = 0; thread < 4; ++thread) expected.push_back(Roundtrip(text_of(thread)));
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&, thread] {
      const std::string text = text_of(thread);
      for (int i = 0; i < 200; ++i) {
        // Every seventh round first fails on half the text, so each thread mixes failed and
        // successful reads.
        if (i % 7 == 0) ReadError(text.substr(0, text.size() / 2));
        results[thread] = Roundtrip(text);
        // Stops at the first mismatch, so that results keeps the wrong text for the final
        // comparison.
        if (results[thread] != expected[thread]) break;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, expected);
}

TEST(XmlNodeTest, SharedDocumentIsReadFromSeveralThreads) {
  // A published job is written and copied by several poll threads at once.
  auto command =
      Read("<AUTHINIT task='t'><xmlConfig><Parameters/></xmlConfig><x>&amp;</x></AUTHINIT>");
  const std::string expected = [&] {
    auto job = Document::Create("cmd", "1.0", "utf-8");
    job->root()->AppendCopy(*command->root());
    return WriteToString(*job);
  }();
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::string& result : results) {
    threads.emplace_back([&command, &result] {
      for (int i = 0; i < 200; ++i) {
        auto job = Document::Create("cmd", "1.0", "utf-8");
        job->root()->AppendCopy(*command->root());
        result = WriteToString(*job);
        // Only task is used in the command, so asking for Task resolves to task and finds "t".
        if (command->AttributeOr(*command->root(), "Task", "") != "t") result = "lookup failed";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

TEST(XmlNodeTest, VeryDeepTreeBuiltInCode) {
  // Destroying and copying must not recurse: a tree this deep would exhaust the stack.
  auto document = Document::Create("r", "1.0", "utf-8");
  Node* node = document->root();
  // Each AppendElement returns the new child, so the loop builds a chain 300000 levels deep.
  for (int i = 0; i < 300000; ++i) node = &node->AppendElement("d");
  Document holder;
  const Node& copy = holder.AppendCopy(*document->root());
  size_t depth = 0;
  // Counts the edges below the copy's root, so 300000 appended levels give 300000.
  for (const Node* n = &copy; n->child_count() > 0; n = &n->child(0)) ++depth;
  EXPECT_EQ(depth, 300000u);
}

}  // namespace
}  // namespace quillet::xml
