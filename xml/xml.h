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
// Documents are shared (std::shared_ptr) the way the bridge's slots share jobs. A document is
// not synchronised: build it on one thread, then only read it from several.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::xml {

inline constexpr char kNoRootElement[] = "Error: no root element";

// Malformed input, or a required attribute that is missing; what() is the message the peer
// sees.
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class NodeType { kElement, kText, kCData, kComment, kProcessingInstruction };

struct Attribute {
  std::string name;
  std::string value;  // decoded bytes
};

class Node {
 public:
  explicit Node(NodeType type, std::string name = {}, std::string value = {});
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Destroys the subtree without recursion, however deep it is.
  ~Node();

  NodeType type() const { return type_; }
  bool is_element() const { return type_ == NodeType::kElement; }
  // Element name or processing-instruction target.
  const std::string& name() const { return name_; }
  // Text, CDATA, comment or processing-instruction content (decoded bytes).
  const std::string& value() const { return value_; }
  Node* parent() const { return parent_; }

  const std::vector<Attribute>& attributes() const { return attributes_; }
  const Attribute* FindAttribute(std::string_view name) const;
  // A new name goes after the existing attributes; an existing one keeps its place.
  void SetAttribute(std::string_view name, std::string_view value);
  // Replaces all attributes at once; the names must be distinct.
  void set_attributes(std::vector<Attribute> attributes) { attributes_ = std::move(attributes); }

  size_t child_count() const { return children_.size(); }
  // Room for `count` children in all, so that appending them does not reallocate.
  void ReserveChildren(size_t count) { children_.reserve(count); }
  Node& child(size_t index) const { return *children_[index]; }
  const std::vector<std::unique_ptr<Node>>& children() const { return children_; }

  // The first child element named `name` (exact), or nullptr.
  Node* FirstChildElement(std::string_view name) const;
  Node& AppendChild(std::unique_ptr<Node> node);
  Node& AppendElement(std::string_view name);
  // Appends a deep copy of `other` (from any document) as the last child.
  Node& AppendCopy(const Node& other);
  std::unique_ptr<Node> Clone() const;

 private:
  NodeType type_;
  std::string name_;
  std::string value_;
  Node* parent_ = nullptr;
  std::vector<Attribute> attributes_;
  std::vector<std::unique_ptr<Node>> children_;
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
  const std::vector<Attribute>& declaration() const { return declaration_; }
  bool has_declaration() const { return has_declaration_; }

  // Top-level nodes other than the declaration (root element, comments, PIs).
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
  // The first element among the top-level nodes, or nullptr.
  Node* root() const;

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

  // For the reader and for building documents.
  void SetDeclaration(std::vector<Attribute> attributes);
  Node& AppendNode(std::unique_ptr<Node> node);

 private:
  bool has_declaration_ = false;
  std::vector<Attribute> declaration_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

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
