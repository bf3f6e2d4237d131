// Test support for end-to-end tests: `karvelo recv DIR` started as a child
// process, its start-up lines read, and its token rewritten to name only
// 127.0.0.1, so that senders in tests never reach this host's real
// interface addresses.
#pragma once

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>

#include "subprocess.h"
#include "token/token.h"

namespace karvelo::testing {

// What the receiver says before "done" for a sender that does not verify.
inline constexpr char kUnverifiedSender[] =
    "the sender does not verify: done means the archive reached its end "
    "marker, unchecked against what was sent";

// What the receiver says before a token that holds no address.
inline constexpr char kNoAddress[] =
    "no address to reach this computer: it has no IPv4 address other than "
    "loopback, so the token holds none and no sender can connect with it";

struct Receiver {
  explicit Receiver(const std::string& dir) : child({"karvelo", "recv", dir}) {
    EXPECT_EQ(child.next_err_line(), "write into folder " + dir);
    // On a host without a reachable address (tests rewrite the token's
    // addresses anyway).
    auto line = child.next_err_line();
    if (line == kNoAddress) line = child.next_err_line();
    EXPECT_EQ(line, "token to copy to peer:");
    auto text = child.next_err_line();
    if (!text) return;
    auto decoded = Token::decode(*text);
    if (!decoded) return;
    decoded->addrs = {asio::ip::make_address("127.0.0.1")};
    port = decoded->port;
    secret = decoded->secret;
    token = decoded->encode();
    decoded->secret.data()[0] ^= 1;
    other_token = decoded->encode();
  }

  // Waits for the line that announces the next sender that proved the
  // token.
  void expect_connection() {
    auto line = child.next_err_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("new connection from 127.0.0.1:", 0), 0u) << *line;
  }

  // The lines of one whole transfer into `dir`; a sender that does not
  // verify adds a line before "done".
  void expect_transfer(const std::string& dir, bool verified = true) {
    expect_connection();
    EXPECT_EQ(child.next_err_line(), "write into dir: " + dir);
    if (!verified) {
      EXPECT_EQ(child.next_err_line(), kUnverifiedSender);
    }
    EXPECT_EQ(child.next_err_line(), "done");
  }

  Child child;
  std::string token;
  std::string other_token;  // the same address and port, another secret
  Secret<32> secret;
  std::uint16_t port = 0;
};

}  // namespace karvelo::testing
