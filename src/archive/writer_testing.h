// Test helpers for code that writes archives: a sink that records every write
// (and can fail one or run a hook before it), a runner that drives one
// coroutine to completion on its own io_context, and a small parser that
// splits the recorded bytes into entries for checks. Test code only.
#pragma once

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/tar_layout.h"
#include "base/byte_stream.h"
#include "base/error.h"
#include "testing/run_task.h"

namespace karvelo::archive::testing {

class RecordingSink final : public ByteSink {
 public:
  asio::awaitable<Result<std::size_t>> write(
      std::span<const std::uint8_t> buffer) override {
    std::size_t index = writes.size();
    if (fail_at && *fail_at == index) {
      writes.emplace_back();  // a failed write is still counted
      co_return Error::os(EPIPE);
    }
    if (before_write) before_write(index, buffer);
    writes.emplace_back(buffer.begin(), buffer.end());
    co_return buffer.size();
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& w : writes) out.push_back(w.size());
    return out;
  }

  std::vector<std::vector<std::uint8_t>> writes;
  // Index of the write that fails with a broken pipe.
  std::optional<std::size_t> fail_at;
  // Runs before write `index` is taken.
  std::function<void(std::size_t index, std::span<const std::uint8_t>)>
      before_write;
};

using ::karvelo::testing::run_task;

struct ParsedEntry {
  std::string name;         // the long name if one came first, else the field
  std::string header_name;  // the name field itself
  char type;
  std::uint64_t size;
  std::uint64_t mode;
  std::uint64_t uid;
  std::uint64_t gid;
  std::uint64_t mtime;
  std::string data;
};

struct ParsedArchive {
  std::vector<ParsedEntry> entries;
  bool ended_with_marker = false;  // two zero blocks, then nothing
};

inline std::string field_text(const std::uint8_t* block, Field f) {
  const char* p = reinterpret_cast<const char*>(block) + f.offset;
  return std::string(p, strnlen(p, f.length));
}

// An octal field as a number; an empty field reads as 0.
inline std::uint64_t octal_field(const std::uint8_t* block, Field f) {
  std::string text = field_text(block, f);
  return text.empty() ? 0 : std::stoull(text, nullptr, 8);
}

// Splits a well-formed archive of this program's writer (octal sizes only,
// long-name records) into its entries.
inline ParsedArchive parse_archive(const std::vector<std::uint8_t>& bytes) {
  ParsedArchive out;
  std::size_t pos = 0;
  std::optional<std::string> long_name;
  while (pos + kBlockSize <= bytes.size()) {
    const std::uint8_t* block = bytes.data() + pos;
    bool zero = std::all_of(block, block + kBlockSize,
                            [](std::uint8_t b) { return b == 0; });
    if (zero) {
      out.ended_with_marker =
          pos + 2 * kBlockSize == bytes.size() &&
          std::all_of(bytes.begin() + pos, bytes.end(),
                      [](std::uint8_t b) { return b == 0; });
      break;
    }
    ParsedEntry e;
    e.header_name = field_text(block, kName);
    e.type = static_cast<char>(block[kTypeflag.offset]);
    e.size = octal_field(block, kSize);
    e.mode = octal_field(block, kMode);
    e.uid = octal_field(block, kUid);
    e.gid = octal_field(block, kGid);
    e.mtime = octal_field(block, kMtime);
    std::size_t data_at = pos + kBlockSize;
    std::size_t data_len =
        std::min<std::size_t>(e.size, bytes.size() - data_at);
    e.data.assign(reinterpret_cast<const char*>(bytes.data()) + data_at,
                  data_len);
    pos = data_at + (e.size + kBlockSize - 1) / kBlockSize * kBlockSize;
    if (e.type == 'L') {
      long_name = e.data.substr(0, e.data.size() - 1);  // drop the NUL
      continue;
    }
    e.name = long_name ? *long_name : e.header_name;
    long_name.reset();
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace karvelo::archive::testing
