// The receiving flow of `karvelo recv PATH`: prepares the target folder,
// opens it once for the receiver's life and checks that it can work in it,
// listens on an operating-system chosen port of every IPv4 interface, prints
// the connection token and serves the senders that prove the token one after
// another. A connection that does not prove it ends alone (admission.h); every
// other failure ends the flow with its error, and printing that error is the
// front end's job.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "base/error.h"

namespace karvelo::recv {

// Runs the receiver on folder `path` (used exactly as typed); returns only
// with an error in practice.
asio::awaitable<Result<void>> run_accept(std::string path);

// Creates directory `path` and its missing parents; an existing directory is
// fine, anything else in the way fails with the operating system's error.
Result<void> create_dir_all(const std::string& path);

}  // namespace karvelo::recv
