// Interface enumeration with getifaddrs and the address filter.
#include "token/addresses.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace karvelo::token {

std::vector<asio::ip::address> select_addresses(const ifaddrs* list) {
  std::vector<asio::ip::address> out;
  for (const ifaddrs* r = list; r != nullptr; r = r->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (r->ifa_addr == nullptr || r->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in in;
    std::memcpy(&in, r->ifa_addr, sizeof in);
    // The record holds the address in network byte order, while address_v4 takes an integer in
    // host order.
    asio::ip::address_v4 v4(ntohl(in.sin_addr.s_addr));
    if (v4.to_bytes()[0] == 127) continue;
    out.emplace_back(v4);
  }
  return out;
}

Result<std::vector<asio::ip::address>> find_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Error::last_os();
  // Frees the system's list on return, after the addresses have been copied out of it.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  return select_addresses(list.get());
}

}  // namespace karvelo::token
