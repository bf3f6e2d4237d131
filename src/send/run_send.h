// The sending flow of `karvelo send PATH TOKEN`: decodes the token, connects
// to the first of its addresses that accepts, and streams the folder to the
// receiver. Every failure ends the flow with its error; printing that error
// is the front end's job.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"

namespace karvelo::send {

// Runs the sender for folder `path` and token text `token`, both as typed.
asio::awaitable<Result<void>> run_send(std::string path, std::string token);

// "1.2.3.4:5" for IPv4, "[::1]:5" for IPv6.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace karvelo::send
