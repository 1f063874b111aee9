// The tools' reply reader on arbitrary bytes: it either throws std::runtime_error or gives a
// reply whose parts lie within what was received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tools/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  for (const bool head : {false, true}) {
    try {
      const quillet::tools::Reply reply = quillet::tools::ParseReply(raw, head);
      if (reply.status < 0 || reply.status > 999) std::abort();
      if (reply.body.size() > raw.size() || reply.head_remainder.size() > raw.size()) std::abort();
      if (head && !reply.body.empty()) std::abort();
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
