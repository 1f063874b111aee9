#pragma once
// The device configuration an AUTHINIT command carries: AUTHINIT/xmlConfig/Parameters with
// ConnTimeout, AuthTimeout and InitTimeout in seconds. Reading it updates the server's three
// time-outs (milliseconds) and adds the xmlConfig / Parameters elements the command lacks.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "xml/xml.h"

namespace quillet::bridge {

// The three time-outs, shared between connection threads; each is read and written whole.
struct DeviceTimeouts {
  std::atomic<int32_t> ConnTimeoutMs{20000};
  std::atomic<int32_t> AuthTimeoutMs{0};
  std::atomic<int32_t> InitTimeoutMs{30000};
};

// The longest time-out a setting can give, in seconds.
inline constexpr int64_t kMaxTimeoutSeconds = 30000;

// A signed 64-bit number: optional leading spaces, an optional sign, then decimal digits or
// hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing may follow. Decimal numbers
// must fit in 64 bits; hexadecimal digits are a 64-bit pattern (at most 16 significant).
std::optional<int64_t> ReadConfigNumber(std::string_view text);

// Applies the configuration of `command` (an AUTHINIT document) to `timeouts`; never throws
// for bad values (a setting that is not a number is skipped).
void ApplyDeviceConfig(xml::Document& command, DeviceTimeouts& timeouts);

}  // namespace quillet::bridge
