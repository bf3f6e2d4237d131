// Test helper for code that talks over TCP: a connected socket pair on
// 127.0.0.1, optionally with small kernel buffers so that a test can fill
// them. Test code only.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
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
