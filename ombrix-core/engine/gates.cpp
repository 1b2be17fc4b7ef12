/*
 * Implements the path-keyed gate maps, the wait on running uploads and the counted freeze. `gate`
 * prunes entries referenced only by the map and hands out one shared lock per path. `wait_uploads`
 * copies the matching upload gates under the map lock, then locks and releases each in turn
 * outside it. `FrozenSet` counts freezes per path, and `Frozen` adds its paths when made and
 * removes them when destroyed, unless it was moved from.
 */
#include "ombrix-core/engine/gates.hpp"

#include <algorithm>

namespace ombrix_core::engine::gates {

Gate gate(GateMap& map, const RelPath& path) {
  return map.with([&](std::unordered_map<RelPath, Gate>& entries) {
    // A use count of 1 means only the map holds the entry: no caller keeps a reference, so nobody
    // can be holding or waiting on that lock.
    std::erase_if(entries, [](const auto& entry) { return entry.second.use_count() == 1; });
    auto [it, inserted] = entries.try_emplace(path);
    // `try_emplace` leaves a new entry's pointer empty; only a new entry gets a fresh lock, and an
    // existing one is shared.
    if (inserted) it->second = std::make_shared<runtime::AsyncMutex>();
    return it->second;
  });
}

Task<void> Transfers::wait_uploads(RelPath dir, bool deep) {
  // The snapshot is taken under the map lock and kept as references, so gates made after this
  // point are not waited for.
  std::vector<Gate> held = uploads.with([&](std::unordered_map<RelPath, Gate>& entries) {
    std::vector<Gate> out;
    for (const auto& [path, lock] : entries) {
      if (path == dir || (deep && path.is_descendant_of(dir))) out.push_back(lock);
    }
    return out;
  });
  for (Gate& lock : held) {
    // Locking and at once unlocking waits only until the current holder lets go; the reset drops
    // this reference so a later `gate` call can prune the entry.
    auto guard = co_await lock->lock();
    guard.unlock();
    lock.reset();
  }
}

void FrozenSet::add(std::span<const RelPath> paths) {
  counts_.with([&](std::map<RelPath, std::size_t>& counts) {
    // `operator[]` starts a new path's count at zero before the increment.
    for (const RelPath& p : paths) ++counts[p];
  });
}

void FrozenSet::remove(std::span<const RelPath> paths) {
  counts_.with([&](std::map<RelPath, std::size_t>& counts) {
    for (const RelPath& p : paths) {
      auto it = counts.find(p);
      // A path never added is ignored; a count reaching zero is erased so `contains` no longer
      // finds it.
      if (it != counts.end() && --it->second == 0) counts.erase(it);
    }
  });
}

bool FrozenSet::contains(const RelPath& path) const {
  return counts_.with([&](const std::map<RelPath, std::size_t>& counts) {
    // Scans every frozen path, so "a/b" covers "a/b" and "a/b/c" but not "a/bc", "a" or the root.
    return std::any_of(counts.begin(), counts.end(),
                       [&](const auto& entry) { return path == entry.first || path.is_descendant_of(entry.first); });
  });
}

Frozen::Frozen(FrozenSet& set, std::vector<RelPath> paths) : set_(&set), paths_(std::move(paths)) {
  set_->add(paths_);
}

Frozen::~Frozen() {
  // A moved-from guard has a null set and removes nothing, so each freeze is undone once.
  if (set_) set_->remove(paths_);
}

}  // namespace ombrix_core::engine::gates
