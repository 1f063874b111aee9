#include "common/resources.h"

#include <cstddef>

namespace quillet {
namespace embedded {
// Compiled in by the build from resources/DEVICECONFIGV01XSD.xsd.
extern const unsigned char kDeviceConfigSchema[];
extern const std::size_t kDeviceConfigSchemaSize;
}  // namespace embedded

std::string_view DeviceConfigSchema() {
  return {reinterpret_cast<const char*>(embedded::kDeviceConfigSchema),
          embedded::kDeviceConfigSchemaSize};
}

}  // namespace quillet
