#pragma once
// `LocalStore`: what the engine requires of the platform side that holds the local copies of the files.
//
// The engine never walks the local tree itself: it asks the store where the ledger lives, which local file
// stands for a `RelPath`, what a local file's metadata is, and has it mark files in sync and move files
// aside. Implementations must be safe to call from any thread; `backing` is also called under the engine's
// state lock, so it must be cheap and do no I/O.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/path.hpp"

namespace ombrix_core::port {

// What `LocalStore::metadata` found of a local entry.
struct LocalMeta {
  bool regular = false;    // a regular file; otherwise a folder or another kind of entry
  std::uint64_t size = 0;  // a regular file's length; 0 for any other kind
  std::filesystem::file_time_type last_write{};
};

class LocalStore {
 public:
  virtual ~LocalStore() = default;

  // The path of the ledger database; the folder that holds it also holds "ombrix.toml".
  virtual std::filesystem::path ledger() const = 0;
  // The absolute local path of `path`. Pure computation: no file access, cannot fail.
  virtual std::filesystem::path backing(const RelPath& path) const = 0;
  // After a successful upload: mark the local file in sync if it still has the last-write time
  // `last_write` (full precision; none when it was not read). Returns at once; the work runs in the
  // background and its failures are the store's to log.
  virtual void settled(const RelPath& path, std::optional<std::filesystem::file_time_type> last_write) = 0;
  // The work pending on `path` ended: a plan that named it played and retired. Called by the scheduler's task
  // without the engine's locks; returns at once. Provided: nothing.
  virtual void work_settled(const RelPath& path) {}
  // The local folder `dir` no longer shows what the server holds there, by the engine's own doing (a merged
  // folder kept on the server for the entries it never showed, the server's version of a file whose local
  // removal the engine did not play): it is due a look. Returns at once. Provided: nothing.
  virtual void relist(const RelPath& dir) {}
  // Renames a local file (to its conflicted-copy name). The store does not report this rename back to the
  // engine as a local change.
  virtual IoResult<void> relocate(const RelPath& from, const RelPath& to) = 0;
  // The metadata of `path`'s local entry, links followed; none when it is missing or cannot be read.
  // Reading it may wait for the platform: under a sync root, a name in a folder that was never populated
  // makes the platform populate that folder first, through a callback whose handler takes the engine's state
  // lock. So it is never called with that lock held. Provided: reads `backing(path)`.
  virtual std::optional<LocalMeta> metadata(const RelPath& path) const;
  // The computer's host name as text, invalid characters replaced; used in conflicted-copy names.
  virtual std::string device() const;
};

}  // namespace ombrix_core::port
