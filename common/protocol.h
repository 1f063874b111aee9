#pragma once
// The fixed names of the protocol between the POS host, the service and the mobile device:
// the routes each side posts to or polls, the service's default port and the content type of
// every XML document on the wire. The service and the client tools both take them from here.

#include <cstdint>

namespace quillet::protocol {

// The host posts a terminal command here and waits for the device's result as the reply.
inline constexpr char kTerminalXMLCallPath[] = "/TerminalXMLCall";
// The device long-polls here for the next job.
inline constexpr char kGetJobPath[] = "/getjob";
// The device posts a job's result here.
inline constexpr char kPutResultPath[] = "/putresult";

// The port the service listens on when none is given.
inline constexpr uint16_t kDefaultPort = 1220;

// Content type of the XML documents the service sends and the tools post.
inline constexpr char kXmlContentType[] = "application/xml";

}  // namespace quillet::protocol
