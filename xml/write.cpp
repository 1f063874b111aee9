#include "xml/xml.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "xml/copy.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillet::xml {
namespace {

constexpr char kCrLf[] = "\r\n";

// Byte classes for escaping: 0 = as is, 1 = replaced by a reference, 2 = dropped.
constexpr std::array<unsigned char, 256> MakeEscapeClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 32; ++c) classes[c] = 2;
  for (unsigned char c : {'&', '<', '>', '"', '\t', '\r', '\n'}) classes[c] = 1;
  return classes;
}
constexpr std::array<unsigned char, 256> kEscapeClass = MakeEscapeClasses();

using detail::MoveBytes;

// Writes go through a raw cursor that each writing function takes and returns, so that it stays
// in a register: room is made ahead with Reserve (which may move the buffer and so returns the
// cursor anew) and the string is cut back to the cursor by Finish. A sink that is not finished
// (an allocation failed) leaves the string as it was.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), finished_size_(out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(finished_size_); }

  // Room for about `expected` bytes, so that a document as large as expected is written
  // without growing the string again.
  char* Start(size_t expected) {
    const size_t used = out_.size();
    Resize(used + expected + 256);
    return begin_ + used;
  }
  // Room for `count` bytes at `cursor`.
  char* Reserve(char* cursor, size_t count) {
    if (static_cast<size_t>(end_ - cursor) >= count) return cursor;
    return Grow(cursor, count);
  }
  size_t Offset(const char* cursor) const { return static_cast<size_t>(cursor - begin_); }
  void Finish(const char* cursor) { finished_size_ = Offset(cursor); }

 private:
  [[gnu::noinline]] char* Grow(char* cursor, size_t count) {
    const size_t used = Offset(cursor);
    Resize(std::max(out_.size() * 2, used + count + 256));
    return begin_ + used;
  }
  void Resize(size_t size) {
    out_.resize(size);
    begin_ = out_.data();
    end_ = begin_ + size;
  }

  std::string& out_;
  size_t finished_size_;
  char* begin_ = nullptr;
  char* end_ = nullptr;
};

// Writes `count` TABs; needs room for `count` + 8 bytes (whole words are stored).
inline char* PutTabs(char* out, size_t count) {
  constexpr uint64_t kEightTabs = 0x0909090909090909;
  for (size_t i = 0; i < count; i += 8) std::memcpy(out + i, &kEightTabs, 8);
  return out + count;
}

inline char* PutRaw(char* out, std::string_view bytes, Sink& sink) {
  out = sink.Reserve(out, bytes.size());
  MoveBytes(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

#if defined(__SSE2__)
// A mask with bit i set when byte i of `bytes` needs escaping (a control byte or one of &<>").
inline unsigned EscapeMask(__m128i bytes) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(31)), bytes);
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('>')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
}
#endif

// How many bytes from `p` (of `count`) need no escaping. Loads stay inside [p, p + count).
inline size_t PlainRun(const char* p, size_t count) {
  size_t at = 0;
#if defined(__SSE2__)
  for (; at + 16 <= count; at += 16) {
    const unsigned mask = EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
    if (mask != 0) return at + static_cast<size_t>(__builtin_ctz(mask));
  }
  if (at + 8 <= count) {
    const unsigned mask =
        EscapeMask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + at))) & 0xFFU;
    if (mask != 0) return at + static_cast<size_t>(__builtin_ctz(mask));
    at += 8;
  }
#endif
  while (at < count && kEscapeClass[static_cast<unsigned char>(p[at])] == 0) ++at;
  return at;
}

// The names and values of a document live in its arena, which keeps bytes readable after each
// of them (detail::Arena::kReadSlack): they are checked and copied 16 bytes at a time, and a
// short one without a loop. Copies store whole words: the room made for them is kSlack larger.
constexpr size_t kSlack = detail::Arena::kReadSlack;
static_assert(kSlack >= 16);

inline size_t PlainRunOfArenaString(const char* p, size_t count) {
#if defined(__SSE2__)
  for (size_t at = 0; at < count; at += 16) {
    unsigned mask = EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
    if (count - at < 16) mask &= (1U << (count - at)) - 1;
    if (mask != 0) return at + static_cast<size_t>(__builtin_ctz(mask));
  }
  return count;
#else
  return PlainRun(p, count);
#endif
}

// Strings of up to kShortString bytes (names, most values and text) are copied 16 bytes at a
// time instead of through a call into the C library.
constexpr size_t kShortString = 64;

inline void CopyArenaString(char* to, const char* from, size_t count) {
#if defined(__SSE2__)
  if (count <= kShortString) {
    for (size_t at = 0; at < count; at += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
    }
    return;
  }
#endif
  MoveBytes(to, from, count);
}

