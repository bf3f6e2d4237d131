// The 512-byte header block that this program writes in front of every
// archive entry, in the GNU layout: the name rules for entry paths, the octal
// and base-256 number encodings, the checksum, the type letters taken from a
// file's metadata, and the "././@LongLink" record that carries a path too long
// for the name field. Reading headers back is left to the archive reader.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "archive/tar_layout.h"
#include "base/error.h"

namespace karvelo::archive {

// Name of the record that carries a long path as its data.
inline constexpr std::string_view kLongLinkName = "././@LongLink";

// Type letters this program writes.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeCharDevice = '3';
inline constexpr char kTypeBlockDevice = '4';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeLongName = 'L';
inline constexpr char kTypeOther = ' ';

// The type letter for a file of mode `mode` (regular "0", directory "5",
// character device "3", block device "4", named pipe "6", otherwise a space).
char entry_type_for(mode_t mode);

// Writes `value` as octal digits, zero-padded on the left, into all but the
// last byte of `field` and a NUL into the last; higher digits that do not fit
// are lost.
void write_octal(std::span<std::uint8_t> field, std::uint64_t value);

// Writes `value` as a numeric field: octal when it fits into the field's
// digits, else base-256 (big-endian in the last 8 bytes, zeros before, the
// high bit of the first byte set). Needs a field of at least 8 bytes.
void write_numeric(std::span<std::uint8_t> field, std::uint64_t value);

class TarHeader {
 public:
  // A new GNU header: all zero except the magic "ustar ", the version " \0"
  // and an mtime of 0.
  TarHeader();

  // The header of a long-name record for a path of `path_length` bytes:
  // name "././@LongLink", mode 0000644, owner ids and mtime 0, size
  // `path_length` + 1, type "L", checksum set.
  static TarHeader long_name_record(std::size_t path_length);

  // Makes the entry name from `path` and stores it in the name field. Fails,
  // leaving the field as it was, when the path is absolute, has a ".." or no
  // component, is longer than the field or holds a NUL; the message ends with
  // " when setting path for " and the path refused.
  Result<void> set_path(std::string_view path);

  // Mode word, owner ids, mtime, type letter and size (the length of a
  // regular file, 0 for anything else) from `st`; the device numbers are
  // written as zero.
  void set_metadata(const struct stat& st);

  void set_mode(std::uint32_t mode);
  void set_uid(std::uint64_t uid);
  void set_gid(std::uint64_t gid);
  void set_size(std::uint64_t size);
  void set_mtime(std::uint64_t mtime);
  void set_entry_type(char letter);

  // Computes the checksum over the block as it is now and stores it.
  void set_cksum();

  // The name field up to its first NUL.
  std::string_view name() const;
  char entry_type() const {
    return static_cast<char>(block_[kTypeflag.offset]);
  }

  std::span<const std::uint8_t, kBlockSize> as_bytes() const { return block_; }

 private:
  std::span<std::uint8_t> field(Field f) {
    return std::span<std::uint8_t>(block_).subspan(f.offset, f.length);
  }
  static Error path_error(std::string_view what, std::string_view path);

  std::array<std::uint8_t, kBlockSize> block_{};
};

}  // namespace karvelo::archive
