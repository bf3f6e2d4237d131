// The local addresses put into a receiver's token: every IPv4 address of the
// host's interfaces except loopback ones, in the order the operating system
// lists them. The filter works on a plain interface-address list so that it
// can be tried on made-up records; enumerating the real list is find_addresses.
#pragma once

#include <ifaddrs.h>

#include <asio/ip/address.hpp>
#include <vector>

#include "base/error.h"

namespace karvelo::token {

// The IPv4, non-loopback addresses of the records of `list` (a getifaddrs
// style linked list, may be null), in list order, duplicates kept.
std::vector<asio::ip::address> select_addresses(const ifaddrs* list);

// The host's reachable IPv4 addresses; fails only when the operating system
// cannot enumerate its interface addresses, with that error.
Result<std::vector<asio::ip::address>> find_addresses();

}  // namespace karvelo::token
