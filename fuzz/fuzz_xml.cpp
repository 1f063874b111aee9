// Escapes any bytes as the writer does, and reads them as a document. A document that reads
// must write, and what it writes must read again. Where the layout cannot add white space to a
// text (no element holds both text and line-broken content), the second write gives the same
// bytes as the first; elsewhere the second reading keeps the shape of the tree (names,
// attributes, non-text values). A copy of the root element into another document writes the
// same bytes after the original is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml/xml.h"

namespace {

using quillet::xml::Document;
using quillet::xml::Node;
using quillet::xml::NodeType;

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// True when an element holds text next to content that the writer puts on lines of its own:
// the line break and indentation then become part of that text when read back.
bool TextMeetsLineBreaks(const Node& root) {
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    bool has_text = false;
    bool has_line_break = false;
    for (const Node* child : node->children()) {
      if (child->type() == NodeType::kText) has_text = true;
      if (child->is_element()) {
        has_line_break = true;
        pending.push_back(child);
      } else if (child->type() != NodeType::kText && HasLineBreak(child->value())) {
        has_line_break = true;
      }
    }
    if (has_text && has_line_break) return true;
  }
  return false;
}

// Same element names, attributes and non-text nodes, in the same places.
bool SameShape(const Node& a, const Node& b) {
  std::vector<std::pair<const Node*, const Node*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type() || x->name() != y->name()) return false;
    if (x->type() == NodeType::kText) continue;
    if (x->value() != y->value() || x->child_count() != y->child_count()) return false;
    const auto& xa = x->attributes();
    const auto& ya = y->attributes();
    if (xa.size() != ya.size()) return false;
    for (size_t i = 0; i < xa.size(); ++i) {
      if (xa[i].name != ya[i].name) return false;
    }
    for (size_t i = 0; i < x->child_count(); ++i) pending.emplace_back(&x->child(i), &y->child(i));
  }
  return true;
}

// The escapes of the writer, byte by byte.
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
        if (static_cast<unsigned char>(c) >= 32) out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The writer escapes in runs of 16 bytes: any bytes, the same as one at a time.
  std::string escaped;
  quillet::xml::AppendEscaped(input, escaped);
  if (escaped != EscapedByteByByte(input)) abort();

  std::shared_ptr<Document> first;
  try {
    first = quillet::xml::Read(input);
  } catch (const quillet::xml::XmlError&) {
    return 0;
  }
  std::string written;
  quillet::xml::Write(*first, written);
  std::shared_ptr<Document> second;
  try {
    second = quillet::xml::Read(written);
  } catch (const quillet::xml::XmlError&) {
    abort();  // the writer produced something the reader refuses
  }
  std::string rewritten;
  quillet::xml::Write(*second, rewritten);
  if (!TextMeetsLineBreaks(*first->root())) {
    if (rewritten != written) abort();
  } else if (!SameShape(*first->root(), *second->root())) {
    abort();
  }
  // A copy owns its bytes: it writes the same once its source is gone.
  std::string root_written;
  quillet::xml::WriteNode(*first->root(), 0, root_written);
  Document copy;
  copy.AppendCopy(*first->root());
  first.reset();
  second.reset();
  std::string copy_written;
  quillet::xml::Write(copy, copy_written);
  if (copy_written != root_written) abort();
  return 0;
}
