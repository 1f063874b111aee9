#pragma once
// TDict: a sorted list of 8-bit text keys (compared without regard to ASCII case), each with
// an optional object that the dictionary owns, together with a Windows character set and its
// code page. CharsetToCodePage maps Windows character-set numbers to code pages from a fixed
// table. GlobalDict is the program's one instance, made during static initialisation.
// A TDict is not synchronised: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The character set Clear() selects: Cyrillic (code page 1251).
inline constexpr int32_t kRussianCharset = 204;

// 1 (the default character set) -> 0; 85 -> 65001 (UTF-8); a Windows character set of the
// table (0 ANSI -> 1252, 204 Russian -> 1251, ...) -> its ANSI code page; anything else,
// OEM (255) included, -> 0.
int32_t CharsetToCodePage(int32_t charset);

// Base of the objects a TDict owns; deleted through this type.
class TDictObject {
 public:
  virtual ~TDictObject() = default;
};

class TDict {
 public:
  TDict();  // empty, Charset 204, CodePage 1251
  ~TDict() = default;
  TDict(const TDict&) = delete;
  TDict& operator=(const TDict&) = delete;

  // Frees every entry's object, empties the list, selects kRussianCharset.
  void Clear();

  int32_t Charset() const { return charset_; }
  int32_t CodePage() const { return code_page_; }
  // Selects a character set; CodePage becomes CharsetToCodePage(charset).
  void SetCharset(int32_t charset);

  // Adds `key` with `object` (may be null). A key already present (in any case) is kept
  // with its object; then `object` is freed and the result is false.
  bool Add(std::string_view key, std::unique_ptr<TDictObject> object = nullptr);
  bool Contains(std::string_view key) const;
  // The object of `key`, owned by the dictionary; null when the key is absent or has none.
  TDictObject* Find(std::string_view key) const;
  // Removes `key` and frees its object; false when absent.
  bool Remove(std::string_view key);
  std::size_t Count() const { return entries_.size(); }
  // The keys in sorted order, each as first added.
  std::vector<std::string> Keys() const;

 private:
  struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  int32_t charset_ = kRussianCharset;
  int32_t code_page_ = 0;
  std::map<std::string, std::unique_ptr<TDictObject>, CaseInsensitiveLess> entries_;
};

// The program's one dictionary; constructed before main runs, usable from any static
// initialiser too.
TDict& GlobalDict();

}  // namespace quillet
