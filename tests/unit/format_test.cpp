#include "common/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quillet {
namespace {

// Every log line and peer-visible message goes through Format: each row is one rule.
TEST(FormatTest, SubstitutesInOrder) {
  const std::string owned = "owned";
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {"plain text", Format("port = 7", {}), "port = 7"},
      {"empty format", Format("", {"unused"}), ""},
      {"text", Format("version: %s", {"7.55"}), "version: 7.55"},
      {"std::string", Format("<%s>", {owned}), "<owned>"},
      {"number", Format("port = %d", {int32_t{1220}}), "port = 1220"},
      {"port type", Format("listening on port %d", {uint16_t{65535}}), "listening on port 65535"},
      {"negative", Format("%d", {int32_t{-1}}), "-1"},
      {"lowest 64-bit", Format("%d", {std::numeric_limits<int64_t>::min()}),
       "-9223372036854775808"},
      {"log line stamp", Format("[%s:%d %s]", {"12:00:01.002", int32_t{42}, "GET"}),
       "[12:00:01.002:42 GET]"},
      {"percent sign", Format("100%% done", {}), "100% done"},
      {"percent before spec", Format("%%s is %s", {"x"}), "%s is x"},
      {"unknown spec kept", Format("%x %s", {"y"}), "%x y"},
      {"lone percent at end", Format("50%", {}), "50%"},
      {"missing argument is nothing", Format("a%sb%dc", {"1"}), "a1bc"},
      {"extra arguments ignored", Format("%s", {"1", "2", int32_t{3}}), "1"},
      {"argument is not a format", Format("%s|%s", {"%s%d%%", "z"}), "%s%d%%|z"},
      {"empty argument", Format("[%s]", {""}), "[]"},
      {"binary bytes", Format("%s", {std::string_view("a\0b", 3)}), std::string("a\0b", 3)},
      {"specs back to back", Format("%s%d%%%s%", {"a", int32_t{7}, "b"}), "a7%b%"},
      {"unknown spec at the end", Format("x%q", {"y"}), "x%q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(FormatTest, LongArgumentsAreCopiedWhole) {
  const std::string body(100000, 'x');
  const std::string line = Format("body=%s;", {body});
  ASSERT_EQ(line.size(), body.size() + 6);
  EXPECT_EQ(line.substr(0, 5), "body=");
  EXPECT_EQ(line.back(), ';');
}

// FormatTo appends: what the buffer held stays in front, as a reused log buffer relies on.
TEST(FormatTest, FormatToAppendsToWhatIsThere) {
  std::string out = "head ";
  FormatTo(out, "%s=%d", {"port", int32_t{-12}});
  EXPECT_EQ(out, "head port=-12");
  FormatTo(out, "", {"unused"});
  EXPECT_EQ(out, "head port=-12");
}

// FormattedText keeps a text in itself while its bound (a number counts 20 bytes) fits, on the
// heap when not; either way the text is whole.
TEST(FormatTest, FormattedTextHoldsShortAndLongTexts) {
  const std::string long_text(300, 'y');
  struct Row {
    const char* name;
    std::string_view arg;
  };
  for (const Row& row :
       {Row{"in the object", "abc"},
        Row{"in the object, bound near its size", std::string_view(long_text).substr(0, 10)},
        Row{"on the heap", long_text}}) {
    SCOPED_TRACE(row.name);
    const FormattedText<40> text("[%s:%d]", {row.arg, int64_t{-1}});
    EXPECT_EQ(text.view(), Format("[%s:%d]", {row.arg, int64_t{-1}}));
    // A suffix counts towards the bound and follows the text.
    const FormattedText<40> with_suffix("[%s:%d]", {row.arg, int64_t{-1}}, " ");
    EXPECT_EQ(with_suffix.view(), Format("[%s:%d] ", {row.arg, int64_t{-1}}));
  }
}

}  // namespace
}  // namespace quillet
