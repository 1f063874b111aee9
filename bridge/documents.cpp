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
  auto reply = std::make_shared<xml::Document>();
  reply->AppendCopy(child);
  Document = std::move(reply);
}

void tResult::SaveToStream(std::string& stream) const {
  if (Document) xml::Write(*Document, stream);
}

}  // namespace quillet::bridge
