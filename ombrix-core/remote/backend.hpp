#pragma once
// `Backend`: what a remote store offers, one coroutine per operation. `Remote` holds exactly one; the
// Quillmere HTTP client, the SFTP back-end and the in-memory fake of the tests implement it.
//
// Paths are texts in the remote forms: a file "/{}", a directory "/{}/", the root "/". Every operation but
// `delta_supported` ends in a result or an `Error` (see error.hpp for what a caller does with each).
// Nothing is retried at this level. The operations that only a Quillmere server offers (`search`,
// `cat_delta`, `save_delta`, `watch`) answer Unsupported at once unless a back-end overrides them, and
// `delta_supported` answers false.
//
// Thread-safety: a back-end is shared (std::shared_ptr) and used from any thread and any number of tasks at
// once; every implementation must allow that. A member coroutine must be awaited while its back-end is alive.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/remote/watch.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::remote {

// What `cat_delta` answers: the server's signature of the file and the SHA-256 digest of its content, or (from
// a server that did not answer in the delta media type) the whole file as a stream.
struct DeltaSignature {
  // The answer's record: the file's modification time, but no size (the answer's length is the
  // signature's, never the file's).
  FileInfo info;
  Bytes signature;
  std::array<std::uint8_t, 32> digest{};
};
struct DeltaWhole {
  FileInfo info;
  ByteStream body;
};
struct DeltaAnswer {
  using Signature = DeltaSignature;
  using Whole = DeltaWhole;
  std::variant<Signature, Whole> value;
};

// The longest signature answer for a file of `size` bytes: the librsync header (12 bytes), a weak and a
// strong sum (4 + 16 bytes) per block of 2048, and the 32-byte SHA-256 of the content.
constexpr std::uint64_t max_signature_answer(std::uint64_t size) { return 12 + 20 * ((size + 2047) / 2048) + 32; }

class Backend {
 public:
  virtual ~Backend() = default;

  // The server's version text (over SFTP "sftp"). Needs no sign-in.
  virtual Task<Result<std::string>> probe() const = 0;
  // Ends the session with the server; the caller ignores the result.
  virtual Task<Result<void>> logout() const = 0;
  // One record per entry of the directory, in the server's order.
  virtual Task<Result<std::vector<FileInfo>>> ls(std::string dir) const = 0;
  // (path text as the server sent it, record) for each match under `dir`, in the server's order.
  virtual Task<Result<std::vector<std::pair<std::string, FileInfo>>>> search(std::string dir, std::string query) const;
  virtual Task<Result<FileInfo>> stat(std::string path) const = 0;
  // The record and the content from its start, read as it is consumed.
  virtual Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const = 0;
  // Bytes `first` to `last`, BOTH INCLUSIVE (callers pass end - 1 for a half-open range and never an empty
  // one). An answer longer than the range is an error; a shorter one (the file ends sooner) is returned as it
  // is: the caller compares the length with what it asked for.
  virtual Task<Result<Bytes>> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const = 0;
  // Uploads `body` while it is read; with `expected`, only when the server copy is not newer than that
  // (PreconditionFailed otherwise). The new modification time when the server gives one.
  virtual Task<Result<std::optional<SystemTime>>> save(std::string path, ByteStream body,
                                                       std::optional<SystemTime> expected) const = 0;
  virtual Task<Result<void>> mkdir(std::string dir) const = 0;
  // A file form removes the file; a directory form the directory with everything below it.
  virtual Task<Result<void>> rm(std::string path) const = 0;
  virtual Task<Result<void>> mv(std::string from, std::string to) const = 0;
  // Whether `cat_delta` and `save_delta` can be used. Never fails.
  virtual Task<bool> delta_supported() const;
  // The signature of the file the caller expects to be `size` bytes long: an answer longer than a signature
  // of such a file can be (`kMaxSignature`) is an error, never read whole.
  virtual Task<Result<DeltaAnswer>> cat_delta(std::string path, std::uint64_t size) const;
  // Applies the delta in `body` (a librsync delta followed by the 32-byte SHA-256 of the new content, read
  // while it is sent) to the server copy (or to a copy of `copy_source`) when that is not newer than
  // `expected`.
  virtual Task<Result<std::optional<SystemTime>>> save_delta(std::string path, ByteStream body, SystemTime expected,
                                                             std::optional<std::string> copy_source) const;
  // The server's change events, resumed after `last_event_id` when given.
  virtual Task<Result<WatchStream>> watch(std::optional<std::string> last_event_id) const;
};

}  // namespace ombrix_core::remote
