#include "xml/xml.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/format.h"
#include "xml/copy.h"

namespace quillet::xml {
namespace {

// Messages. Offsets count bytes from the start of the input.
constexpr char kMalformedAt[] = "Error: %s at offset %s";
constexpr char kUnknownEntity[] = "unknown entity \"&%s;\"";
constexpr char kBareAmpersand[] = "unescaped \"&\" (not a reference)";
constexpr char kBadCharReference[] = "malformed character reference";
constexpr char kNulByte[] = "NUL byte in the document";
constexpr char kTooDeep[] = "elements nested deeper than %s levels";
constexpr char kUnrecognizedTag[] = "Unrecognized tag";
constexpr char kBadStartTag[] = "Error parsing start element tag";
constexpr char kBadAttribute[] = "Error parsing element attribute";
constexpr char kBadEndTag[] = "Error parsing end element tag";
constexpr char kTagMismatch[] = "Start-end tags mismatch";
constexpr char kBadPi[] = "Error parsing document declaration/processing instruction";
constexpr char kBadComment[] = "Error parsing comment";
constexpr char kBadCData[] = "Error parsing CDATA section";
constexpr char kBadDoctype[] = "Error parsing document type declaration";

std::string MessageAt(std::string_view what, size_t offset) {
  return Format(kMalformedAt, {what, std::to_string(offset)});
}

// Byte classes of the reader.
enum : uint8_t { kSpace = 1, kNameStart = 2, kNameChar = 4 };
constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> classes{};
  for (unsigned char c : {' ', '\t', '\r', '\n'}) classes[c] = kSpace;
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 128) {
      classes[c] = kNameStart | kNameChar;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      classes[c] = kNameChar;
    }
  }
  return classes;
}
constexpr std::array<uint8_t, 256> kCharClass = MakeCharClasses();

bool Is(char c, uint8_t char_class) {
  return (kCharClass[static_cast<unsigned char>(c)] & char_class) != 0;
}
char* SkipSpace(char* p) {
  while (Is(*p, kSpace)) ++p;
  return p;
}
char* SkipName(char* p) {
  while (Is(*p, kNameChar)) ++p;
  return p;
}
// Skips bytes 1 to 32 (the reader's copy ends in its only NUL). The white space between tags
// varies in length with the nesting, which a byte loop keeps mispredicting: 16 bytes are
// looked at a time (the arena keeps bytes readable after the copy's NUL).
char* SkipBlank(char* p) {
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi8(1);
  const __m128i max_blank = _mm_set1_epi8(31);
  while (true) {
    // Byte - 1 is at most 31 for bytes 1 to 32; a NUL wraps to 255.
    const __m128i shifted = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), one);
    const __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(shifted, max_blank), shifted);
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFU;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#else
  while (static_cast<unsigned char>(*p) - 1U < 32U) ++p;
  return p;
#endif
}
// Names are short: comparing them inline beats a call into the C library.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool AllBelowOrAtSpace(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 32) return false;
  }
  return true;
}

// The first byte at or after `p` that is `stop`, '&' or NUL (the copy's end stops every scan):
// the end of an attribute value or of text, or a reference in it. Loads 16 bytes at a time:
// the arena keeps bytes readable after the copy's NUL.
char* FindStop(char* p, char stop) {
#if defined(__SSE2__)
  const __m128i stops = _mm_set1_epi8(stop);
  const __m128i amps = _mm_set1_epi8('&');
  const __m128i nuls = _mm_setzero_si128();
  while (true) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i found =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, stops), _mm_cmpeq_epi8(bytes, amps)),
                     _mm_cmpeq_epi8(bytes, nuls));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(found));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  while (*p != stop && *p != '&' && *p != '\0') ++p;
  return p;
#endif
}

// The first occurrence of `pattern` at or after `from` in the NUL-terminated buffer.
char* Find(char* from, const char* end, std::string_view pattern) {
  const size_t at = std::string_view(from, static_cast<size_t>(end - from)).find(pattern);
  return at == std::string_view::npos ? nullptr : from + at;
}


bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes the reference that starts at amp[0] == '&': stores its byte in `byte` and returns
// the pointer just past its ';', or returns nullptr with `error` set. The copy's NUL ends
// every scan, and no byte that ends a run (a quote, '<') can continue a reference.
char* DecodeReference(char* amp, char& byte, std::string& error) {
  char* p = amp + 1;
  if (*p == '#') {
    ++p;
    const bool hex = *p == 'x';
    if (hex) ++p;
    // Only the low 8 bits of the number count, so the sum never overflows.
    unsigned value = 0;
    const char* const digits_start = p;
    while (hex ? IsHexDigit(*p) : (*p >= '0' && *p <= '9')) {
      value = (hex ? value * 16 + HexValue(*p) : value * 10 + (*p - '0')) & 0xFF;
      ++p;
    }
    if (p == digits_start || *p != ';') {
      error = kBadCharReference;
      return nullptr;
    }
    byte = static_cast<char>(value);
    return p + 1;
  }
  const char* const name_start = p;
  while (IsAsciiAlnum(*p) && p - name_start < 32) ++p;
  if (p == name_start || *p != ';') {
    error = kBareAmpersand;
    return nullptr;
  }
  const std::string_view name(name_start, static_cast<size_t>(p - name_start));
  if (name == "amp") {
    byte = '&';
  } else if (name == "lt") {
    byte = '<';
  } else if (name == "gt") {
    byte = '>';
  } else if (name == "quot") {
    byte = '"';
  } else if (name == "apos") {
    byte = '\'';
  } else {
    error = Format(kUnknownEntity, {name});
    return nullptr;
  }
  return p + 1;
}

}  // namespace

// One pass over a copy of the input that the document owns: names and values are views into
// that copy, references are decoded in place (a reference is never shorter than its byte).
// The copy ends in a NUL byte that no input byte equals, so scanning needs no bounds checks.
//
// Malformed markup anywhere (also after the root element) fails at once. A fault of content
// (a bad reference, nesting too deep) is kept while the markup is checked to its end, and
// only then reported: malformed markup takes precedence, then a missing root element.
class Reader {
 public:
  static std::shared_ptr<Document> ReadDocument(std::string_view bytes, size_t nul_offset) {
    auto document = std::make_shared<Document>();
    document->read_size_ = bytes.size();
    // Room for the copy and the nodes of a small document in one block (its nodes, attributes
    // and lists take about three times its size); a large document's copy gets a block of its
    // own and its nodes follow in further blocks.
    document->arena_.Reserve(bytes.size() * 4 + 1024);
    char* const buffer = document->arena_.AllocateArray<char>(bytes.size() + 1);
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    Reader(*document, buffer, buffer + bytes.size(), nul_offset).Run();
    return document;
  }

 private:
  struct Open;
  // Working lists, kept per thread so that reading allocates nothing for them once warm.
  struct Scratch {
    std::vector<Open> open;
    std::vector<Node*> children;  // children of the open elements, innermost last
    std::vector<Attribute> attributes;
    std::unordered_map<std::string_view, size_t> attribute_index;
  };
  // Lends the thread's scratch lists, emptied, for one reading.
  class ScratchLease {
   public:
    ScratchLease() : scratch_(ThreadScratch()) {}
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
      // Lists grown by a very large document give their memory back.
      constexpr size_t kKeep = 4096;
      if (scratch_.open.capacity() > kKeep) std::vector<Open>().swap(scratch_.open);
      if (scratch_.children.capacity() > kKeep) std::vector<Node*>().swap(scratch_.children);
      if (scratch_.attributes.capacity() > kKeep) {
        std::vector<Attribute>().swap(scratch_.attributes);
      }
      scratch_.open.clear();
      scratch_.children.clear();
      scratch_.attributes.clear();
      if (scratch_.attribute_index.bucket_count() > kKeep) {
        std::unordered_map<std::string_view, size_t>().swap(scratch_.attribute_index);
      }
      scratch_.attribute_index.clear();
    }
    Scratch& get() { return scratch_; }

