// The sending flow of `karvelo send PATH TOKEN`: decodes the token, connects
// to one of its addresses (tried side by side, the first with a head start),
// opens the peer session within a deadline and streams the folder to the
// receiver. Every failure ends the flow with its error; printing that error
// is the front end's job.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace karvelo::send {

// How long the sender gives each step of reaching the receiver.
// The next address is tried as well once the last attempt started has had
// this long without an answer.
inline constexpr std::chrono::milliseconds kConnectStagger{250};
// A connection attempt is given up after this long.
inline constexpr std::chrono::seconds kConnectTimeout{10};
// The receiver must have opened the channel (which it does only for the
// token's secret) within this long of the connection.
inline constexpr std::chrono::seconds kAcceptTimeout{10};

// The connecting intervals; the program always takes the defaults, tests
// shorten them.
struct ConnectTiming {
  std::chrono::steady_clock::duration stagger = kConnectStagger;
  std::chrono::steady_clock::duration timeout = kConnectTimeout;
};

struct Connection {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint endpoint;  // the address the connection was made to
};

// Connects to one of `addrs` with `port`: the first is tried at once, each
// next one when the attempt started last has not answered within the
// stagger or has failed, and the first to connect is kept (the others are
// closed). Each attempt is given up after the timeout. Failed attempts are
// only logged at debug level. Fails with an error that names every address
// and why its attempt failed, or says that there is no address.
asio::awaitable<Result<Connection>> connect_first(
    const std::vector<asio::ip::address>& addrs, std::uint16_t port,
    ConnectTiming timing = {});

// Runs the sender for folder `path` and token text `token`, both as typed.
asio::awaitable<Result<void>> run_send(std::string path, std::string token);

// "1.2.3.4:5" for IPv4, "[::1]:5" for IPv6.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace karvelo::send
