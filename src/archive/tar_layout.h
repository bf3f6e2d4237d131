// Offsets and lengths of the fields of a 512-byte tar header block, shared by
// the writer (GNU layout) and the reader (GNU, ustar and old headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace karvelo::archive {

inline constexpr std::size_t kBlockSize = 512;

struct Field {
  std::size_t offset;
  std::size_t length;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr Field kTypeflag{156, 1};
inline constexpr Field kLinkname{157, 100};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kUname{265, 32};
inline constexpr Field kGname{297, 32};
inline constexpr Field kDevmajor{329, 8};
inline constexpr Field kDevminor{337, 8};
// ustar only: the path prefix.
inline constexpr Field kPrefix{345, 155};
// GNU only.
inline constexpr Field kAtime{345, 12};
inline constexpr Field kCtime{357, 12};
inline constexpr Field kGnuOffset{369, 12};
inline constexpr Field kLongnames{381, 4};
inline constexpr Field kSparse{386, 96};  // four records of 12 + 12 bytes
inline constexpr Field kIsExtended{482, 1};
inline constexpr Field kRealSize{483, 12};

// Sparse extension block: 21 records of 12 + 12 bytes, then isextended.
inline constexpr std::size_t kSparseRecordsPerExtension = 21;
inline constexpr std::size_t kExtensionIsExtendedOffset = 504;

// "ustar " and " \0": the GNU magic and version; "ustar\0" and "00": POSIX.
inline constexpr std::string_view kGnuMagic{"ustar ", 6};
inline constexpr std::string_view kGnuVersion{" \0", 2};
inline constexpr std::string_view kUstarMagic{"ustar\0", 6};
inline constexpr std::string_view kUstarVersion{"00", 2};

}  // namespace karvelo::archive
