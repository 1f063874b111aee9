/*
 * Builds the XML replies the bridge sends without the device. Each one starts as a new
 * AUTHTRANSACTIONRESULT document, gets its attributes and children, and is then written into a
 * response that SetXmlBody has just reset. The AUTHDONE reply skips the document and sets a fixed
 * body instead.
 */
#include "bridge/replies.h"

#include <string>

#include "common/module_identity.h"

namespace quillet::bridge {
namespace {

constexpr char kReplyRoot[] = "AUTHTRANSACTIONRESULT";

// Every reply document gets the same root, version 1.0 and utf-8 encoding, so the senders differ
// only in their attributes and children.
std::shared_ptr<xml::Document> NewReply() {
  return xml::Document::Create(kReplyRoot, "1.0", "utf-8");
}

// The response is reset before the document is written, so nothing of an earlier body or status
// survives.
void SetXmlResponse(http::Response& response, const xml::Document& reply) {
  SetXmlBody(response);
  xml::Write(reply, response.body);
}

}  // namespace

void SetXmlBody(http::Response& response) {
  response.status = 200;
  response.reason.clear();
  response.content_type = kXmlContentType;
  response.charset.clear();
  response.body.clear();
  // Marks the body as a stream for the document written after this call; SendDoneReply instead
  // sets a fixed body and clears the flag.
  response.body_is_stream = true;
}

void SendInitReply(http::Response& response) {
  auto reply = NewReply();
  xml::Node& root = *reply->root();
  root.SetAttribute("task", "init");
  root.SetAttribute("hardErrorCode", "0");
  root.SetAttribute("softErrorCode", "0");
  root.SetAttribute("errorText", "");
  root.SetAttribute("protocolVersion", std::to_string(FileVersionPart(2)));
  root.SetAttribute("dllVersion", FileVersionText());
  xml::Node& options = root.AppendElement("OPTIONS");
  options.AppendElement("OPTION").SetAttribute("Name", "SeqTransactionID");
  SetXmlResponse(response, *reply);
}

void SendDoneReply(http::Response& response) {
  response.status = 200;
  response.reason.clear();
  response.content_type = kXmlContentType;
  response.charset.clear();
  response.body = kDoneReply;
  response.body_is_stream = false;
}

void SendErrorReply(http::Response& response, const xml::Document& command,
                    std::string_view error_text) {
  auto reply = NewReply();
  xml::Node& root = *reply->root();
  const xml::Node* command_root = command.root();
  root.SetAttribute("task", command_root ? command.AttributeOr(*command_root, "task", "") : "");
  root.SetAttribute("hardErrorCode", "0");
  root.SetAttribute("softErrorCode", "2");
  root.SetAttribute("errorText", error_text);
  if (command_root != nullptr) {
    const size_t count = command_root->child_count();
    for (size_t i = 0; i < count; ++i) {
      const xml::Node& child = command_root->child(i);
      // Every child of the command's root is copied except elements named Order; text and other
      // non-element children are copied as well.
      if (child.is_element() && child.name() == "Order") continue;
      root.AppendCopy(child);
    }
  }
  SetXmlResponse(response, *reply);
}

}  // namespace quillet::bridge