   private:
    static Scratch& ThreadScratch() {
      thread_local Scratch scratch;
      return scratch;
    }
    Scratch& scratch_;
  };

  Reader(Document& document, char* begin, char* end, size_t nul_offset)
      : document_(document),
        begin_(begin),
        end_(end),
        nul_offset_(nul_offset),
        open_(lease_.get().open),
        children_(lease_.get().children),
        attributes_(lease_.get().attributes),
        attribute_index_(lease_.get().attribute_index) {}

  void Run() {
    char* p = begin_;
    while (*p != '\0') {
      if (*p == '<') {
        p = Markup(p + 1);
        continue;
      }
      if (building_ && !open_.empty()) {
        p = Text(p);
        continue;
      }
      // Text outside every element is skipped, as is anything after the root element.
      p = static_cast<char*>(std::memchr(p, '<', static_cast<size_t>(end_ - p)));
      if (p == nullptr) p = end_;
    }
    if (!open_.empty()) Malformed(kTagMismatch, p);
    if (!root_seen_) {
      if (nul_offset_ != std::string_view::npos) Malformed(kNulByte, p);
      throw XmlError(kNoRootElement);
    }
    if (!content_error_.empty()) throw XmlError(content_error_);
  }

  struct Open {
    Node* node;  // nullptr while nothing is built
    std::string_view name;
    size_t children_from;  // this element's children start here in children_
    // A declaration whose attributes end in ">" holds what follows up to its end tag; that
    // content is checked but not kept.
    bool declaration = false;
    bool building_after = false;  // building_ once the declaration ends
  };

  // Malformed markup. A document cut short by a raw NUL names the NUL instead.
  [[noreturn]] void Malformed(std::string_view what, const char* at) const {
    if (nul_offset_ != std::string_view::npos) throw XmlError(MessageAt(kNulByte, nul_offset_));
    throw XmlError(MessageAt(what, static_cast<size_t>(at - begin_)));
  }

  // A fault of content: the first one is reported once the markup has been checked.
  void ContentError(std::string_view what, const char* at) {
    if (content_error_.empty()) content_error_ = MessageAt(what, static_cast<size_t>(at - begin_));
    building_ = false;
  }

  // Decodes in place the run from `begin` up to the first `stop` or NUL byte, `amp` being its
  // first '&': `out` gets the decoded bytes, and the stop is returned. A bad reference makes a
  // content error, clears `ok` and is returned itself: the bytes before it may have been
  // rewritten (even to NULs), those from it on are as read. Each piece between references is
  // found and moved in one pass (a reference is never shorter than its byte, so the write side
  // stays behind).
  char* DecodeRun(char* begin, char* amp, char stop, std::string_view& out, bool& ok) {
    char* write = amp;
    char* read = amp;
    do {
      char byte;
      char* const next = DecodeReference(read, byte, decode_error_);
      if (next == nullptr) {
        ContentError(decode_error_, read);
        ok = false;
        return read;
      }
      *write++ = byte;
      char* const run_end = FindStop(next, stop);
      const size_t run = static_cast<size_t>(run_end - next);
      detail::MoveBytes(write, next, run);
      write += run;
      read = run_end;
    } while (*read == '&');
    out = std::string_view(begin, static_cast<size_t>(write - begin));
    ok = true;
    return read;
  }

  void Attach(Node* node) {
    if (open_.empty()) {
      document_.nodes_.Append(document_.arena_, node);
    } else {
      node->parent_ = open_.back().node;
      children_.push_back(node);
    }
  }

  // Text inside an element, up to the next '<' or the end; returns where it ends.
  char* Text(char* begin) {
    // White space between tags is the common case: it is dropped before anything else. Bytes
    // 1 to 32 count as white space here; the only NUL is the copy's end.
    char* const p = SkipBlank(begin);
    if (*p == '<' || *p == '\0') return p;
    char* end = FindStop(p, '<');
    std::string_view text;
    if (*end == '&') {
      char* const amp = end;
      bool ok;
      end = DecodeRun(begin, amp, '<', text, ok);
      // Nothing more is built: the caller skips the rest of the text from the bad reference.
      if (!ok) return end;
      // Text whose first byte after the white space is plain is not white space; text that
      // starts with a reference may be white space written as references.
      if (amp == p && AllBelowOrAtSpace(text)) return end;
    } else {
      text = std::string_view(begin, static_cast<size_t>(end - begin));
    }
    Attach(document_.NewNode(NodeType::kText, {}, text));
    return end;
  }

  // A repeated name keeps its first place and takes the last value.
  void AddAttribute(char* name_begin, char* name_end, char* value_begin, char* amp,
                    char* value_end) {
    std::string_view value(value_begin, static_cast<size_t>(value_end - value_begin));
    if (amp != nullptr) {
      bool ok;
      DecodeRun(value_begin, amp, *value_end, value, ok);
      if (!ok) return;
    }
    const std::string_view name(name_begin, static_cast<size_t>(name_end - name_begin));
    // Few attributes: a linear search is cheapest. Many: index them so that a crafted element
    // with thousands of attributes stays linear.
    constexpr size_t kIndexFrom = 16;
    if (attributes_.size() < kIndexFrom) {
      // A bit per hash of the names so far: a name whose bit is clear is new.
      const size_t hash = static_cast<unsigned char>(name.front()) + name.size() * 7 +
                          static_cast<unsigned char>(name.back());
      const uint64_t bit = uint64_t{1} << (hash & 63);
      if ((attribute_hashes_ & bit) != 0) {
        for (Attribute& seen : attributes_) {
          if (SameName(seen.name, name)) {
            seen.value = value;
            return;
          }
        }
      }
      attribute_hashes_ |= bit;
    } else {
      if (attribute_index_.empty()) {
        for (size_t i = 0; i < attributes_.size(); ++i) attribute_index_[attributes_[i].name] = i;
      }
      auto [it, inserted] = attribute_index_.try_emplace(name, attributes_.size());
      if (!inserted) {
        attributes_[it->second].value = value;
        return;
      }
    }
    attributes_.push_back(Attribute{name, value});
  }

  // Attributes from `p` to the end of the tag ("/>" or ">"); keeps them in attributes_ when
  // `keep`. Returns the position after the tag.
  char* Attributes(char* p, bool keep, bool& self_closed) {
    attributes_.clear();
    attribute_hashes_ = 0;
    if (!attribute_index_.empty()) attribute_index_.clear();
    while (true) {
      p = SkipSpace(p);
      if (Is(*p, kNameStart)) {
        char* const name_begin = p;
        char* const name_end = SkipName(p);
        p = SkipSpace(name_end);
        if (*p != '=') Malformed(kBadAttribute, p);
        p = SkipSpace(p + 1);
        const char quote = *p;
        if (quote != '"' && quote != '\'') Malformed(kBadAttribute, p);
        char* const value_begin = ++p;
        char* amp = nullptr;
        while (true) {
          p = FindStop(p, quote);
          if (*p == quote) break;
          if (*p == '\0') Malformed(kBadAttribute, value_begin);
          if (amp == nullptr) amp = p;
          ++p;
        }
        char* const value_end = p++;
        // The next attribute needs white space before it.
        if (Is(*p, kNameStart)) Malformed(kBadAttribute, p);
        if (keep && building_) AddAttribute(name_begin, name_end, value_begin, amp, value_end);
      } else if (*p == '/') {
        if (p[1] != '>') Malformed(kBadStartTag, p + 1);
        self_closed = true;
        return p + 2;
      } else if (*p == '>') {
        return p + 1;
      } else {
        Malformed(kBadStartTag, p);
      }
    }
  }

  // An exact-size copy in the arena of the items of `scratch` from `from` on (an element has a
  // few children and attributes: a loop beats a call into the C library).
  template <typename T>
  detail::ArenaArray<T> Keep(const std::vector<T>& scratch, size_t from = 0) {
    detail::ArenaArray<T> kept;
    const size_t count = scratch.size() - from;
    if (count == 0) return kept;
    if (count > UINT32_MAX) throw std::length_error("xml: too many items");
    kept.data = document_.arena_.AllocateArray<T>(count);
    for (size_t i = 0; i < count; ++i) kept.data[i] = scratch[from + i];
    kept.size = kept.capacity = static_cast<uint32_t>(count);
    return kept;
  }
  detail::ArenaArray<Attribute> KeptAttributes() { return Keep(attributes_); }

  // True when the name at `p` is `expected`, a name read earlier: its bytes follow and then a
  // byte that cannot continue a name.
  bool NameIs(const char* p, std::string_view expected) const {
    const size_t size = expected.size();
#if defined(__SSE2__)
    if (size < 16) {
      // Both lie in the document's copy, which stays readable 16 bytes past its end.
      const __m128i found = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i wanted = _mm_loadu_si128(reinterpret_cast<const __m128i*>(expected.data()));
      const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(found, wanted)));
      const unsigned all = (1U << size) - 1;
      return (same & all) == all && !Is(p[size], kNameChar);
    }
