// Test helpers for code that talks over TCP: a connected socket pair on
// 127.0.0.1, optionally with small kernel buffers so that a test can fill
// them, and loopback ports that refuse connections or leave them
// unanswered. Test code only.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <utility>

namespace karvelo::wire {

// A connected pair over 127.0.0.1: `first` made the connection. A positive
// `buffer_size` sets both ends' send and receive buffers before connecting.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>
loopback_socket_pair(asio::io_context& io, int buffer_size = 0) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io,
                         tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket first(io);
  first.open(tcp::v4());
  if (buffer_size > 0) {
    first.set_option(asio::socket_base::send_buffer_size(buffer_size));
    first.set_option(asio::socket_base::receive_buffer_size(buffer_size));
    acceptor.set_option(asio::socket_base::send_buffer_size(buffer_size));
    acceptor.set_option(asio::socket_base::receive_buffer_size(buffer_size));
  }
  first.connect(acceptor.local_endpoint());
  tcp::socket second = acceptor.accept();
  return {std::move(first), std::move(second)};
}

}  // namespace karvelo::wire

namespace karvelo::testing {

// Holds `address`:`port` bound without listening, so that every connection
// to it is refused. Throws when the port cannot be bound.
inline asio::ip::tcp::socket refusing_port(asio::io_context& io,
                                           const asio::ip::address& address,
                                           std::uint16_t port) {
  using asio::ip::tcp;
  tcp::socket held(io);
  held.open(address.is_v6() ? tcp::v6() : tcp::v4());
  held.bind(tcp::endpoint(address, port));
  return held;
}

// A listener on `address`:`port` whose queue of connections not yet
// accepted is full: the system drops every further attempt to connect to
// it without an answer, so such an attempt neither connects nor fails.
// Throws when the port cannot be bound.
class SilentListener {
 public:
  SilentListener(asio::io_context& io, const asio::ip::address& address,
                 std::uint16_t port)
      : acceptor_(io), filler_(io) {
    using asio::ip::tcp;
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(0);  // room for one connection
    filler_.connect(endpoint);
    // Readable once the filler is in the queue: the queue is full.
    acceptor_.wait(tcp::acceptor::wait_read);
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket filler_;
};

}  // namespace karvelo::testing
