#pragma once
// The replies the bridge makes itself to a terminal command: the AUTHINIT reply, the AUTHDONE
// reply and the error reply for a failed exchange. All are status 200 with content type
// "application/xml"; a failure is reported inside the document, never by the status.

#include <string_view>

#include "common/protocol.h"
#include "http/http_server.h"
#include "xml/xml.h"

namespace quillet::bridge {

using protocol::kXmlContentType;
inline constexpr char kDoneReply[] = "<AUTHDONE/>";

// Status 200, content type "application/xml" and an empty stream body to write a document
// into; replaces whatever the response held.
void SetXmlBody(http::Response& response);

void SendInitReply(http::Response& response);
void SendDoneReply(http::Response& response);
// `command` is the job's parsed command; its root's "task" attribute and its children other
// than "Order" elements are copied into the reply.
void SendErrorReply(http::Response& response, const xml::Document& command,
                    std::string_view error_text);

}  // namespace quillet::bridge
