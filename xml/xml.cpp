#include "xml/xml.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <utility>

namespace quillet::xml {
namespace {

// Messages of the reader. Offsets count bytes from the start of the input.
constexpr char kAttributeNotFound[] = "Attribute \"%s\" is not found";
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

constexpr char kCrLf[] = "\r\n";

// Replaces the first "%s" of `format` with each argument in turn.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string text(format);
  size_t from = 0;
  for (std::string_view arg : args) {
    const size_t at = text.find("%s", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, arg);
    from = at + arg.size();
  }
  return text;
}

std::string MessageAt(std::string_view what, size_t offset) {
  return Format(kMalformedAt, {what, std::to_string(offset)});
}

// Byte classes of the reader.
// kValueStop ends a run of an attribute value.
enum : uint8_t { kSpace = 1, kNameStart = 2, kNameChar = 4, kValueStop = 8 };
constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> classes{};
  for (unsigned char c : {' ', '\t', '\r', '\n'}) classes[c] = kSpace;
  for (unsigned char c : {'"', '\'', '&', '\0'}) classes[c] |= kValueStop;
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
// Names are short: comparing them inline beats a call into the C library.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool AllBelowOrAtSpace(const char* p, const char* end) {
  for (; p != end; ++p) {
    if (static_cast<unsigned char>(*p) > 32) return false;
  }
  return true;
}

// The first occurrence of `pattern` at or after `from` in the NUL-terminated buffer.
char* Find(char* from, const char* end, std::string_view pattern) {
  const size_t at = std::string_view(from, static_cast<size_t>(end - from)).find(pattern);
  return at == std::string_view::npos ? nullptr : from + at;
}

// Byte classes for escaping: 0 = as is, 1 = replaced by a reference, 2 = dropped.
constexpr std::array<unsigned char, 256> MakeEscapeClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 32; ++c) classes[c] = 2;
  for (unsigned char c : {'&', '<', '>', '"', '\t', '\r', '\n'}) classes[c] = 1;
  return classes;
}
constexpr std::array<unsigned char, 256> kEscapeClass = MakeEscapeClasses();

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