#endif
    return static_cast<size_t>(end_ - p) >= size && std::memcmp(p, expected.data(), size) == 0 &&
           !Is(p[size], kNameChar);
  }

  // After "<".
  char* Markup(char* p) {
    if (Is(*p, kNameStart)) return StartTag(p);
    if (*p == '/') return EndTag(p + 1);
    if (*p == '?') return Question(p + 1);
    if (*p == '!') return Exclamation(p + 1);
    Malformed(kUnrecognizedTag, p);
  }

  char* StartTag(char* p) {
    char* const name_begin = p;
    p = SkipName(p);
    const std::string_view name(name_begin, static_cast<size_t>(p - name_begin));
    if (open_.empty()) root_seen_ = true;
    if (building_ && open_.size() >= static_cast<size_t>(kMaxDepth)) {
      ContentError(Format(kTooDeep, {std::to_string(kMaxDepth)}), name_begin);
    }
    bool self_closed = false;
    if (*p == '>') {
      ++p;
      attributes_.clear();
    } else if (*p == '/') {
      if (p[1] != '>') Malformed(kBadStartTag, p + 1);
      p += 2;
      self_closed = true;
      attributes_.clear();
    } else if (Is(*p, kSpace)) {
      p = Attributes(p, true, self_closed);
    } else {
      Malformed(kBadStartTag, p);
    }

    Node* node = nullptr;
    if (building_) {
      node = document_.NewNode(NodeType::kElement, name, {});
      node->attributes_ = KeptAttributes();
      Attach(node);
    }
    if (self_closed) {
      if (open_.empty()) building_ = false;  // the root element is complete
    } else {
      open_.push_back(Open{node, name, children_.size()});
    }
    return p;
  }

  // After "</".
  char* EndTag(char* p) {
    if (open_.empty()) Malformed(kTagMismatch, p);
    const Open& top = open_.back();
    if (!NameIs(p, top.name)) Malformed(kTagMismatch, p);
    p = SkipSpace(p + top.name.size());
    if (*p != '>') Malformed(kBadEndTag, p);
    if (building_ && top.node != nullptr) top.node->children_ = Keep(children_, top.children_from);
    children_.resize(top.children_from);
    if (top.declaration) {
      building_ = top.building_after;
    } else if (open_.size() == 1) {
      building_ = false;  // the root element is complete
    }
    open_.pop_back();
    return p + 1;
  }

  // After "<?": a processing instruction, or the declaration when its target is "xml" in any
  // case.
  char* Question(char* p) {
    char* const target = p;
    if (!Is(*p, kNameStart)) Malformed(kBadPi, p);
    p = SkipName(p);
    const std::string_view name(target, static_cast<size_t>(p - target));
    const bool declaration = name.size() == 3 && (name[0] | 0x20) == 'x' &&
                             (name[1] | 0x20) == 'm' && (name[2] | 0x20) == 'l';
    if (declaration && !open_.empty()) Malformed(kBadPi, p);
    // Only the first declaration counts, and only before the root element.
    const bool keep = building_ && (!declaration || !document_.has_declaration_);
    std::string_view value;
    if (*p == '?') {
      if (p[1] != '>') Malformed(kBadPi, p + 1);
      p += 2;
      attributes_.clear();
    } else if (Is(*p, kSpace)) {
      p = SkipSpace(p);
      char* const close = Find(p, end_, "?>");
      if (close == nullptr) Malformed(kBadPi, p);
      if (declaration) {
        // The declaration's attributes read like an element's, with its "?>" taken for "/>";
        // reading goes on after the first "/>" (or ">") that ends them.
        *close = '/';
        bool self_closed = false;
        p = Attributes(p, keep, self_closed);
        if (!self_closed) {
          if (keep && building_) {
            document_.has_declaration_ = true;
            document_.declaration_ = KeptAttributes();
          }
          open_.push_back(Open{nullptr, name, children_.size(), true, building_});
          building_ = false;
          return p;
        }
      } else {
        value = std::string_view(p, static_cast<size_t>(close - p));
        p = close + 2;
      }
    } else {
      Malformed(kBadPi, p);
    }
    if (keep && building_) {
      if (declaration) {
        document_.has_declaration_ = true;
        document_.declaration_ = KeptAttributes();
      } else {
        Attach(document_.NewNode(NodeType::kProcessingInstruction, name, value));
      }
    }
    return p;
  }

  // After "<!": a comment, a CDATA section or a DOCTYPE.
  char* Exclamation(char* p) {
    if (p[0] == '-') {
      if (p[1] != '-') Malformed(kBadComment, p + 1);
      char* const body = p + 2;
      char* const close = Find(body, end_, "-->");
      if (close == nullptr) Malformed(kBadComment, body);
      if (building_) {
        Attach(document_.NewNode(NodeType::kComment, {},
                                 std::string_view(body, static_cast<size_t>(close - body))));
      }
      return close + 3;
    }
    if (p[0] == '[') {
      if (std::strncmp(p + 1, "CDATA[", 6) != 0) Malformed(kBadCData, p + 1);
      char* const body = p + 7;
      char* const close = Find(body, end_, "]]>");
      if (close == nullptr) Malformed(kBadCData, body);
      if (building_) {
        Attach(document_.NewNode(NodeType::kCData, {},
                                 std::string_view(body, static_cast<size_t>(close - body))));
      }
      return close + 3;
    }
    if (std::strncmp(p, "DOCTYPE", 7) == 0) {
      if (!open_.empty()) Malformed(kBadDoctype, p);
      return SkipDoctype(p + 7);
    }
    Malformed(kUnrecognizedTag, p);
  }

  // A DOCTYPE's body: markup declarations nest in "<!...>", an internal subset may hold
  // quoted strings, comments, PIs and conditional sections "<![...]]>" that nest.
  char* SkipDoctype(char* s) {
    size_t depth = 0;
    while (*s != '\0') {
      if (s[0] == '<' && s[1] == '!' && s[2] != '-') {
        if (s[2] == '[') {
          s = SkipConditionalSection(s + 3);
        } else {
          s += 2;
          ++depth;
        }
      } else if (s[0] == '<' || s[0] == '"' || s[0] == '\'') {
        s = SkipDoctypeItem(s);
      } else if (s[0] == '>') {
        if (depth == 0) return s + 1;
        --depth;
        ++s;
      } else {
        ++s;
      }
    }
    Malformed(kBadDoctype, s);
  }

  char* SkipConditionalSection(char* s) {
    size_t depth = 0;
    while (*s != '\0') {
      if (s[0] == '<' && s[1] == '!' && s[2] == '[') {
        s += 3;
        ++depth;
      } else if (s[0] == ']' && s[1] == ']' && s[2] == '>') {
        s += 3;
        if (depth == 0) return s;
        --depth;
      } else {
        ++s;
      }
    }
    Malformed(kBadDoctype, s);
  }

  // A quoted string, "<?...?>" or "<!--...-->" inside a DOCTYPE.
  char* SkipDoctypeItem(char* s) {
    char* close = nullptr;
    size_t skip = 0;
    if (s[0] == '"' || s[0] == '\'') {
      close = static_cast<char*>(std::memchr(s + 1, s[0], static_cast<size_t>(end_ - s - 1)));
      skip = 1;
    } else if (s[1] == '?') {
      close = Find(s + 2, end_, "?>");
      skip = 2;
    } else if (s[1] == '!' && s[2] == '-' && s[3] == '-') {
      close = Find(s + 4, end_, "-->");
      skip = 3;
    }
    if (close == nullptr) Malformed(kBadDoctype, s);
    return close + skip;
  }

  Document& document_;
  char* const begin_;
  char* const end_;  // the terminating NUL
  const size_t nul_offset_;
  bool building_ = true;  // nodes are made until the root element ends or content fails
  bool root_seen_ = false;
  std::string content_error_;
  std::string decode_error_;
  uint64_t attribute_hashes_ = 0;  // of the names in attributes_ while they are searched linearly
  ScratchLease lease_;
  std::vector<Open>& open_;
  std::vector<Node*>& children_;
  std::vector<Attribute>& attributes_;
  std::unordered_map<std::string_view, size_t>& attribute_index_;
};

std::shared_ptr<Document> Read(std::string_view bytes) {
  // The document ends at the first raw NUL: what follows is ignored like any trailing content,
  // and a document that is not complete by then is an error that names the NUL.
  const size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return Reader::ReadDocument(bytes, nul);
}
}  // namespace quillet::xml
