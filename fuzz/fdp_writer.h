// Writes the input that makes libFuzzer's FuzzedDataProvider return chosen
// values, for the seeds of targets that read their steps with it: integers
// in a range are taken from the end of the input, most significant byte
// first and only as many bytes as the range needs, byte strings from the
// front. The writer keeps both streams and joins them in `finish`. It knows
// nothing of any target's steps; the seed code names the values in the
// order the target consumes them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"

namespace karvelo::fuzz {

class FdpWriter {
 public:
  // What ConsumeIntegralInRange(min, max) is to return.
  void integral(std::uint64_t value, std::uint64_t min, std::uint64_t max) {
    FUZZ_CHECK(min <= value && value <= max);
    const std::uint64_t range = max - min;
    const std::uint64_t offset = value - min;
    int bytes = 0;
    while (bytes < 8 && (range >> (8 * bytes)) > 0) ++bytes;
    for (int i = bytes - 1; i >= 0; --i)
      back_.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }
  // What ConsumeBool() is to return.
  void boolean(bool value) { integral(value ? 1 : 0, 0, 255); }
  // What ConsumeBytes(n) is to return, n being bytes.size().
  void bytes(std::span<const std::uint8_t> bytes) {
    front_.insert(front_.end(), bytes.begin(), bytes.end());
  }

  // The input: the byte strings, then the integers read from the end.
  std::vector<std::uint8_t> finish() const {
    std::vector<std::uint8_t> out = front_;
    out.insert(out.end(), back_.rbegin(), back_.rend());
    return out;
  }

 private:
  std::vector<std::uint8_t> front_;
  // In the order they are consumed, the first one to be the input's last.
  std::vector<std::uint8_t> back_;
};

}  // namespace karvelo::fuzz