// Decodes the reference that starts at amp[0] == '&' and ends before `end`: stores its byte in
// `byte` and returns the pointer just past its ';', or returns nullptr with `error` set.
const char* DecodeReference(const char* amp, const char* end, char& byte, std::string& error) {
  const char* p = amp + 1;
  if (p < end && *p == '#') {
    ++p;
    const bool hex = p < end && *p == 'x';
    if (hex) ++p;
    // Only the low 8 bits of the number count, so the sum never overflows.
    unsigned value = 0;
    const char* const digits_start = p;
    while (p < end && (hex ? IsHexDigit(*p) : (*p >= '0' && *p <= '9'))) {
      value = (hex ? value * 16 + HexValue(*p) : value * 10 + (*p - '0')) & 0xFF;
      ++p;
    }
    if (p == digits_start || p >= end || *p != ';') {
      error = kBadCharReference;
      return nullptr;
    }
    byte = static_cast<char>(value);
    return p + 1;
  }
  const char* const name_start = p;
  while (p < end && IsAsciiAlnum(*p) && p - name_start < 32) ++p;
  if (p == name_start || p >= end || *p != ';') {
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

// ---------------------------------------------------------------------------------------------
// Arena

namespace detail {

char* Arena::NewBlock(size_t size) {
  auto block = std::make_unique_for_overwrite<char[]>(size);
  char* const start = block.get();
  if (!first_block_) {
    first_block_ = std::move(block);
  } else {
    more_blocks_.push_back(std::move(block));
  }
  return start;
}

void* Arena::AllocateSlow(size_t size, size_t align) {
  if (size + align > kMaxBlockSize / 4) {
    // A large item gets a block of its own; the current block keeps serving small ones.
    char* const start = NewBlock(size + align);
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(start) + align - 1) &
                                   ~(uintptr_t{align} - 1));
  }
  next_ = NewBlock(next_block_size_);
  end_ = next_ + next_block_size_;
  next_block_size_ = std::min(next_block_size_ * 2, kMaxBlockSize);
  return Allocate(size, align);
}

void Arena::Reserve(size_t size) {
  size = std::min(size, kMaxBlockSize);
  if (next_ != nullptr && static_cast<size_t>(end_ - next_) >= size) return;
  next_ = NewBlock(size);
  end_ = next_ + size;
  next_block_size_ = std::min(std::max(next_block_size_, size * 2), kMaxBlockSize);
}

std::string_view Arena::Copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* copy = AllocateArray<char>(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  return {copy, bytes.size()};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Reading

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
    // Room for the copy and the nodes of a small document in one block; a large document's
    // copy gets a block of its own and its nodes follow in further blocks.
    document->arena_.Reserve(bytes.size() * 3 + 512);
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

  // Decodes [begin, end) in place, `amp` being its first '&' or nullptr; false (and a content
  // error) for a bad reference.
  bool Decode(char* begin, char* amp, char* end, std::string_view& out) {
    if (amp == nullptr) {
      out = std::string_view(begin, static_cast<size_t>(end - begin));
      return true;
    }
    return DecodeReferences(begin, amp, end, out);
  }

  bool DecodeReferences(char* begin, char* amp, char* end, std::string_view& out) {
    char* write = amp;
    const char* read = amp;
    while (true) {
      char byte;
      const char* next = DecodeReference(read, end, byte, decode_error_);
      if (next == nullptr) {
        ContentError(decode_error_, read);
        return false;
      }
      *write++ = byte;
      read = next;
      const char* next_amp =
          static_cast<const char*>(std::memchr(read, '&', static_cast<size_t>(end - read)));
      const char* run_end = next_amp != nullptr ? next_amp : end;
      if (run_end != read) std::memmove(write, read, static_cast<size_t>(run_end - read));
      write += run_end - read;
      read = run_end;
      if (next_amp == nullptr) break;
    }
    out = std::string_view(begin, static_cast<size_t>(write - begin));
    return true;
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
    char* end = static_cast<char*>(std::memchr(begin, '<', static_cast<size_t>(end_ - begin)));
    if (end == nullptr) end = end_;
    // White space between tags is the common case: it is dropped before anything else.
    if (AllBelowOrAtSpace(begin, end)) return end;
    char* const amp =
        static_cast<char*>(std::memchr(begin, '&', static_cast<size_t>(end - begin)));
    std::string_view text;
    if (!Decode(begin, amp, end, text)) return end;
    if (amp != nullptr && AllBelowOrAtSpace(text.data(), text.data() + text.size())) {
      return end;  // white space written as references
    }
    Attach(document_.NewNode(NodeType::kText, {}, text));
    return end;
  }

  // A repeated name keeps its first place and takes the last value.
  void AddAttribute(char* name_begin, char* name_end, char* value_begin, char* amp,
                    char* value_end) {
    std::string_view value;
    if (!Decode(value_begin, amp, value_end, value)) return;
    const std::string_view name(name_begin, static_cast<size_t>(name_end - name_begin));
    // Few attributes: a linear search is cheapest. Many: index them so that a crafted element
    // with thousands of attributes stays linear.
    constexpr size_t kIndexFrom = 16;
    if (attributes_.size() < kIndexFrom) {
      for (Attribute& seen : attributes_) {
        if (SameName(seen.name, name)) {
          seen.value = value;
          return;
        }
      }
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
    attribute_index_.clear();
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
          while (!Is(*p, kValueStop)) ++p;
          if (*p == quote) break;
          if (*p == '\0') Malformed(kBadAttribute, value_begin);
          if (*p == '&' && amp == nullptr) amp = p;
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

  detail::ArenaArray<Attribute> KeptAttributes() {
    detail::ArenaArray<Attribute> kept;
    if (!attributes_.empty()) {
      kept.Reserve(document_.arena_, attributes_.size());
      std::copy(attributes_.begin(), attributes_.end(), kept.data);
      kept.size = static_cast<uint32_t>(attributes_.size());
    }
    return kept;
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
    char* const name_begin = p;
    p = SkipName(p);
    if (!SameName(std::string_view(name_begin, static_cast<size_t>(p - name_begin)), top.name)) {
      Malformed(kTagMismatch, name_begin);
    }
    p = SkipSpace(p);
    if (*p != '>') Malformed(kBadEndTag, p);
    if (building_ && top.node != nullptr && children_.size() > top.children_from) {
      detail::ArenaArray<Node*>& kept = top.node->children_;
      const size_t count = children_.size() - top.children_from;
      kept.Reserve(document_.arena_, count);
      std::copy(children_.begin() + static_cast<ptrdiff_t>(top.children_from), children_.end(),
                kept.data);
      kept.size = static_cast<uint32_t>(count);
    }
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

// ---------------------------------------------------------------------------------------------
// Node

namespace {

Node* FirstElementIn(std::span<Node* const> nodes, std::string_view name) {
  for (Node* node : nodes) {
    if (node->is_element() && node->name() == name) return node;
  }
  return nullptr;
}

}  // namespace

const Attribute* Node::FindAttribute(std::string_view name) const {
  for (const Attribute& a : attributes()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void Node::SetAttribute(std::string_view name, std::string_view value) {
  for (Attribute& a : attributes_.view()) {
    if (a.name == name) {
      a.value = arena_->Copy(value);
      return;
    }
  }
  attributes_.Append(*arena_, Attribute{arena_->Copy(name), arena_->Copy(value)});
}

Node* Node::FirstChildElement(std::string_view name) const {
  return FirstElementIn(children(), name);
}

Node& Node::AppendElement(std::string_view name) {
  auto* node = new (arena_->Allocate(sizeof(Node), alignof(Node)))
      Node(arena_, NodeType::kElement, arena_->Copy(name), {});
  node->parent_ = this;
  children_.Append(*arena_, node);
  return *node;
}

Node& Node::AppendCopy(const Node& other) {
  // Built detached, then appended: `other` may be this node or one of its ancestors.
  Node* copy = Document::CopyTree(*arena_, other);
  copy->parent_ = this;
  children_.Append(*arena_, copy);
  return *copy;
}

// ---------------------------------------------------------------------------------------------
// Document

Node* Document::NewNode(NodeType type, std::string_view name, std::string_view value) {
  return new (arena_.Allocate(sizeof(Node), alignof(Node))) Node(&arena_, type, name, value);
}

Node* Document::CopyTree(detail::Arena& arena, const Node& source) {
  auto shallow = [&arena](const Node& from) {
    auto* copy = new (arena.Allocate(sizeof(Node), alignof(Node)))
        Node(&arena, from.type_, arena.Copy(from.name_), arena.Copy(from.value_));
    if (from.attributes_.size > 0) {
      copy->attributes_.Reserve(arena, from.attributes_.size);
      for (const Attribute& a : from.attributes()) {
        copy->attributes_.data[copy->attributes_.size++] =
            Attribute{arena.Copy(a.name), arena.Copy(a.value)};
      }
    }
    return copy;
  };
  Node* root = shallow(source);
  // Each entry is a source node whose copy still lacks its children.
  std::vector<std::pair<const Node*, Node*>> pending{{&source, root}};
  while (!pending.empty()) {
    auto [from, copy] = pending.back();
    pending.pop_back();
    if (from->children_.size == 0) continue;
    copy->children_.Reserve(arena, from->children_.size);
    for (const Node* child : from->children()) {
      Node* child_copy = shallow(*child);
      child_copy->parent_ = copy;
      copy->children_.data[copy->children_.size++] = child_copy;
      if (child->children_.size > 0) pending.emplace_back(child, child_copy);
    }
  }
  return root;
}

std::shared_ptr<Document> Document::Create(std::string_view root_name, std::string_view version,
                                           std::string_view encoding) {
  auto document = std::make_shared<Document>();
  const Attribute declaration[] = {{"version", version}, {"encoding", encoding}};
  document->SetDeclaration(declaration);
  document->AppendElement(root_name);
  return document;
}

Node* Document::root() const {
  for (Node* node : nodes()) {
    if (node->is_element()) return node;
  }
  return nullptr;
}

bool Document::UsesName(std::string_view name) const {
  std::vector<const Node*> pending(nodes().begin(), nodes().end());
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (!node->is_element()) continue;
    if (node->name() == name || node->FindAttribute(name) != nullptr) return true;
    for (const Node* child : node->children()) pending.push_back(child);
  }
  return false;
}

std::string Document::ResolveName(std::string_view name) const {
  if (name.empty() || UsesName(name)) return std::string(name);
  std::string variant(name);
  const char first = name.front();
  if (first >= 'A' && first <= 'Z') {
    variant.front() = static_cast<char>(first - 'A' + 'a');
    if (UsesName(variant)) return variant;
  } else if (first >= 'a' && first <= 'z') {
    variant.front() = static_cast<char>(first - 'a' + 'A');
    if (UsesName(variant)) return variant;
  }
  return std::string(name);
}

std::string Document::RequiredAttribute(const Node& element, std::string_view name) const {
  const std::string resolved = ResolveName(name);
  if (const Attribute* attribute = element.FindAttribute(resolved)) {
    return std::string(attribute->value);
  }
  std::vector<const Node*> chain;
  for (const Node* node = &element; node != nullptr; node = node->parent()) chain.push_back(node);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path.append((*it)->name());
    path.push_back('/');
  }
  path.append("@").append(resolved);
  throw XmlError(Format(kAttributeNotFound, {path}));
}

std::string Document::AttributeOr(const Node& element, std::string_view name,
                                  std::string_view fallback) const {
  const Attribute* attribute = element.FindAttribute(ResolveName(name));
  return std::string(attribute != nullptr ? attribute->value : fallback);
}

void Document::SetDeclaration(std::span<const Attribute> attributes) {
  has_declaration_ = true;
  declaration_ = {};
  declaration_.Reserve(arena_, attributes.size());
  for (const Attribute& a : attributes) {
    declaration_.Append(arena_, Attribute{arena_.Copy(a.name), arena_.Copy(a.value)});
  }
}

Node& Document::AppendElement(std::string_view name) {
  Node* node = NewNode(NodeType::kElement, arena_.Copy(name), {});
  nodes_.Append(arena_, node);
  return *node;
}

Node& Document::AppendCopy(const Node& node) {
  Node* copy = CopyTree(arena_, node);
  nodes_.Append(arena_, copy);
  return *copy;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Copies a short run without a call into the C library (names, most values); long runs go to
// memcpy. The loads overlap instead of looping, and never leave [from, from + count).
inline void CopyBytes(char* to, const char* from, size_t count) {
  if (count >= 8 && count <= 16) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + count - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + count - 8, &tail, 8);
  } else if (count >= 4 && count < 8) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + count - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + count - 4, &tail, 4);
  } else if (count < 4) {
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, count);
  }
}

inline char* PutTabsAt(char* to, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = '\t';
  return to + count;
}

// Appends to a string through a raw cursor: the string is grown ahead in steps and cut back to
// what was written when the sink goes.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) { Resize(out.size(), out.size() + 256); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(size()); }

  size_t size() const { return static_cast<size_t>(cursor_ - begin_); }
  char& at(size_t offset) { return begin_[offset]; }

  // Room for `count` more bytes; returns the cursor.
  char* Reserve(size_t count) {
    if (static_cast<size_t>(end_ - cursor_) < count) {
      Resize(size(), std::max(out_.size() * 2, size() + count + 256));
    }
    return cursor_;
  }
  void Advance(char* cursor) { cursor_ = cursor; }

  void Put(char c) {
    Reserve(1);
    *cursor_++ = c;
  }
  void Put(std::string_view bytes) {
    Reserve(bytes.size());
    CopyBytes(cursor_, bytes.data(), bytes.size());
    cursor_ += bytes.size();
  }
  void PutTabs(int count) {
    if (count <= 0) return;
    Reserve(static_cast<size_t>(count));
    cursor_ = PutTabsAt(cursor_, static_cast<size_t>(count));
  }

 private:
  void Resize(size_t used, size_t size) {
    out_.resize(size);
    begin_ = out_.data();
    cursor_ = begin_ + used;
    end_ = begin_ + size;
  }

  std::string& out_;
  char* begin_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

void PutEscaped(std::string_view bytes, Sink& sink) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // Room for the bytes as they are; an escape makes room for its own reference.
  char* out = sink.Reserve(bytes.size());
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const unsigned char escape_class = kEscapeClass[c];
    if (escape_class == 0) {
      *out++ = static_cast<char>(c);
      continue;
    }
    if (escape_class == 2) continue;  // other control bytes are dropped
    std::string_view reference;
    switch (c) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&quot;";
        break;
      case '\t':
        reference = "&#9;";
        break;
      case '\r':
        reference = "&#13;";
        break;
      default:  // '\n'
        reference = "&#10;";
        break;
    }
    sink.Advance(out);
    out = sink.Reserve(reference.size() + static_cast<size_t>(end - p));
    CopyBytes(out, reference.data(), reference.size());
    out += reference.size();
  }
  sink.Advance(out);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(kCrLf) != std::string_view::npos;
}

