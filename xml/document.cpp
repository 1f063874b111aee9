/*
 * Builds, edits, copies and queries trees whose strings and lists live in one arena. Each string
 * stored is first copied there, so callers' views need not outlive a call. CopyTree makes the deep
 * copies for both AppendCopy methods. Attribute lookups go through ResolveName, which may swap the
 * case of a name's first letter to match the document.
 */
#include "xml/xml.h"

#include <new>
#include <utility>
#include <vector>

namespace quillet::xml {
namespace {

constexpr char kAttributeNotFound[] = "Attribute \"%s\" is not found";

}  // namespace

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

// A pointer returned here goes stale once the list grows: growth copies the items to new arena
// storage and leaves the old ones behind.
const Attribute* Node::FindAttribute(std::string_view name) const {
  for (const Attribute& a : attributes()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// An existing name keeps its place and gets a fresh copy of the value; the old value's bytes stay
// in the arena.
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

Node* Document::CopyTree(detail::Arena& arena, const Node& source) {
  // Copies type, name, value and attributes, leaving parent and children to the caller. The exact
  // Reserve lets the attributes be written by index.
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
  // An explicit stack instead of recursion keeps the tree's depth off the call stack.
  while (!pending.empty()) {
    auto [from, copy] = pending.back();
    pending.pop_back();
    if (from->children_.size == 0) continue;
    // Reserving the exact count lets children be stored by index, without Append's growth check.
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

// The first top-level element: comments and processing instructions before it are passed over, and
// nullptr means there is none.
Node* Document::root() const {
  for (Node* node : nodes()) {
    if (node->is_element()) return node;
  }
  return nullptr;
}

// Walks the elements of the whole document until a match, so a miss costs time in proportion to
// its size. Nodes other than elements are skipped.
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

// Example: if "Width" is nowhere in use but "width" is, "width" is returned; if neither is,
// "Width" comes back unchanged.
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
  // The path runs from the outermost ancestor down, e.g. "a/b/@id" for a missing "id" on element b
  // under root a.
  std::vector<const Node*> chain;
  for (const Node* node = &element; node != nullptr; node = node->parent()) chain.push_back(node);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path.append((*it)->name());
    path.push_back('/');
  }
  path.append("@").append(resolved);
  const std::string_view format = kAttributeNotFound;
  const size_t at = format.find("%s");
  std::string message(format.substr(0, at));
  message.append(path).append(format.substr(at + 2));
  throw XmlError(message);
}

std::string Document::AttributeOr(const Node& element, std::string_view name,
                                  std::string_view fallback) const {
  const Attribute* attribute = element.FindAttribute(ResolveName(name));
  return std::string(attribute != nullptr ? attribute->value : fallback);
}

void Document::SetDeclaration(std::span<const Attribute> attributes) {
  has_declaration_ = true;
  // Emptying the list first makes Reserve take fresh storage, so earlier declaration attributes
  // are dropped rather than kept ahead of the new ones.
  declaration_ = {};
  declaration_.Reserve(arena_, attributes.size());
  for (const Attribute& a : attributes) {
    declaration_.Append(arena_, Attribute{arena_.Copy(a.name), arena_.Copy(a.value)});
  }
}

// Appended at the top level after any existing nodes. root() still returns the first top-level
// element, so a second one is not the root.
Node& Document::AppendElement(std::string_view name) {
  Node* node = NewNode(NodeType::kElement, arena_.Copy(name), {});
  nodes_.Append(arena_, node);
  return *node;
}

Node& Document::AppendCopy(const Node& node) {
  // Every string is copied, so the source may belong to another document and its arena is not
  // needed afterwards.
  Node* copy = CopyTree(arena_, node);
  nodes_.Append(arena_, copy);
  return *copy;
}
}  // namespace quillet::xml
