#pragma once
// The text of a system error number, as the program's messages show it ("No such file or
// directory"). Safe to call from any thread.

#include <string>
#include <string_view>

namespace quillet {

// The C library's text for `error` (an errno value); "Unknown error N" for a number it does not
// know.
std::string ErrnoText(int error);

// "<what>: <ErrnoText(error)>", e.g. "fork: Resource temporarily unavailable".
std::string ErrnoMessage(std::string_view what, int error);

}  // namespace quillet