// The reference that replaces each byte of escape class 1, padded to 8 bytes so that it is
// stored in one step.
struct Reference {
  char bytes[8];
  size_t size;
};
constexpr std::array<Reference, 256> MakeReferences() {
  std::array<Reference, 256> references{};
  const auto set = [&references](unsigned char c, std::string_view text) {
    Reference& r = references[c];
    for (size_t i = 0; i < text.size(); ++i) r.bytes[i] = text[i];
    r.size = text.size();
  };
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('"', "&quot;");
  set('\t', "&#9;");
  set('\r', "&#13;");
  set('\n', "&#10;");
  return references;  // other bytes: size 0, the dropped control bytes among them
}
constexpr std::array<Reference, 256> kReferences = MakeReferences();

// The escaped rest of a run, from its first byte that needs escaping; room for the rest as it
// is (plus kSlack when `kArenaString`) has been made.
template <bool kArenaString>
[[gnu::noinline]] char* PutEscapedRest(char* out, const char* p, const char* end, Sink& sink) {
  while (p != end) {
    const Reference& reference = kReferences[static_cast<unsigned char>(*p++)];
    const size_t rest = static_cast<size_t>(end - p);
    out = sink.Reserve(out, 8 + rest + (kArenaString ? kSlack : 0));
    std::memcpy(out, reference.bytes, 8);
    out += reference.size;
    size_t run;
    if constexpr (kArenaString) {
      run = PlainRunOfArenaString(p, rest);
      CopyArenaString(out, p, run);
    } else {
      run = PlainRun(p, rest);
      MoveBytes(out, p, run);
    }
    out += run;
    p += run;
  }
  return out;
}

// Most values need no escaping: they are copied in one go. `kArenaString`: `bytes` belongs to
// a document.
template <bool kArenaString>
inline char* PutEscaped(char* out, std::string_view bytes, Sink& sink) {
  size_t run;
  if constexpr (kArenaString) {
    run = PlainRunOfArenaString(bytes.data(), bytes.size());
    out = sink.Reserve(out, bytes.size() + kSlack);
    CopyArenaString(out, bytes.data(), run);
  } else {
    run = PlainRun(bytes.data(), bytes.size());
    out = sink.Reserve(out, bytes.size());
    MoveBytes(out, bytes.data(), run);
  }
  out += run;
  if (run == bytes.size()) return out;
  return PutEscapedRest<kArenaString>(out, bytes.data() + run, bytes.data() + bytes.size(), sink);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(kCrLf) != std::string_view::npos;
}

char* PutAttributes(char* out, std::span<const Attribute> attributes, Sink& sink) {
  for (const Attribute& a : attributes) {
    out = sink.Reserve(out, a.name.size() + a.value.size() + 4 + kSlack);
    *out++ = ' ';
    CopyArenaString(out, a.name.data(), a.name.size());
    out += a.name.size();
    *out++ = '=';
    *out++ = '"';
    // The room made covers a value that needs no escaping and its closing quote.
    const size_t run = PlainRunOfArenaString(a.value.data(), a.value.size());
    CopyArenaString(out, a.value.data(), run);
    out += run;
    if (run != a.value.size()) {
      out = PutEscapedRest<true>(out, a.value.data() + run, a.value.data() + a.value.size(),
                                 sink);
      out = sink.Reserve(out, 1);
    }
    *out++ = '"';
  }
  return out;
}

char* PutLeaf(char* out, const Node& node, Sink& sink) {
  switch (node.type()) {
    case NodeType::kText:
      return PutEscaped<true>(out, node.value(), sink);
    case NodeType::kComment:
      out = PutRaw(out, "<!--", sink);
      out = PutRaw(out, node.value(), sink);
      return PutRaw(out, "-->", sink);
    case NodeType::kCData:
      out = PutRaw(out, "<![CDATA[", sink);
      out = PutRaw(out, node.value(), sink);
      return PutRaw(out, "]]>", sink);
    case NodeType::kProcessingInstruction:
      out = PutRaw(out, "<?", sink);
      out = PutRaw(out, node.name(), sink);
      if (!node.value().empty()) {
        out = PutRaw(out, " ", sink);
        out = PutRaw(out, node.value(), sink);
      }
      return PutRaw(out, "?>", sink);
    case NodeType::kElement:
      break;
  }
  return out;
}

size_t Tabs(int level) { return level > 0 ? static_cast<size_t>(level) : 0; }

