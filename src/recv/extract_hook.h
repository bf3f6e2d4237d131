// A seam for tests between two steps of extraction. Tests that play another
// local user define `extract_test_hook` and change the folders below the
// target at the exact moment a step is about to act (swapping a folder for a
// symbolic link, say). Only the test program defines it: in the program the
// weak reference stays null and each seam costs one comparison.
#pragma once

#include <string_view>

namespace karvelo::recv {

// Where extraction stands when the hook runs.
enum class ExtractStep {
  // An entry's parent folder is open; its own file, folder or link comes
  // next. `below` is the entry's path below the target.
  kParentReady,
  // A missing folder is about to be made; `below` is its path below the
  // target.
  kBeforeMakeFolder,
  // The archive has ended; the held-back folder permissions come next.
  // `below` is empty.
  kBeforeFolderModes,
};

// Defined by tests only.
[[gnu::weak]] void extract_test_hook(ExtractStep step, std::string_view below);

inline void at_extract_step(ExtractStep step, std::string_view below) {
  if (extract_test_hook != nullptr) extract_test_hook(step, below);
}

}  // namespace karvelo::recv
