#include "xml/xml.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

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