// Writes "CR LF, tabs, <name attributes>"; `tag_end` gets the offset of the '>'.
char* OpenTag(char* out, const Node& element, int level, Sink& sink, size_t& tag_end) {
  const std::string_view name = element.name();
  const size_t tabs = Tabs(level);
  out = sink.Reserve(out, 3 + tabs + 8 + name.size() + kSlack);
  *out++ = '\r';
  *out++ = '\n';
  out = PutTabs(out, tabs);
  *out++ = '<';
  CopyArenaString(out, name.data(), name.size());
  out += name.size();
  out = PutAttributes(out, element.attributes(), sink);
  out = sink.Reserve(out, 1);
  *out++ = '>';
  tag_end = sink.Offset(out) - 1;
  return out;
}

struct OpenElement {
  const Node* element;
  size_t next_child;
  size_t tag_end;    // offset of the start tag's '>'
  bool line_breaks;  // the content written so far holds a CR or LF
};

char* CloseTag(char* out, const OpenElement& open, int level, Sink& sink) {
  if (sink.Offset(out) == open.tag_end + 1) {
    // Nothing was written inside: "<name .../>".
    out[-1] = '/';
    out = sink.Reserve(out, 1);
    *out++ = '>';
    return out;
  }
  const std::string_view name = open.element->name();
  const size_t tabs = Tabs(level);
  out = sink.Reserve(out, 2 + tabs + 8 + name.size() + 3 + kSlack);
  if (open.line_breaks) {
    // Content that ends with CR LF takes the tabs directly. Every node kind written today ends
    // in markup or in escaped text, so this holds only for content of kinds added later.
    const bool ends_with_crlf =
        sink.Offset(out) >= open.tag_end + 3 && out[-2] == '\r' && out[-1] == '\n';
    if (!ends_with_crlf) {
      *out++ = '\r';
      *out++ = '\n';
    }
    out = PutTabs(out, tabs);
  }
  *out++ = '<';
  *out++ = '/';
  CopyArenaString(out, name.data(), name.size());
  out += name.size();
  *out++ = '>';
  return out;
}

char* PutElement(char* out, const Node& root, int level, Sink& sink) {
  // Escaped text never holds a raw CR or LF, so the content has a line break exactly when it
  // holds a child element or a comment, CDATA section or PI whose text has one.
  // The stack of open elements is kept per thread: writing allocates nothing for it once warm.
  thread_local std::vector<OpenElement> open;
  open.clear();
  size_t tag_end = 0;
  out = OpenTag(out, root, level, sink, tag_end);
  open.push_back({&root, 0, tag_end, false});
  while (!open.empty()) {
    OpenElement& top = open.back();
    const int depth = level + static_cast<int>(open.size()) - 1;
    if (top.next_child == top.element->child_count()) {
      out = CloseTag(out, top, depth, sink);
      open.pop_back();
      continue;
    }
    const Node& child = top.element->child(top.next_child++);
    // The next sibling is fetched while this child is written.
    if (top.next_child < top.element->child_count()) {
      __builtin_prefetch(&top.element->child(top.next_child));
    }
    if (child.is_element()) {
      top.line_breaks = true;
      out = OpenTag(out, child, depth + 1, sink, tag_end);
      open.push_back({&child, 0, tag_end, false});  // `top` is not used after this
    } else {
      out = PutLeaf(out, child, sink);
      if (child.type() != NodeType::kText && HasLineBreak(child.value())) top.line_breaks = true;
    }
  }
  // A very deep tree gives the stack's memory back.
  if (open.capacity() > 4096) std::vector<OpenElement>().swap(open);
  return out;
}

char* PutNode(char* out, const Node& node, int level, Sink& sink) {
  return node.is_element() ? PutElement(out, node, level, sink) : PutLeaf(out, node, sink);
}

}  // namespace

void AppendEscaped(std::string_view bytes, std::string& out) {
  Sink sink(out);
  sink.Finish(PutEscaped<false>(sink.Start(bytes.size()), bytes, sink));
}

void WriteNode(const Node& node, int level, std::string& out) {
  Sink sink(out);
  sink.Finish(PutNode(sink.Start(0), node, level, sink));
}

void Write(const Document& document, std::string& out) {
  Sink sink(out);
  // A document read is written back at about the size it was read from (white space between
  // tags becomes CR LF and TABs); one built in code grows as it is written.
  const size_t read_size = document.read_size();
  char* cursor = sink.Start(read_size + read_size / 8);
  if (document.has_declaration()) {
    cursor = PutRaw(cursor, "<?xml", sink);
    cursor = PutAttributes(cursor, document.declaration(), sink);
    cursor = PutRaw(cursor, "?>", sink);
  }
  for (const Node* node : document.nodes()) cursor = PutNode(cursor, *node, 0, sink);
  sink.Finish(cursor);
}

}  // namespace quillet::xml
