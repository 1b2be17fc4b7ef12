#pragma once
// `View`: the engine's pending work laid over the server's listings, for the reconciler and the pinned-file
// sweep. A raw listing would bring back files removed or moved away locally and drop files moved in or
// created locally that the server does not have yet; `merge` answers with the pending work taken into
// account. `note` records what the server holds where that is safe, so later transfers know the last synced
// state.
//
// Borrows the engine; every operation takes the state lock only for lookups and the records of `note`, and
// reads local files (`LocalStore::metadata`) only without it. Safe from any thread.

#include <optional>
#include <vector>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/remote/file.hpp"

namespace ombrix_core::engine {

class View {
 public:
  explicit View(Engine& engine) : engine_(engine) {}

  // The listing of `dir` without the entries whose path pending work removes, plus the files a pending move
  // brings in and the local-only files (never observed on the server, local writes pending) that it lacks.
  std::vector<remote::FileInfo> merge(const RelPath& dir, std::vector<remote::FileInfo> listing) const;
  // Records the Observation of each file entry of `dir` that has no pending work, no fate, and whose local
  // copy matches it (or cannot be read at all) and cannot be the version last synced (a local time without
  // its millisecond matches both versions of a change within one second). Gives the ledger the millisecond
  // of a version it holds without one, pending work or not. Records as superseded (`Ledger::supersede`) each
  // entry that differs from the ledger's observation and is not recorded. The local copies are read between
  // two takings of the state lock; an entry whose path got local work pending in between, or whose
  // observation in the ledger changed in between (an upload settled meanwhile), is left alone.
  void note(const RelPath& dir, const std::vector<remote::FileInfo>& entries) const;
  std::optional<model::Observation> seen(const RelPath& path) const;
  bool dirty(const RelPath& path) const;
  // Whether the local copy of `path` can be taken as current while the server holds `observed`: pending
  // local work makes it so; otherwise the ledger must have recorded `observed` and a local file must exist.
  bool current(const RelPath& path, const model::Observation& observed) const;

 private:
  Engine& engine_;
};

}  // namespace ombrix_core::engine
