#pragma once
// `Fs`: the face through which the platform side reaches the engine's files: the platform's callback
// threads, its reconciler and pin walkers, and the main task's change handling.
//
// `ls`, `cat`, `stat`, `delete_` and `rename` block the calling thread on the engine's runtime until their
// work is done; they must be called from plain threads (or the blocking pool), never from a runtime worker,
// where they throw `Panic` instead of deadlocking. `mkdir` is awaited by the main task; `modified` and
// `released` only journal or kick the scheduler.
//
// Borrows the engine; make one on the spot and never keep it beyond the engine. Safe from any thread.

#include <utility>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {

// How long a directory rename lets the scheduler drain before it goes on anyway.
inline constexpr runtime::Duration kRenameFlushLimit = std::chrono::seconds(60);

class Fs {
 public:
  explicit Fs(Engine& engine) : engine_(engine) {}

  // The remote's answer, unchanged: no engine state is read or written.
  remote::Result<std::vector<remote::FileInfo>> ls(const RelPath& dir) const;
  remote::Result<std::pair<remote::FileInfo, ByteStream>> cat(const RelPath& path) const;
  remote::Result<remote::FileInfo> stat(const RelPath& path) const;
  // Journals the removal (a directory: one planned removal in place of the work pending inside it) and
  // kicks the scheduler. Always succeeds; the server is reached later, when the plan is played. A file at a name
  // the engine emptied itself (`State::mark_moved_aside`) with nothing journaled there since is the server's
  // version placed after the conflict: its removal is not journaled, and the store relists its folder.
  IoResult<void> delete_(const RelPath& path, bool dir) const;
  // A file: journals the move (played later). A directory: moved on the server at once, after the
  // scheduler was flushed (at most 60 s) and with both paths frozen while the uploads holding a gate at or
  // below `from`, or at `to`, end. A directory missing on the server still counts as moved. Fails only with
  // the remote move's error, the ledger then left as it was.
  IoResult<void> rename(const RelPath& from, const RelPath& to, bool dir) const;
  // Creates the directory on the server; nothing is journaled.
  Task<remote::Result<void>> mkdir(RelPath path) const;
  // Journals a write of `path` and kicks the scheduler.
  void modified(const RelPath& path) const;
  // Kicks the scheduler when `path` has local writes pending; does nothing otherwise.
  void released(const RelPath& path) const;
  // A local file or folder found gone that nobody reported gone: the platform tells of a placeholder's removal
  // or move, never of a plain file's or folder's (one just written, renamed over a placeholder, just made, or
  // one whose conversion failed). Journals its removal (`delete_`) when the server holds the path, as far as
  // the engine knows: `on_server` (the caller just put it there) or an observation in the ledger; unless
  // pending work already takes the path away (a removal or move at or above it) or the engine moved the file
  // aside itself (`State::mark_moved_aside`). True when it journaled the removal. Only a report of the local
  // tree or a transfer that meets the path gone comes here: an observed path is never taken for gone merely
  // for being missing, since the vacuum and a folder never opened leave such paths that nobody removed.
  bool went(const RelPath& path, bool dir, bool on_server) const;
  // A folder a program made where the server already had a folder, not shown here, of that name: the two are
  // merged (`Ledger::merged`), so that its removal takes away only what it held here, never the server's
  // entries it never showed; gone, it is the server's as far as `went` goes. `listed` ends that once the
  // server's entries are placed in it.
  void merged(const RelPath& dir) const;
  void listed(const RelPath& dir) const;

  // The async body of a directory rename.
  Task<IoResult<void>> rename_dir(RelPath from, RelPath to) const;

 private:
  Engine& engine_;
};

}  // namespace ombrix_core::engine