void PutAttributes(std::span<const Attribute> attributes, Sink& sink) {
  for (const Attribute& a : attributes) {
    char* out = sink.Reserve(a.name.size() + 3);
    *out++ = ' ';
    CopyBytes(out, a.name.data(), a.name.size());
    out += a.name.size();
    *out++ = '=';
    *out++ = '"';
    sink.Advance(out);
    PutEscaped(a.value, sink);
    sink.Put('"');
  }
}

void PutLeaf(const Node& node, Sink& sink) {
  switch (node.type()) {
    case NodeType::kText:
      PutEscaped(node.value(), sink);
      break;
    case NodeType::kComment:
      sink.Put("<!--");
      sink.Put(node.value());
      sink.Put("-->");
      break;
    case NodeType::kCData:
      sink.Put("<![CDATA[");
      sink.Put(node.value());
      sink.Put("]]>");
      break;
    case NodeType::kProcessingInstruction:
      sink.Put("<?");
      sink.Put(node.name());
      if (!node.value().empty()) {
        sink.Put(' ');
        sink.Put(node.value());
      }
      sink.Put("?>");
      break;
    case NodeType::kElement:
      break;
  }
}

// Writes "CR LF, tabs, <name attributes>" and returns the offset of the '>'.
size_t OpenTag(const Node& element, int level, Sink& sink) {
  const std::string_view name = element.name();
  const size_t tabs = level > 0 ? static_cast<size_t>(level) : 0;
  char* out = sink.Reserve(3 + tabs + name.size());
  *out++ = '\r';
  *out++ = '\n';
  out = PutTabsAt(out, tabs);
  *out++ = '<';
  CopyBytes(out, name.data(), name.size());
  sink.Advance(out + name.size());
  PutAttributes(element.attributes(), sink);
  sink.Put('>');
  return sink.size() - 1;
}

