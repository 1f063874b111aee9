#include "bridge/documents.h"

#include <stdexcept>

#include "common/check.h"
#include "platform/guid.h"

namespace quillet::bridge {
namespace {

constexpr std::string_view kJobDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr std::string_view kJobStart = "\r\n<cmd id=\"";
constexpr std::string_view kJobEnd = "\r\n</cmd>";

}  // namespace

tJob::tJob() : Id(platform::NewGuidString()) {}

void tJob::LoadFromStream(const Body& body) {
  if (!body) throw std::runtime_error(kNoPostStream);
  Command = xml::Read(*body);
}

void tJob::SaveToStream(std::string& stream) const {
  // The job document is a "cmd" root carrying the id and the command's root element one
  // level down; the command's own declaration and top-level comments are not carried.
  // Room for all of it at once: the command is written back at about the size it was read,
  // and the rest (declaration, root, id) takes less than 256 bytes.
  const size_t command_size = Command ? Command->read_size() : 0;
  stream.reserve(stream.size() + command_size + command_size / 8 + 256);
  stream.append(kJobDeclaration);
  stream.append(kJobStart);
  xml::AppendEscaped(Id, stream);
  stream.append("\">");
  if (Command && Command->root()) xml::WriteNode(*Command->root(), 1, stream);
  stream.append(kJobEnd);
}

void tResult::LoadFromStream(const Body& body) {
  QUILLET_CHECK(body.has_value(), kResultNoPostStream);
  std::shared_ptr<xml::Document> posted = xml::Read(*body);
  const xml::Node& root = *posted->root();
  QUILLET_CHECK(root.name() == "result", kRootMustBeResult);
  Id = posted->RequiredAttribute(root, "id");
  QUILLET_CHECK(!Id.empty(), kIdMustBeNotEmpty);
  QUILLET_CHECK(root.child_count() == 1, kOnlyOneChild);
  const xml::Node& child = root.child(0);
  // Only an element can stand as the reply's root.
  if (!child.is_element()) throw xml::XmlError(xml::kNoRootElement);
  // The reply is written from the posted document itself, which the result keeps.
  Reply = &child;
  Posted = std::move(posted);
}

void tResult::SaveToStream(std::string& stream) const {
  if (Reply != nullptr) xml::WriteNode(*Reply, 0, stream);
}

}  // namespace quillet::bridge
