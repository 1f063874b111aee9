#pragma once
// Listen addresses given by the operator (QUILLET_BIND): numeric IPv4 or IPv6 addresses, an
// IPv6 one optionally in brackets, separated by commas or blanks. Reading a list and checking
// that each address belongs to this machine happen before the server starts, so that a wrong
// value ends the start with a message naming it.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::http {

struct ListenAddress {
  std::string text;          // as given, brackets removed
  sockaddr_storage address;  // family and address; port 0
};

// One numeric address; nullopt when `text` is not one.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// Splits a list at commas and blanks; empty items are skipped. Throws std::invalid_argument
// naming the first item that is not a numeric address, or saying that the list is empty.
std::vector<std::string> SplitListenAddresses(std::string_view list);

// True for the wildcard addresses (0.0.0.0, ::) and for an address of one of this machine's
// interfaces (loopback included). Throws std::runtime_error when the interfaces cannot be read.
bool IsLocalAddress(const ListenAddress& address);

}  // namespace quillet::http
