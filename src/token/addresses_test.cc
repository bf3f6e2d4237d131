/*
 * Tests the address filter on made-up interface lists and then the real enumeration on the host. A
 * chain of calls fills a FakeList with records, head() links them into the form getifaddrs
 * returns, and the filter's result is compared as text, order and duplicates included. The host
 * test can check only general properties, since the addresses differ from machine to machine.
 */
#include "token/addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace karvelo::token {
namespace {

// A made-up interface-address list. Records are linked in the order added,
// afresh on every call of head(), so copies of the list stay valid.
class FakeList {
 public:
  FakeList& v4(const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in.sin_addr);
    return add(&in, sizeof in);
  }
  FakeList& v6(const char* text) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    return add(&in6, sizeof in6);
  }
  FakeList& link_layer() {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    return add(&ll, sizeof ll);
  }
  FakeList& no_address() {
    // An unused storage slot is added as well, so that has_addr_ and storage_ keep one entry per
    // record under the same index.
    has_addr_.push_back(false);
    storage_.emplace_back();
    return *this;
  }

  const ifaddrs* head() {
    // All records are created before any pointer to one is taken, so the vector does not
    // reallocate while they are being linked. The returned list points into this object: adding a
    // record, calling head() again or destroying the object invalidates it.
    records_.assign(storage_.size(), ifaddrs{});
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (has_addr_[i])
        records_[i].ifa_addr = reinterpret_cast<sockaddr*>(&storage_[i]);
      if (i + 1 < records_.size()) records_[i].ifa_next = &records_[i + 1];
    }
    return records_.empty() ? nullptr : records_.data();
  }

 private:
  FakeList& add(const void* addr, std::size_t size) {
    storage_.emplace_back();
    // sockaddr_storage is large enough for every address family used here, and the rest of the
    // slot stays zero.
    std::memcpy(&storage_.back(), addr, size);
    has_addr_.push_back(true);
    return *this;
  }
  std::vector<sockaddr_storage> storage_;
  std::vector<bool> has_addr_;
  std::vector<ifaddrs> records_;
};

std::vector<std::string> texts(const std::vector<asio::ip::address>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(AddressesTest, FilterKeepsNonLoopbackIpv4InOrder) {
  struct Case {
    const char* name;
    FakeList list;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty list", FakeList(), {}});
  cases.push_back({"loopback only", FakeList().v4("127.0.0.1").v6("::1"), {}});
  cases.push_back(
      {"any 127 address", FakeList().v4("127.1.2.3").v4("127.255.0.1"), {}});
  cases.push_back({"two on one interface, in order",
                   FakeList().v4("192.168.1.20").v4("10.0.0.5"),
                   {"192.168.1.20", "10.0.0.5"}});
  cases.push_back(
      {"IPv6 and link layer skipped",
       FakeList().link_layer().v6("fe80::1").v4("172.16.0.1").v6("2001:db8::1"),
       {"172.16.0.1"}});
  cases.push_back({"record without address skipped",
                   FakeList().no_address().v4("169.254.3.4"),
                   {"169.254.3.4"}});
  cases.push_back({"duplicates kept",
                   FakeList().v4("10.1.1.1").v4("10.1.1.1"),
                   {"10.1.1.1", "10.1.1.1"}});
  // The loop variable is not const because head() rebuilds the records. It runs on the case's
  // final copy, after the vector has stopped growing.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(select_addresses(c.list.head())), c.expected);
  }
}

TEST(AddressesTest, HostListHoldsNoLoopbackAndOnlyIpv4) {
  auto addrs = find_addresses();
  ASSERT_TRUE(addrs.ok());
  // A host with no address but loopback gives an empty list, which passes.
  for (const auto& a : *addrs) {
    EXPECT_TRUE(a.is_v4());
    EXPECT_FALSE(a.is_loopback());
  }
}

}  // namespace
}  // namespace karvelo::token
