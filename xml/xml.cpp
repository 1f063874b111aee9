#include "xml/xml.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <pugixml.hpp>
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

constexpr char kCrLf[] = "\r\n";

// pugixml only tokenizes: entities, line ends and attribute white space are left as they
// stand so that our own decoding sees the bytes the peer sent. DOCTYPE is skipped (flag off).
constexpr unsigned kParseFlags =
    (pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration) &
    ~(pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute);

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

[[noreturn]] void ThrowAt(std::string_view what, size_t offset) {
  throw XmlError(Format(kMalformedAt, {what, std::to_string(offset)}));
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

// Decodes one reference starting at raw[amp] == '&'; appends its byte and returns the index
// just past its ';'. `base` is the offset of raw[0] in the input, for messages.
size_t DecodeReference(std::string_view raw, size_t amp, size_t base, std::string& out) {
  size_t pos = amp + 1;
  if (pos < raw.size() && raw[pos] == '#') {
    ++pos;
    const bool hex = pos < raw.size() && raw[pos] == 'x';
    if (hex) ++pos;
    // Only the low 8 bits of the number count, so the sum never overflows.
    unsigned value = 0;
    const size_t digits_start = pos;
    while (pos < raw.size() &&
           (hex ? IsHexDigit(raw[pos]) : (raw[pos] >= '0' && raw[pos] <= '9'))) {
      value = (hex ? value * 16 + HexValue(raw[pos]) : value * 10 + (raw[pos] - '0')) & 0xFF;
      ++pos;
    }
    if (pos == digits_start || pos >= raw.size() || raw[pos] != ';') {
      ThrowAt(kBadCharReference, base + amp);
    }
    out.push_back(static_cast<char>(value));
    return pos + 1;
  }
  const size_t name_start = pos;
  while (pos < raw.size() && IsAsciiAlnum(raw[pos]) && pos - name_start < 32) ++pos;
  if (pos == name_start || pos >= raw.size() || raw[pos] != ';') {
    ThrowAt(kBareAmpersand, base + amp);
  }
  const std::string_view name = raw.substr(name_start, pos - name_start);
  char byte;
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
    ThrowAt(Format(kUnknownEntity, {name}), base + amp);
  }
  out.push_back(byte);
  return pos + 1;
}

// Decoding state for one document: the input buffer pugixml tokenized in place, so that every
// string it hands out points into it and errors can name their offset.
class Decoder {
 public:
  explicit Decoder(const char* buffer) : buffer_(buffer) {}

  std::string Decode(const char* raw) const {
    const std::string_view view(raw);
    const void* amp = std::memchr(view.data(), '&', view.size());
    if (amp == nullptr) return std::string(view);
    std::string out;
    out.reserve(view.size());
    const size_t base = static_cast<size_t>(raw - buffer_);
    size_t pos = 0;
    size_t next = static_cast<const char*>(amp) - view.data();
    while (next != std::string_view::npos) {
      out.append(view.data() + pos, next - pos);
      pos = DecodeReference(view, next, base, out);
      next = view.find('&', pos);
    }
    out.append(view.data() + pos, view.size() - pos);
    return out;
  }

  // Attributes in document order; a repeated name keeps its first place and takes the last
  // value.
  std::vector<Attribute> Attributes(pugi::xml_node source) const {
    std::vector<Attribute> attributes;
    size_t count = 0;
    for (pugi::xml_attribute a = source.first_attribute(); a; a = a.next_attribute()) ++count;
    if (count == 0) return attributes;
    attributes.reserve(count);
    // Few attributes: a linear search is cheapest. Many: index them so that a crafted element
    // with thousands of attributes stays linear.
    constexpr size_t kIndexFrom = 16;
    std::unordered_map<std::string_view, size_t> index;
    for (pugi::xml_attribute a = source.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name(a.name());
      Attribute* existing = nullptr;
      if (count < kIndexFrom) {
        for (Attribute& seen : attributes) {
          if (seen.name == name) {
            existing = &seen;
            break;
          }
        }
      } else {
        auto [it, inserted] = index.try_emplace(name, attributes.size());
        if (!inserted) existing = &attributes[it->second];
      }
      if (existing != nullptr) {
        existing->value = Decode(a.value());
      } else {
        attributes.push_back(Attribute{std::string(name), Decode(a.value())});
      }
    }
    return attributes;
  }

