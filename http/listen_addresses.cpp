#include "http/listen_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/errno_text.h"

namespace quillet::http {
namespace {

constexpr std::string_view kSeparators = ", \t";

bool SameAddress(const sockaddr_storage& a, const sockaddr* b) {
  if (b == nullptr || a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  ListenAddress result{std::string(text), {}};
  auto& v4 = reinterpret_cast<sockaddr_in&>(result.address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(result.address);
  if (inet_pton(AF_INET, result.text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return result;
  }
  if (inet_pton(AF_INET6, result.text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return result;
  }
  return std::nullopt;
}

std::vector<std::string> SplitListenAddresses(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const size_t start = list.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    list.remove_prefix(start);
    const std::string_view item = list.substr(0, list.find_first_of(kSeparators));
    list.remove_prefix(item.size());
    if (!ParseListenAddress(item)) {
      throw std::invalid_argument("'" + std::string(item) + "' is not a numeric IP address");
    }
    items.emplace_back(item);
  }
  if (items.empty()) throw std::invalid_argument("no address given");
  return items;
}

bool IsLocalAddress(const ListenAddress& address) {
  if (address.address.ss_family == AF_INET) {
    if (reinterpret_cast<const sockaddr_in&>(address.address).sin_addr.s_addr == INADDR_ANY) {
      return true;
    }
  } else if (IN6_IS_ADDR_UNSPECIFIED(
                 &reinterpret_cast<const sockaddr_in6&>(address.address).sin6_addr)) {
    return true;
  }
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    throw std::runtime_error(ErrnoMessage("getifaddrs", errno));
  }
  bool found = false;
  for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    found = SameAddress(address.address, entry->ifa_addr);
  }
  freeifaddrs(interfaces);
  return found;
}

}  // namespace quillet::http
