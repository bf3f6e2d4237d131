// The parsed command line: which flow to run and its arguments, exactly as
// typed. Built once by the parser and moved into the flow.
#pragma once

#include <string>
#include <variant>

namespace karvelo::cli {

struct Recv {
  std::string path;
  bool operator==(const Recv&) const = default;
};

struct Send {
  std::string path;
  std::string token;
  bool operator==(const Send&) const = default;
};

using Command = std::variant<Recv, Send>;

}  // namespace karvelo::cli
