#pragma once
// The XML document model the bridge reads commands and results into and writes jobs and
// replies from. Text is bytes: no character set is converted on reading or writing, so peers
// get back exactly the bytes they sent (apart from entity decoding and escaping).
//
// Reading: white-space-only text between tags is dropped; the five predefined entities and
// numeric references are decoded (a number maps to the one byte of its low 8 bits); any other
// entity is an error; a repeated attribute keeps its first place and takes the last value;
// comments, CDATA sections and processing instructions are nodes; a DOCTYPE is skipped.
// Writing: CR LF and one TAB per nesting level before every element, fixed escapes.
//
// A document owns all of its nodes and strings in one arena: names and values are views that
// stay valid as long as the document lives, and nodes are made only through the document
// (reading, AppendElement, AppendCopy). Documents are shared (std::shared_ptr) the way the
// bridge's slots share jobs. A document is not synchronised: build it on one thread, then only
// read it from several.

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "xml/arena.h"

namespace quillet::xml {

inline constexpr char kNoRootElement[] = "Error: no root element";

// Malformed input, or a required attribute that is missing; what() is the message the peer
// sees.
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class NodeType : uint8_t { kElement, kText, kCData, kComment, kProcessingInstruction };

// Views into the owning document's arena.
struct Attribute {
  std::string_view name;
  std::string_view value;  // decoded bytes
};

class Document;
class Node;
class Reader;


class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeType type() const { return type_; }
  bool is_element() const { return type_ == NodeType::kElement; }
  // Element name or processing-instruction target.
  std::string_view name() const { return name_; }
  // Text, CDATA, comment or processing-instruction content (decoded bytes).
  std::string_view value() const { return value_; }
  Node* parent() const { return parent_; }

  std::span<const Attribute> attributes() const { return attributes_.view(); }
  const Attribute* FindAttribute(std::string_view name) const;
  // A new name goes after the existing attributes; an existing one keeps its place.
  void SetAttribute(std::string_view name, std::string_view value);

  size_t child_count() const { return children_.size; }
  // Room for `count` children in all, so that appending them does not reallocate.
  void ReserveChildren(size_t count) { children_.Reserve(*arena_, count); }
  Node& child(size_t index) const { return *children_.data[index]; }
  std::span<Node* const> children() const { return children_.view(); }

  // The first child element named `name` (exact), or nullptr.
  Node* FirstChildElement(std::string_view name) const;
  Node& AppendElement(std::string_view name);
  // Appends a deep copy of `other` (from any document) as the last child.
  Node& AppendCopy(const Node& other);

 private:
  friend class Document;
  friend class Reader;

  Node(detail::Arena* arena, NodeType type, std::string_view name, std::string_view value)
      : type_(type), name_(name), value_(value), arena_(arena) {}

  NodeType type_;
  std::string_view name_;
  std::string_view value_;
  Node* parent_ = nullptr;
  detail::Arena* arena_;
  detail::ArenaArray<Attribute> attributes_;
  detail::ArenaArray<Node*> children_;
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A document holding the declaration (version, then encoding) and an empty root element.
  static std::shared_ptr<Document> Create(std::string_view root_name, std::string_view version,
                                          std::string_view encoding);

  // The declaration's attributes in order (version, encoding, ...); empty when none.
  std::span<const Attribute> declaration() const { return declaration_.view(); }
  bool has_declaration() const { return has_declaration_; }

  // Top-level nodes other than the declaration (root element, comments, PIs).
  std::span<Node* const> nodes() const { return nodes_.view(); }
  // The first element among the top-level nodes, or nullptr.
  Node* root() const;

  // The size of the bytes the document was read from; 0 for one built in code.
  size_t read_size() const { return read_size_; }

  // True when an element or attribute anywhere in the document is named `name` (exact).
  bool UsesName(std::string_view name) const;
  // The name-table rule: `name` when the document uses it; else `name` with its first letter
  // turned to lower case, then to upper case, when the document uses that; else `name`.
  std::string ResolveName(std::string_view name) const;
  // The value of the attribute ResolveName(name) of `element`. Throws XmlError
  // "Attribute "<path>/@<resolved name>" is not found" where <path> is the element's name
  // preceded by its ancestors' names, each followed by "/".
  std::string RequiredAttribute(const Node& element, std::string_view name) const;
  // The value of attribute ResolveName(name), or `fallback` when absent.
  std::string AttributeOr(const Node& element, std::string_view name,
                          std::string_view fallback) const;

  // For building documents: the declaration (copied), a new top-level element, a deep copy of
  // `node` (from any document) as the last top-level node.
  void SetDeclaration(std::span<const Attribute> attributes);
  Node& AppendElement(std::string_view name);
  Node& AppendCopy(const Node& node);

 private:
  friend class Node;
  friend class Reader;

  Node* NewNode(NodeType type, std::string_view name, std::string_view value);
  // A deep copy of `source` in `arena`, not attached anywhere.
  static Node* CopyTree(detail::Arena& arena, const Node& source);

  detail::Arena arena_;
  size_t read_size_ = 0;
  bool has_declaration_ = false;
  detail::ArenaArray<Attribute> declaration_;
  detail::ArenaArray<Node*> nodes_;
};

inline Node* Document::NewNode(NodeType type, std::string_view name, std::string_view value) {
  return new (arena_.Allocate(sizeof(Node), alignof(Node))) Node(&arena_, type, name, value);
}

// Reads a document from bytes. Throws XmlError(kNoRootElement) when no element stands at the
// top level, XmlError with a clear message for malformed input (including nesting deeper
// than kMaxDepth).
inline constexpr int kMaxDepth = 1000;
std::shared_ptr<Document> Read(std::string_view bytes);

// Writing rules: the declaration ("<?xml" attrs "?>"), then each top-level node; elements at
// level d start with CR LF and d TABs. Appends to `out`.
void Write(const Document& document, std::string& out);
// One node as if it stood at `level`.
void WriteNode(const Node& node, int level, std::string& out);
// The escapes of text and attribute values.
void AppendEscaped(std::string_view bytes, std::string& out);

}  // namespace quillet::xml