 private:
  const char* buffer_;
};

bool IsWhiteSpaceOnly(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 32) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(kCrLf) != std::string_view::npos;
}

// Converts one non-element pugixml node; nullptr for nodes that are not kept (white-space
// text, anything else pugixml may hand out).
std::unique_ptr<Node> ConvertLeaf(const Decoder& decoder, pugi::xml_node source) {
  switch (source.type()) {
    case pugi::node_pcdata: {
      std::string text = decoder.Decode(source.value());
      if (IsWhiteSpaceOnly(text)) return nullptr;
      return std::make_unique<Node>(NodeType::kText, std::string(), std::move(text));
    }
    case pugi::node_cdata:
      return std::make_unique<Node>(NodeType::kCData, std::string(), source.value());
    case pugi::node_comment:
      return std::make_unique<Node>(NodeType::kComment, std::string(), source.value());
    case pugi::node_pi:
      return std::make_unique<Node>(NodeType::kProcessingInstruction, source.name(),
                                    source.value());
    default:
      return nullptr;
  }
}

std::unique_ptr<Node> ConvertElement(const Decoder& decoder, pugi::xml_node source) {
  auto element = std::make_unique<Node>(NodeType::kElement, source.name());
  element->set_attributes(decoder.Attributes(source));
  return element;
}

size_t CountChildren(pugi::xml_node first) {
  size_t count = 0;
  for (pugi::xml_node node = first; node; node = node.next_sibling()) ++count;
  return count;
}

// Copies the element tree under `source` into `target` without recursion.
// Invariant: `parent` is the copy of `source_parent`, which sits `depth` levels deep (root 1).
void ConvertTree(const Decoder& decoder, pugi::xml_node source, Node& target) {
  pugi::xml_node source_parent = source;
  Node* parent = &target;
  int depth = 1;
  pugi::xml_node current = source.first_child();
  target.ReserveChildren(CountChildren(current));
  while (true) {
    if (!current) {
      if (parent == &target) return;
      current = source_parent.next_sibling();
      source_parent = source_parent.parent();
      parent = parent->parent();
      --depth;
      continue;
    }
    if (current.type() == pugi::node_element) {
      if (depth >= kMaxDepth) {
        ThrowAt(Format(kTooDeep, {std::to_string(kMaxDepth)}),
                static_cast<size_t>(current.offset_debug()));
      }
      Node& child = parent->AppendChild(ConvertElement(decoder, current));
      if (pugi::xml_node first = current.first_child()) {
        child.ReserveChildren(CountChildren(first));
        source_parent = current;
        parent = &child;
        ++depth;
        current = first;
        continue;
      }
    } else if (std::unique_ptr<Node> leaf = ConvertLeaf(decoder, current)) {
      parent->AppendChild(std::move(leaf));
    }
    current = current.next_sibling();
  }
}

void AppendTabs(int count, std::string& out) {
  if (count > 0) out.append(static_cast<size_t>(count), '\t');
}

void AppendAttributes(const std::vector<Attribute>& attributes, std::string& out) {
  for (const Attribute& a : attributes) {
    out.push_back(' ');
    out.append(a.name);
    out.append("=\"", 2);
    AppendEscaped(a.value, out);
    out.push_back('"');
  }
}

void WriteLeaf(const Node& node, std::string& out) {
  switch (node.type()) {
    case NodeType::kText:
      AppendEscaped(node.value(), out);
      break;
    case NodeType::kComment:
      out.append("<!--", 4);
      out.append(node.value());
      out.append("-->", 3);
      break;
    case NodeType::kCData:
      out.append("<![CDATA[", 9);
      out.append(node.value());
      out.append("]]>", 3);
      break;
    case NodeType::kProcessingInstruction:
      out.append("<?", 2);
      out.append(node.name());
      if (!node.value().empty()) {
        out.push_back(' ');
        out.append(node.value());
      }
      out.append("?>", 2);
      break;
    case NodeType::kElement:
      break;
  }
}

// Writes "CR LF, tabs, <name attributes>" and returns the offset of the '>'.
size_t OpenTag(const Node& element, int level, std::string& out) {
  out.append(kCrLf, 2);
  AppendTabs(level, out);
  out.push_back('<');
  out.append(element.name());
  AppendAttributes(element.attributes(), out);
  out.push_back('>');
  return out.size() - 1;
}

