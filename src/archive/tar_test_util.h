// Test helpers for code that reads tar streams: a hand-built header block,
// an in-memory archive assembler, a byte source that hands out its bytes in
// pieces of a chosen size, GNU tar run on a scratch folder, and a way to run
// one coroutine to completion. Test-only; nothing in the library uses it.
#pragma once

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar_layout.h"
#include "base/byte_stream.h"
#include "base/error.h"
#include "testing/run_task.h"
#include "testing/scratch_dir.h"

namespace karvelo::archive::read_testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A header block built field by field; `finish` writes the checksum.
class TestHeader {
 public:
  enum class Magic { kGnu, kUstar, kNone };

  TestHeader(std::string_view name, char type, std::uint64_t size,
             Magic magic = Magic::kGnu) {
    set(kName, name);
    octal(kMode, 0644);
    octal(kUid, 0);
    octal(kGid, 0);
    octal(kSize, size);
    octal(kMtime, 0);
    block_[kTypeflag.offset] = static_cast<std::uint8_t>(type);
    if (magic == Magic::kGnu) {
      set(kMagic, kGnuMagic);
      set(kVersion, kGnuVersion);
    } else if (magic == Magic::kUstar) {
      set(kMagic, kUstarMagic);
      set(kVersion, kUstarVersion);
    }
  }

  // Copies `value` into the field (cut to its length, rest zero).
  TestHeader& set(Field f, std::string_view value) {
    std::fill_n(block_.begin() + f.offset, f.length, 0);
    std::memcpy(block_.data() + f.offset, value.data(),
                std::min(value.size(), f.length));
    return *this;
  }
  // Writes `value` as zero-padded octal digits and a NUL.
  TestHeader& octal(Field f, std::uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(f.length - 1),
                  static_cast<unsigned long long>(value));
    return set(f, std::string_view(buf, f.length - 1));
  }
  TestHeader& byte(std::size_t offset, std::uint8_t value) {
    block_[offset] = value;
    return *this;
  }
  // The block with its checksum written as six digits, NUL and space.
  Bytes finish() const {
    auto b = block_;
    std::memset(b.data() + kChecksum.offset, ' ', kChecksum.length);
    unsigned sum = 0;
    for (auto c : b) sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    std::memcpy(b.data() + kChecksum.offset, buf, 6);
    b[kChecksum.offset + 6] = 0;
    b[kChecksum.offset + 7] = ' ';
    return Bytes(b.begin(), b.end());
  }

 private:
  std::array<std::uint8_t, kBlockSize> block_{};
};

// Assembles an archive in memory.
class TestArchive {
 public:
  TestArchive& raw(const Bytes& b) {
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
  }
  TestArchive& header(const TestHeader& h) { return raw(h.finish()); }
  // Data followed by zero padding to a whole block.
  TestArchive& data(std::string_view d) {
    raw(bytes_of(d));
    data_.resize((data_.size() + kBlockSize - 1) / kBlockSize * kBlockSize);
    return *this;
  }
  TestArchive& entry(const TestHeader& h, std::string_view d) {
    return header(h).data(d);
  }
  // A file entry with its content.
  TestArchive& file(std::string_view name, std::string_view content,
                    TestHeader::Magic magic = TestHeader::Magic::kGnu) {
    return entry(TestHeader(name, '0', content.size(), magic), content);
  }
  // A GNU record of type L or K holding `text` and a NUL.
  TestArchive& long_record(char type, std::string_view text) {
    std::string d(text);
    d += '\0';
    return entry(TestHeader("././@LongLink", type, d.size()), d);
  }
  TestArchive& end() {
    data_.resize(data_.size() + 2 * kBlockSize);
    return *this;
  }
  const Bytes& bytes() const { return data_; }

 private:
  Bytes data_;
};

// One pax record "<len> key=value\n".
inline std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" +
         std::string(value) + "\n";
}

// Hands out its bytes in pieces of at most `piece` bytes; after the end it
// reports `error_at_end` once set, else the end of the stream.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes data, std::size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}

  asio::awaitable<Result<std::size_t>> read(
      std::span<std::uint8_t> buffer) override {
    if (pos_ == data_.size() && error_at_end) co_return *error_at_end;
    const std::size_t n =
        std::min({buffer.size(), piece_, data_.size() - pos_});
    if (n > 0) std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  std::size_t position() const { return pos_; }
  std::optional<Error> error_at_end;

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

using ::karvelo::testing::run_task;
using ::karvelo::testing::ScratchDir;

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs GNU tar in `dir` with `args` (for instance "--format=gnu -cf out.tar
// a") and returns the archive written to `dir`/`archive`.
inline Bytes gnu_tar(const std::string& dir, const std::string& args,
                     const std::string& archive) {
  const std::string cmd = "cd '" + dir + "' && tar " + args;
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(dir + "/" + archive);
}

}  // namespace karvelo::archive::read_testing
