// Feeds arbitrary bytes to everything the bridge reads from its peers: a terminal command
// (with the device configuration and the error reply built from it) and a device's result.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/device_config.h"
#include "bridge/documents.h"
#include "bridge/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  using namespace quillet::bridge;

  try {
    tResult result;
    result.LoadFromStream(bytes);
    std::string reply;
    result.SaveToStream(reply);
  } catch (const std::exception&) {
  }

  try {
    tJob job;
    job.LoadFromStream(bytes);
    DeviceTimeouts timeouts;
    ApplyDeviceConfig(*job.GetDocument(), timeouts);
    std::string document;
    job.SaveToStream(document);
    quillet::http::Response response;
    SendErrorReply(response, *job.GetDocument(), "fuzz");
  } catch (const std::exception&) {
  }
  return 0;
}
