#pragma once
// The delta fetch: a download of a large file that the client already holds an older copy of. The server
// gives the librsync signature of its new content and that content's SHA-256; a delta of the old copy
// against that signature says which ranges of the new content the old copy already holds (its COPY
// commands); those bytes are copied from the old copy into the part file, the rest is fetched with range
// requests, and the result must match the digest. Any trouble after the signature only means that the
// caller downloads the whole file instead.
//
// `copy_map` and `missing_ranges` are pure and safe from any thread (delta.cpp). `fetch_delta` runs inside one
// download task, on the engine's runtime; its file and library work runs on the blocking pool (delta_fetch.cpp).
// Memory stays bounded whatever the file's size: the old copy and the part file are streamed through fixed
// buffers, the delta is read as it is made, and range answers are at most kMaxRangeRequest bytes each.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ombrix-core/engine/transfer_port.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/runtime/task.hpp"
#include "ombrix-core/runtime/watch.hpp"

namespace ombrix_core::engine {

class Engine;

namespace delta {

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

// Files below this size are always downloaded whole.
inline constexpr std::uint64_t kThreshold = 1024 * 1024;
// Present stretches up to this long between two missing ones are fetched again, to save a request.
inline constexpr std::uint64_t kBridge = 64 * 1024;
// A range request asks for at most this many bytes, so that no answer holds a large part of the file in
// memory; a longer missing range is fetched in several requests.
inline constexpr std::uint64_t kMaxRangeRequest = 8 * 1024 * 1024;

// The part file holds the complete new content: `written` bytes, described by `info`: the server's record
// from its answer, with the size of the content (never the length of a signature that the answer carried).
struct Fetched {
  std::uint64_t written = 0;
  remote::FileInfo info;
};

// Fills the part file open as `part` with the new content of the server file `remote`, starting from the old
// copy at `base` or, without one, the local file of `path`. `expected` is what the server holds (its size
// is the new file's length); `transfer` the activity record's id. `status` belongs to the caller, who must
// keep it alive until the call ends; only its byte count is published here.
//
// Results:
// - none (not applicable): nothing usable was fetched; the caller downloads the whole file into `part`.
//   Every failure after the server answered with a signature ends here too (logged at debug), so a
//   corrupt signature, an out-of-bounds copy, a failed or short range, or a digest mismatch costs a whole
//   download, never a wrong file.
// - `Fetched`: the part file holds the new content, checked against the server's SHA-256 digest, or,
//   when the server answered with the whole content instead of a signature, that content.
// - an error: the server's whole-content answer could not be read or written; the download fails.
Task<IoResult<std::optional<Fetched>>> fetch_delta(Engine& engine, RelPath path, RelPath remote,
                                                   runtime::WatchSender<DownloadProgress>& status,
                                                   model::Observation expected,
                                                   std::optional<std::filesystem::path> base,
                                                   std::shared_ptr<const os::Fd> part, std::uint64_t transfer);

}  // namespace delta
}  // namespace ombrix_core::engine
