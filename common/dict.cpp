#include "common/dict.h"

#include <algorithm>
#include <iterator>

namespace quillet {
namespace {

constexpr int32_t kDefaultCharset = 1;
constexpr int32_t kUtf8Charset = 85;
constexpr int32_t kUtf8CodePage = 65001;

struct CharsetCodePage {
  int32_t charset;
  int32_t code_page;
};

// The Windows character sets that translate to an ANSI code page. OEM (255) has none: its
// code page depends on the machine, so it maps to 0 like any unknown set.
constexpr CharsetCodePage kCharsetCodePages[] = {
    {0, 1252},    // ANSI
    {2, 42},      // SYMBOL
    {77, 10000},  // MAC
    {128, 932},   // SHIFTJIS
    {129, 949},   // HANGEUL
    {130, 1361},  // JOHAB
    {134, 936},   // GB2312
    {136, 950},   // CHINESEBIG5
    {161, 1253},  // GREEK
    {162, 1254},  // TURKISH
    {163, 1258},  // VIETNAMESE
    {177, 1255},  // HEBREW
    {178, 1256},  // ARABIC
    {186, 1257},  // BALTIC
    {204, 1251},  // RUSSIAN
    {222, 874},   // THAI
    {238, 1250},  // EASTEUROPE
};

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int32_t CharsetToCodePage(int32_t charset) {
  if (charset == kDefaultCharset) return 0;
  if (charset == kUtf8Charset) return kUtf8CodePage;
  const auto* it =
      std::find_if(std::begin(kCharsetCodePages), std::end(kCharsetCodePages),
                   [charset](const CharsetCodePage& row) { return row.charset == charset; });
  return it == std::end(kCharsetCodePages) ? 0 : it->code_page;
}

bool TDict::CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(FoldAscii(x)) < static_cast<unsigned char>(FoldAscii(y));
  });
}

TDict::TDict() { Clear(); }

void TDict::Clear() {
  entries_.clear();
  SetCharset(kRussianCharset);
}

void TDict::SetCharset(int32_t charset) {
  charset_ = charset;
  code_page_ = CharsetToCodePage(charset);
}

bool TDict::Add(std::string_view key, std::unique_ptr<TDictObject> object) {
  auto it = entries_.lower_bound(key);
  if (it != entries_.end() && !entries_.key_comp()(key, it->first)) return false;
  entries_.emplace_hint(it, std::string(key), std::move(object));
  return true;
}

bool TDict::Contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

TDictObject* TDict::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.get();
}

bool TDict::Remove(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> TDict::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& entry : entries_) keys.push_back(entry.first);
  return keys;
}

TDict& GlobalDict() {
  static TDict dict;
  return dict;
}

namespace {
// Makes GlobalDict during static initialisation, before main, whatever else runs first.
[[maybe_unused]] TDict& global_dict_at_start = GlobalDict();
}  // namespace

}  // namespace quillet
