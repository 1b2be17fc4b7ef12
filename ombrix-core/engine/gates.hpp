#pragma once
// Per-path exclusion of transfers, and the subtree freeze.
//
// `Transfers` holds the per-path async locks of uploads and hydrations (the gates) and the map of running
// downloads. A gate is an `AsyncMutex` shared between the map and every caller that asked for it: two
// callers of one path get the same lock while either still holds its reference; entries nobody holds any
// more are dropped at the next `gate` call on that map. The map locks are blocking and held only for map
// work, never while anybody waits on a gate.
//
// `FrozenSet` holds the paths whose plays must wait (a directory rename in progress). Freezes are counted
// per path: a path stays frozen until the last guard that froze it is gone, so two renames that share a
// path do not unfreeze it for each other. `Frozen` is the guard of one freeze.
//
// Safe from any thread. A lock found poisoned (an earlier holder threw while holding it) throws `Panic`.

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ombrix-core/path.hpp"
#include "ombrix-core/runtime/async_mutex.hpp"
#include "ombrix-core/runtime/locked.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {
namespace download {
struct Reader;
}
}  // namespace ombrix_core::engine

namespace ombrix_core::engine::gates {

using Gate = std::shared_ptr<runtime::AsyncMutex>;
using GateMap = runtime::Locked<std::unordered_map<RelPath, Gate>>;

// The lock of `path` in `map`: drops every entry that only the map still holds, then returns the path's
// entry (made when absent) with a new reference for the caller.
Gate gate(GateMap& map, const RelPath& path);

struct Transfers {
  GateMap hydrations;
  runtime::Locked<std::unordered_map<RelPath, std::shared_ptr<download::Reader>>> downloads;
  GateMap uploads;

  Gate upload_gate(const RelPath& path) { return gate(uploads, path); }
  Gate hydrate_gate(const RelPath& path) { return gate(hydrations, path); }
  // Waits for the uploads that hold a gate of `dir` (and, when `deep`, of any path below it) at the time of
  // the call; gates made later are not waited for. No time limit.
  Task<void> wait_uploads(RelPath dir, bool deep);
};

class FrozenSet {
 public:
  void add(std::span<const RelPath> paths);
  void remove(std::span<const RelPath> paths);
  // True when `path` or one of its ancestors is frozen.
  bool contains(const RelPath& path) const;

 private:
  runtime::Locked<std::map<RelPath, std::size_t>> counts_;
};

// One freeze: its paths stay frozen until the guard is destroyed. Must not outlive its set. Move-only.
class Frozen {
 public:
  Frozen(FrozenSet& set, std::vector<RelPath> paths);
  Frozen(Frozen&& other) noexcept : set_(std::exchange(other.set_, nullptr)), paths_(std::move(other.paths_)) {}
  Frozen& operator=(Frozen&&) = delete;
  ~Frozen();
  const std::vector<RelPath>& paths() const { return paths_; }

 private:
  FrozenSet* set_;
  std::vector<RelPath> paths_;
};

}  // namespace ombrix_core::engine::gates
