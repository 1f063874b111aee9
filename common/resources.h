#pragma once
// Resources embedded in the executable.

#include <string_view>

namespace quillet {

// The device configuration schema "DEVICECONFIGV01XSD", its exact bytes (1698, CR LF lines).
std::string_view DeviceConfigSchema();

}  // namespace quillet
