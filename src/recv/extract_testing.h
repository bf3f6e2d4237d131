// Test support for the extraction tests: link entries, an error's chain of
// messages, and the names of the two ways folders are resolved, which every
// extraction suite runs once each.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "archive/tar_test_util.h"
#include "base/error.h"

namespace karvelo::recv::testing {

// A symbolic ('2') or hard ('1') link entry named `name` leading to `to`.
inline archive::read_testing::TestHeader link_entry(std::string_view name,
                                                    char type,
                                                    std::string_view to) {
  archive::read_testing::TestHeader h(name, type, 0);
  h.set(archive::kLinkname, to);
  return h;
}

// The messages of an error and its causes, outermost first.
inline std::vector<std::string> messages(const Error& e) {
  std::vector<std::string> out;
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    out.push_back(c->message());
  }
  return out;
}

// Names the cases of a suite run with the kernel's resolution (false) and
// with the user-space walk (true).
inline std::string resolution_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Walk" : "Kernel";
}

}  // namespace karvelo::recv::testing
