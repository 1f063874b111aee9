/*
 * Tests for CharsetToCodePage and TDict, a case-insensitive, sorted key store that may own an
 * object for each key and carries a charset. Counted records how many objects are alive, which
 * shows exactly when the dictionary destroys an owned object. GlobalDict is checked as a single
 * shared instance.
 */
#include "common/dict.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillet {
namespace {

// Each charset in the table maps to its code page. Any other value, such as 3, -1 or a code page
// number like 1251, gives 0.
TEST(CharsetToCodePageTest, MapsWindowsCharacterSets) {
  struct Row {
    int32_t charset;
    int32_t code_page;
  };
  const Row rows[] = {
      {1, 0},      {85, 65001}, {0, 1252},   {2, 42},     {77, 10000}, {128, 932},
      {129, 949},  {130, 1361}, {134, 936},  {136, 950},  {161, 1253}, {162, 1254},
      {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874},
      {238, 1250}, {255, 0},    {3, 0},      {-1, 0},     {1251, 0},   {65001, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.charset);
    EXPECT_EQ(CharsetToCodePage(row.charset), row.code_page);
  }
}

// Counts live instances so that the tests see exactly when the dictionary frees an object.
class Counted : public TDictObject {
 public:
  // Each construction adds one and each destruction removes one, so *live counts the objects not
  // yet destroyed.
  explicit Counted(int* live) : live_(live) { ++*live_; }
  ~Counted() override { --*live_; }

 private:
  int* live_;
};

TEST(TDictTest, FreshDictionaryIsEmptyAndCyrillic) {
  TDict dict;
  EXPECT_EQ(dict.Count(), 0u);
  EXPECT_EQ(dict.Charset(), 204);
  EXPECT_EQ(dict.CodePage(), 1251);
}

// Clear destroys the owned objects, drops keys that have no object, and resets the charset to 204
// (code page 1251).
TEST(TDictTest, ClearFreesObjectsAndRestoresCyrillic) {
  int live = 0;
  TDict dict;
  dict.SetCharset(0);
  EXPECT_EQ(dict.CodePage(), 1252);
  ASSERT_TRUE(dict.Add("one", std::make_unique<Counted>(&live)));
  ASSERT_TRUE(dict.Add("two", std::make_unique<Counted>(&live)));
  // A key may be added without an object, so only two objects are alive.
  ASSERT_TRUE(dict.Add("three"));
  EXPECT_EQ(live, 2);
  dict.Clear();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(dict.Count(), 0u);
  EXPECT_EQ(dict.Charset(), 204);
  EXPECT_EQ(dict.CodePage(), 1251);
}

TEST(TDictTest, DestructionFreesObjects) {
  int live = 0;
  {
    TDict dict;
    dict.Add("key", std::make_unique<Counted>(&live));
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

// Keys are sorted by their lower-cased form but keep the spelling they were added with. A key that
// differs only in case is refused, and its object is destroyed. Remove destroys the key's object,
// and a second Remove returns false.
TEST(TDictTest, KeysAreSortedAndCaseInsensitive) {
  int live = 0;
  TDict dict;
  ASSERT_TRUE(dict.Add("beta"));
  ASSERT_TRUE(dict.Add("Alpha", std::make_unique<Counted>(&live)));
  ASSERT_TRUE(dict.Add("gamma"));
  ASSERT_TRUE(dict.Add("_under"));  // keys compare lower-cased: '_' comes before letters

  // A duplicate in another case keeps the first entry and frees the newcomer's object.
  auto duplicate = std::make_unique<Counted>(&live);
  EXPECT_EQ(live, 2);
  EXPECT_FALSE(dict.Add("ALPHA", std::move(duplicate)));
  EXPECT_EQ(live, 1);

  EXPECT_EQ(dict.Keys(), (std::vector<std::string>{"_under", "Alpha", "beta", "gamma"}));
  EXPECT_TRUE(dict.Contains("GAMMA"));
  EXPECT_FALSE(dict.Contains("delta"));
  EXPECT_NE(dict.Find("aLpHa"), nullptr);
  EXPECT_EQ(dict.Find("beta"), nullptr);  // present, without object
  EXPECT_TRUE(dict.Remove("ALPHA"));
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(dict.Remove("alpha"));
  EXPECT_EQ(dict.Count(), 3u);
}

// Every call returns the same object, which the tests leave empty.
TEST(GlobalDictTest, IsOneEmptyCyrillicInstance) {
  TDict& dict = GlobalDict();
  EXPECT_EQ(&dict, &GlobalDict());
  EXPECT_EQ(dict.Count(), 0u);
  EXPECT_EQ(dict.Charset(), 204);
  EXPECT_EQ(dict.CodePage(), 1251);
}

}  // namespace
}  // namespace quillet
