#pragma once
// The delta fetch: a download of a large file that the client already holds an older copy of. The server
// gives the librsync signature of its new content and that content's SHA-256; a delta of the old copy
// against that signature says which ranges of the new content the old copy already holds (delta.hpp);
// those bytes are copied from the old copy into the part file, the rest is fetched with range requests, and
// the result must match the digest. Any trouble after the signature only means that the caller downloads the
// whole file instead.
//
// `fetch_delta` runs inside one download task, on the engine's runtime; its file and library work runs on the
// blocking pool. Memory stays bounded whatever the file's size: the old copy and the part file are streamed
// through fixed buffers, the delta is read as it is made, and range answers are at most kMaxRangeRequest
// bytes each.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "ombrix-core/engine/delta.hpp"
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
