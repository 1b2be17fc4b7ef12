#pragma once
// The delta of a download: which ranges of the server's new content an older local copy already holds. A
// librsync delta of the old copy against the signature of the new content says it (its COPY commands); the
// download copies those bytes and fetches the rest (the fetch itself: delta_fetch.hpp).
//
// `CopyReader`, `copy_map` and `missing_ranges` are pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrix_core::engine::delta {

// One COPY command of a delta, read as "bytes [source, source + length) of the signed content are the bytes
// [target, target + length) of the content the delta rebuilds".
struct Copy {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Copy&, const Copy&) = default;
};

// A half-open byte range [start, end).
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Reads a librsync delta piece by piece and keeps only its COPY commands, so a delta of any length is read
// in constant memory besides the copies themselves. One owner.
class CopyReader {
 public:
  // Takes the next bytes of the delta. False once the delta is known to be unreadable: bad magic, an invalid
  // command byte, a length that would carry the rebuilt content's position past 2^64. Bytes after the END
  // command are ignored.
  bool feed(std::string_view bytes);
  // The copies, in the delta's order, when the bytes fed held a whole delta up to its END command; none
  // when it was unreadable or ended early (no END, arguments or literal data cut off).
  std::optional<std::vector<Copy>> finish() &&;

 private:
  bool step(unsigned char byte);
  bool advance(std::uint64_t length);

  enum class Stage : std::uint8_t { Magic, Command, Arguments, Literal, Ended, Broken };
  Stage stage_ = Stage::Magic;
  unsigned magic_seen_ = 0;
  bool copy_ = false;            // the command being read is a COPY (else a LITERAL with its length)
  unsigned first_width_ = 0;     // bytes of the first argument (a literal's length, or a copy's offset)
  unsigned args_total_ = 0;      // bytes of all the command's arguments
  unsigned args_read_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;     // a copy's length
  std::uint64_t literal_left_ = 0;
  std::uint64_t position_ = 0;   // where the next command's bytes go in the rebuilt content
  std::vector<Copy> copies_;
};

// The COPY commands of a whole delta, or none when it is unreadable.
std::optional<std::vector<Copy>> copy_map(std::string_view delta);

// The ranges of [0, length) that no copy's source range covers, in increasing order, with neighbours at most
// `gap` bytes apart merged into one (the bytes between are fetched again rather than asked for apart).
std::vector<Range> missing_ranges(const std::vector<Copy>& copies, std::uint64_t length, std::uint64_t gap);

}  // namespace ombrix_core::engine::delta
