#pragma once
// Random version-4 GUIDs in the registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}":
// 38 characters, upper-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <string>

namespace quillet::platform {

// Throws std::system_error when the system's random source fails.
std::array<uint8_t, 16> NewGuidBytes();
// Registry form of a GUID given as its 16 bytes in memory order (Data1..Data3 little-endian).
std::string GuidToString(const std::array<uint8_t, 16>& bytes);
std::string NewGuidString();

}  // namespace quillet::platform