struct OpenElement {
  const Node* element;
  size_t next_child;
  size_t tag_end;    // offset of the start tag's '>'
  bool line_breaks;  // the content written so far holds a CR or LF
};

void CloseTag(const OpenElement& open, int level, std::string& out) {
  if (out.size() == open.tag_end + 1) {
    // Nothing was written inside: "<name .../>".
    out[open.tag_end] = '/';
    out.push_back('>');
    return;
  }
  if (open.line_breaks) {
    // Content that ends with CR LF takes the tabs directly. Every node kind written today ends
    // in markup or in escaped text, so this holds only for content of kinds added later.
    const bool ends_with_crlf =
        out.size() >= open.tag_end + 3 && out[out.size() - 2] == '\r' && out.back() == '\n';
    if (!ends_with_crlf) out.append(kCrLf, 2);
    AppendTabs(level, out);
  }
  out.append("</", 2);
  out.append(open.element->name());
  out.push_back('>');
}

void WriteElement(const Node& root, int level, std::string& out) {
  // Escaped text never holds a raw CR or LF, so the content has a line break exactly when it
  // holds a child element or a comment, CDATA section or PI whose text has one.
  std::vector<OpenElement> open;
  open.reserve(16);
  open.push_back({&root, 0, OpenTag(root, level, out), false});
  while (!open.empty()) {
    OpenElement& top = open.back();
    const int depth = level + static_cast<int>(open.size()) - 1;
    if (top.next_child == top.element->child_count()) {
      CloseTag(top, depth, out);
      open.pop_back();
      continue;
    }
    const Node& child = top.element->child(top.next_child++);
    if (child.is_element()) {
      top.line_breaks = true;
      const size_t tag_end = OpenTag(child, depth + 1, out);
      open.push_back({&child, 0, tag_end, false});  // `top` is not used after this
    } else {
      WriteLeaf(child, out);
      if (child.type() != NodeType::kText && HasLineBreak(child.value())) top.line_breaks = true;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Node

Node::Node(NodeType type, std::string name, std::string value)
    : type_(type), name_(std::move(name)), value_(std::move(value)) {}

Node::~Node() {
  // Take the subtree apart without recursion: every node is destroyed with no children left.
  if (children_.empty()) return;
  std::vector<std::unique_ptr<Node>> pending = std::move(children_);
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    for (std::unique_ptr<Node>& child : node->children_) pending.push_back(std::move(child));
    node->children_.clear();
  }
}

const Attribute* Node::FindAttribute(std::string_view name) const {
  for (const Attribute& a : attributes_) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void Node::SetAttribute(std::string_view name, std::string_view value) {
  for (Attribute& a : attributes_) {
    if (a.name == name) {
      a.value.assign(value);
      return;
    }
  }
  attributes_.push_back(Attribute{std::string(name), std::string(value)});
}

Node* Node::FirstChildElement(std::string_view name) const {
  for (const std::unique_ptr<Node>& child : children_) {
    if (child->is_element() && child->name_ == name) return child.get();
  }
  return nullptr;
}

Node& Node::AppendChild(std::unique_ptr<Node> node) {
  node->parent_ = this;
  children_.push_back(std::move(node));
  return *children_.back();
}

Node& Node::AppendElement(std::string_view name) {
  return AppendChild(std::make_unique<Node>(NodeType::kElement, std::string(name)));
}

Node& Node::AppendCopy(const Node& other) { return AppendChild(other.Clone()); }

std::unique_ptr<Node> Node::Clone() const {
  auto shallow = [](const Node& source) {
    auto copy = std::make_unique<Node>(source.type_, source.name_, source.value_);
    copy->attributes_ = source.attributes_;
    return copy;
  };
  std::unique_ptr<Node> root = shallow(*this);
  // Each entry is a source node whose copy still lacks its children.
  std::vector<std::pair<const Node*, Node*>> pending{{this, root.get()}};
  while (!pending.empty()) {
    auto [source, copy] = pending.back();
    pending.pop_back();
    copy->children_.reserve(source->children_.size());
    for (const std::unique_ptr<Node>& child : source->children_) {
      Node& child_copy = copy->AppendChild(shallow(*child));
      if (!child->children_.empty()) pending.emplace_back(child.get(), &child_copy);
    }
  }
  return root;
}

// ---------------------------------------------------------------------------------------------
// Document

std::shared_ptr<Document> Document::Create(std::string_view root_name, std::string_view version,
                                           std::string_view encoding) {
  auto document = std::make_shared<Document>();
  document->SetDeclaration(
      {Attribute{"version", std::string(version)}, Attribute{"encoding", std::string(encoding)}});
  document->AppendNode(std::make_unique<Node>(NodeType::kElement, std::string(root_name)));
  return document;
}

Node* Document::root() const {
  for (const std::unique_ptr<Node>& node : nodes_) {
    if (node->is_element()) return node.get();
  }
  return nullptr;
}

bool Document::UsesName(std::string_view name) const {
  std::vector<const Node*> pending;
  for (const std::unique_ptr<Node>& node : nodes_) pending.push_back(node.get());
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (!node->is_element()) continue;
    if (node->name() == name || node->FindAttribute(name) != nullptr) return true;
    for (const std::unique_ptr<Node>& child : node->children()) pending.push_back(child.get());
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
  if (const Attribute* attribute = element.FindAttribute(resolved)) return attribute->value;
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
  return attribute != nullptr ? attribute->value : std::string(fallback);
}

void Document::SetDeclaration(std::vector<Attribute> attributes) {
  has_declaration_ = true;
  declaration_ = std::move(attributes);
}

Node& Document::AppendNode(std::unique_ptr<Node> node) {
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

// ---------------------------------------------------------------------------------------------
// Reading

std::shared_ptr<Document> Read(std::string_view bytes) {
  // pugixml ends its strings at a NUL byte, so a raw NUL cannot pass through it unnoticed. The
  // document ends at the first raw NUL: what follows is ignored like any trailing content, and
  // a document that is not complete by then is an error that names the NUL.
  const size_t nul = bytes.find('\0');
  const bool cut = nul != std::string_view::npos;
  std::string buffer(cut ? bytes.substr(0, nul) : bytes);

  pugi::xml_document parsed;
  const pugi::xml_parse_result result =
      parsed.load_buffer_inplace(buffer.data(), buffer.size(), kParseFlags, pugi::encoding_utf8);
  if (!result) {
    if (cut) ThrowAt(kNulByte, nul);
    if (result.status == pugi::status_no_document_element) throw XmlError(kNoRootElement);
    ThrowAt(result.description(), static_cast<size_t>(result.offset));
  }

  const Decoder decoder(buffer.data());
  auto document = std::make_shared<Document>();
  for (pugi::xml_node node = parsed.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element) {
      Node& root = document->AppendNode(ConvertElement(decoder, node));
      ConvertTree(decoder, node, root);
      return document;  // anything after the root element is ignored
    }
    if (node.type() == pugi::node_declaration) {
      if (!document->has_declaration()) document->SetDeclaration(decoder.Attributes(node));
    } else if (std::unique_ptr<Node> leaf = ConvertLeaf(decoder, node)) {
      document->AppendNode(std::move(leaf));
    }
  }
  throw XmlError(kNoRootElement);
}

// ---------------------------------------------------------------------------------------------
// Writing

void AppendEscaped(std::string_view bytes, std::string& out) {
  const char* run = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (kEscapeClass[c] == 0) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '&':
        out.append("&amp;", 5);
        break;
      case '<':
        out.append("&lt;", 4);
        break;
      case '>':
        out.append("&gt;", 4);
        break;
      case '"':
        out.append("&quot;", 6);
        break;
      case '\t':
        out.append("&#9;", 4);
        break;
      case '\r':
        out.append("&#13;", 5);
        break;
      case '\n':
        out.append("&#10;", 5);
        break;
      default:
        break;  // other control bytes are dropped
    }
  }
  out.append(run, static_cast<size_t>(end - run));
}

void WriteNode(const Node& node, int level, std::string& out) {
  if (node.is_element()) {
    WriteElement(node, level, out);
  } else {
    WriteLeaf(node, out);
  }
}

void Write(const Document& document, std::string& out) {
  if (document.has_declaration()) {
    out.append("<?xml", 5);
    AppendAttributes(document.declaration(), out);
    out.append("?>", 2);
  }
  for (const std::unique_ptr<Node>& node : document.nodes()) WriteNode(*node, 0, out);
}

}  // namespace quillet::xml
