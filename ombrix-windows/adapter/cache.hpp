#pragma once
// `Cache`: serves a file's data to the platform when a program opens a placeholder whose data is not on the
// disk (or a pinned file is hydrated). The whole file is read from the server, from offset 0 whatever range
// the platform asked for, and handed on through the callback's data sink in pieces that start at multiples
// of 4096 and are multiples of 4096 long, at least 1 MiB each (handed on as soon as 1 MiB is buffered), the
// last piece holding the rest. Nothing is written to a local file here: the platform writes the placeholder.
//
// The ledger records the server's size and time, and the digest of the bytes handed on (each piece hashed on
// the blocking pool while the next one comes), only when exactly the expected bytes went over. A placeholder
// whose size differs from the server's cannot take the new content: the read fails at once and the
// placeholder is rebuilt 750 ms later in the background (the heal), so that the next read succeeds.
//
// Each fetch is one row of the transfers, except that a fetch following a failed one of the same file within
// a moment is its retry (the kernel asks again for a read that failed): it takes up that row in its place.
//
// `fetch` runs on a platform callback thread and blocks it on the engine's runtime; fetches run side by side,
// also for one file, each with its own buffer and transfer record. Log target ombrix_windows::adapter::cache.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "ombrix-windows/adapter/adapter.hpp"
#include "ombrix-windows/wire/wire.hpp"

namespace ombrix_windows::adapter {

class Cache {
 public:
  static constexpr std::string_view kTarget = "ombrix_windows::adapter::cache";
  // A piece is handed on once this much is buffered.
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  // The buffer of one fetch: a piece and what may be left of the chunk that completed it.
  static constexpr std::size_t kBufferCapacity = kPiece + 4096;
  static constexpr std::chrono::milliseconds kHealDelay{750};

  explicit Cache(Adapter& adapter) : adapter_(adapter) {}

  // Delivers the whole of `path` through `sink`; `size` is the size the placeholder states. The count handed
  // on (the server's size, or `size` when the server gives none). Errors: the remote's (not-found stays
  // not-found), "{path}: size changed on the server; healing the placeholder", an error of the content
  // stream or of the sink, "{path}: short download ({n} of {expected} bytes)" (also for too many bytes).
  IoResult<std::uint64_t> fetch(const RelPath& path, std::int64_t size, const wire::Sink& sink) const;

 private:
  Adapter& adapter_;
};

}  // namespace ombrix_windows::adapter
