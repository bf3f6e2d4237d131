// Building GNU header blocks: field encodings, entry names and checksums.
#include "archive/tar_header.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/display.h"

namespace karvelo::archive {
namespace {

// Cuts text that is too long, adds no NUL and leaves the rest of the field untouched, so a caller
// reusing a field must clear it first.
void write_text(std::span<std::uint8_t> field, std::string_view text) {
  std::copy_n(text.begin(), std::min(text.size(), field.size()), field.begin());
}

// The components of `path` split at "/", empty ones (from repeated or
// trailing slashes) left out, and "." left out unless it is the only one.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t dots = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no further slash, find returns npos and min turns it into the end of the path; start
    // then passes the size and the loop ends.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part == ".") {
      ++dots;
    } else if (!part.empty()) {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // "./" has one dot and yields ".", while "././" has two and yields no component, which set_path
  // refuses.
  if (parts.empty() && dots == 1) parts.push_back(".");
  return parts;
}

}  // namespace

char entry_type_for(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return kTypeRegular;
    case S_IFDIR:
      return kTypeDirectory;
    case S_IFCHR:
      return kTypeCharDevice;
    case S_IFBLK:
      return kTypeBlockDevice;
    case S_IFIFO:
      return kTypeFifo;
    default:
      return kTypeOther;
  }
}

// Fills from the right, lowest digit first. The field must not be empty, or the digit count wraps
// around.
void write_octal(std::span<std::uint8_t> field, std::uint64_t value) {
  std::size_t digits = field.size() - 1;
  for (std::size_t i = digits; i > 0; --i) {
    field[i - 1] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
}

void write_numeric(std::span<std::uint8_t> field, std::uint64_t value) {
  // An 8-byte field has 7 digits and holds values below 2097152; a 12-byte field has 11 and holds
  // values below 8589934592. Testing the width first avoids a shift by 64 or more, which is
  // undefined.
  std::size_t digits = field.size() - 1;
  // 8 to the power `digits`, or "always fits" once that passes 64 bits.
  bool fits = digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3));
  if (fits) {
    write_octal(field, value);
    return;
  }
  std::fill(field.begin(), field.end(), 0);
  for (std::size_t i = 0; i < 8; ++i) {
    field[field.size() - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // The bit is added with OR because in an 8-byte field this byte also holds the top byte of the
  // value.
  field[0] |= 0x80;
}

TarHeader::TarHeader() {
  write_text(field(kMagic), kGnuMagic);
  write_text(field(kVersion), kGnuVersion);
  write_numeric(field(kMtime), 0);
}

TarHeader TarHeader::long_name_record(std::size_t path_length) {
  TarHeader h;
  write_text(h.field(kName), kLongLinkName);
  h.set_mode(0644);
  h.set_uid(0);
  h.set_gid(0);
  h.set_mtime(0);
  // The extra byte is the NUL that follows the path in the record's data.
  h.set_size(static_cast<std::uint64_t>(path_length) + 1);
  h.set_entry_type(kTypeLongName);
  h.set_cksum();
  return h;
}

Error TarHeader::path_error(std::string_view what, std::string_view path) {
  return Error::other(std::string(what) + " when setting path for " +
                      display_path(path));
}

// The name is built and checked in full before the field is touched, which is what keeps the old
// name on failure.
Result<void> TarHeader::set_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return path_error("paths in archives must be relative", path);
  }
  std::vector<std::string_view> parts = path_components(path);
  for (std::string_view part : parts) {
    // Compares whole components, so a name such as "..file" passes.
    if (part == "..")
      return path_error("paths in archives must not have `..`", path);
  }
  if (parts.empty()) {
    return path_error("paths in archives must have at least one component",
                      path);
  }
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Having a component means the path is not empty, so back() is valid. The slash counts towards
  // the limit: 100 bytes and a slash are refused.
  if (path.back() == '/') joined += '/';
  if (joined.size() > kName.length) {
    return path_error("provided value is too long", path);
  }
  // An embedded NUL would cut the stored name short when it is read back.
  if (joined.find('\0') != std::string::npos) {
    return path_error("provided value contains a nul byte", path);
  }
  auto name_field = field(kName);
  // Without this, a shorter name would keep the tail of a longer one.
  std::fill(name_field.begin(), name_field.end(), 0);
  write_text(name_field, joined);
  return ok();
}

// Sets neither name nor checksum; set_cksum has to run after this and any other change.
void TarHeader::set_metadata(const struct stat& st) {
  set_mode(st.st_mode);
  set_uid(st.st_uid);
  set_gid(st.st_gid);
  // Times before the epoch wrap to large values and so take base-256.
  set_mtime(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  set_entry_type(entry_type_for(st.st_mode));
  set_size(S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
  // Device numbers are not recorded, but an entry's fields hold zero in
  // octal as tar writes them; the long-name record keeps them empty.
  write_octal(field(kDevmajor), 0);
  write_octal(field(kDevminor), 0);
}

void TarHeader::set_mode(std::uint32_t mode) {
  write_octal(field(kMode), mode);
}
void TarHeader::set_uid(std::uint64_t uid) { write_numeric(field(kUid), uid); }
void TarHeader::set_gid(std::uint64_t gid) { write_numeric(field(kGid), gid); }
void TarHeader::set_size(std::uint64_t size) {
  write_numeric(field(kSize), size);
}
void TarHeader::set_mtime(std::uint64_t mtime) {
  write_numeric(field(kMtime), mtime);
}
void TarHeader::set_entry_type(char letter) {
  block_[kTypeflag.offset] = static_cast<std::uint8_t>(letter);
}

void TarHeader::set_cksum() {
  auto cksum = field(kChecksum);
  // The checksum field counts as eight spaces in its own sum, whatever it held before, so calling
  // this again gives the same result.
  std::fill(cksum.begin(), cksum.end(), ' ');
  std::uint64_t sum = 0;
  for (std::uint8_t b : block_) sum += b;
  // The sum is at most 512 * 255 = 130560, which fits the seven digits.
  write_octal(cksum, sum);
}

std::string_view TarHeader::name() const {
  const char* p = reinterpret_cast<const char*>(block_.data()) + kName.offset;
  // A 100-byte name has no NUL, so the search is bounded by the field. The view points into this
  // header and must not outlive it.
  return std::string_view(p, strnlen(p, kName.length));
}

}  // namespace karvelo::archive