struct OpenElement {
  const Node* element;
  size_t next_child;
  size_t tag_end;    // offset of the start tag's '>'
  bool line_breaks;  // the content written so far holds a CR or LF
};

void CloseTag(const OpenElement& open, int level, Sink& sink) {
  if (sink.size() == open.tag_end + 1) {
    // Nothing was written inside: "<name .../>".
    sink.at(open.tag_end) = '/';
    sink.Put('>');
    return;
  }
  if (open.line_breaks) {
    // Content that ends with CR LF takes the tabs directly. Every node kind written today ends
    // in markup or in escaped text, so this holds only for content of kinds added later.
    const size_t size = sink.size();
    const bool ends_with_crlf =
        size >= open.tag_end + 3 && sink.at(size - 2) == '\r' && sink.at(size - 1) == '\n';
    if (!ends_with_crlf) sink.Put(kCrLf);
    sink.PutTabs(level);
  }
  const std::string_view name = open.element->name();
  char* out = sink.Reserve(name.size() + 3);
  *out++ = '<';
  *out++ = '/';
  CopyBytes(out, name.data(), name.size());
  out += name.size();
  *out++ = '>';
  sink.Advance(out);
}

void PutElement(const Node& root, int level, Sink& sink) {
  // Escaped text never holds a raw CR or LF, so the content has a line break exactly when it
  // holds a child element or a comment, CDATA section or PI whose text has one.
  std::vector<OpenElement> open;
  open.reserve(16);
  open.push_back({&root, 0, OpenTag(root, level, sink), false});
  while (!open.empty()) {
    OpenElement& top = open.back();
    const int depth = level + static_cast<int>(open.size()) - 1;
    if (top.next_child == top.element->child_count()) {
      CloseTag(top, depth, sink);
      open.pop_back();
      continue;
    }
    const Node& child = top.element->child(top.next_child++);
    if (child.is_element()) {
      top.line_breaks = true;
      const size_t tag_end = OpenTag(child, depth + 1, sink);
      open.push_back({&child, 0, tag_end, false});  // `top` is not used after this
    } else {
      PutLeaf(child, sink);
      if (child.type() != NodeType::kText && HasLineBreak(child.value())) top.line_breaks = true;
    }
  }
}

void PutNode(const Node& node, int level, Sink& sink) {
  if (node.is_element()) {
    PutElement(node, level, sink);
  } else {
    PutLeaf(node, sink);
  }
}

}  // namespace

void AppendEscaped(std::string_view bytes, std::string& out) {
  Sink sink(out);
  PutEscaped(bytes, sink);
}

void WriteNode(const Node& node, int level, std::string& out) {
  Sink sink(out);
  PutNode(node, level, sink);
}

void Write(const Document& document, std::string& out) {
  Sink sink(out);
  if (document.has_declaration()) {
    sink.Put("<?xml");
    PutAttributes(document.declaration(), sink);
    sink.Put("?>");
  }
  for (const Node* node : document.nodes()) PutNode(*node, 0, sink);
}

}  // namespace quillet::xml
