#pragma once
// What the running program is: its executable's path, file version and file description.
// The build records the version information in the executable itself (an ELF section written
// by cmake/VersionInfo.cmake, which documents its layout); the readers take it from any ELF
// file by name, and fall back to "Unknown version", 0 or the caller's default when a file has
// none. No state is kept.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

inline constexpr char kUnknownVersion[] = "Unknown version";

// Full path of the running executable.
std::string ModuleFileName();

// 8-bit text in a Windows code page (1251, 1252, ...) to wide text / UTF-8 (iconv). Empty
// input or a failed conversion gives empty text.
std::wstring AnsiToWide(int32_t code_page, std::string_view text);
std::string AnsiToUtf8(int32_t code_page, std::string_view text);

// Component 1..4 of the running executable's file version; 0 for other components or when
// the executable carries no version information.
int32_t FileVersionPart(int32_t component);
// "a.b.c.d" of the named file (the running executable when empty), or kUnknownVersion.
std::string FileVersionText(std::string_view file_name = {});
// FileDescription from the first of the string tables 041904E3, 041904E4, 040904E3,
// 040904E4 that has it, converted to UTF-8; `default_text` when none has it.
std::string FileDescription(std::string_view default_text, std::string_view file_name = {});

}  // namespace quillet
