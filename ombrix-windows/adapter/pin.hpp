#pragma once
// Pinning on plain threads, outside the async runtime:
// - `walk`: a pinned directory's subtree, listed on the server directory by directory, its placeholders
//   brought into line, the pin spread to children without one, every pinned file fed to six hydration
//   workers; it stops as soon as the directory is no longer pinned;
// - `fetch`: the same six workers over a ready list (the tree sweep's pinned files without data);
// - `enforce`: a file's pin applied to its data (a pinned file without data hydrated, an unpinned one with
//   data freed);
// - `repin`: the last step of a pinned file's refresh, marking it in sync and pinned again.
//
// The adapter's `walking` set keeps walks from covering one subtree twice. Each walk or fetch uses its calling
// thread and six workers that share one queue. Log target ombrix_windows::adapter::pin.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ombrix-windows/adapter/adapter.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"

namespace ombrix_windows::adapter::pin {

inline constexpr std::string_view kTarget = "ombrix_windows::adapter::pin";
inline constexpr std::size_t kWorkers = 6;
inline constexpr int kRepinAttempts = 20;
inline constexpr std::chrono::milliseconds kRepinPause{100};

// A file for the workers, with its state when it was queued.
struct WorkItem {
  PlatformPath abs;
  RelPath path;
  FileState state;
};

// Pins the subtree of `root` (a pinned directory); returns when it is done. A root that a walk in progress
// covers starts nothing. Afterwards the root, and its pinned ancestors up to one another walk works at or
// below, are marked in sync again. Blocking; never on a runtime worker.
void walk(std::shared_ptr<Adapter> adapter, const RelPath& root);
// Runs the six workers over `items`; returns when each was handled. Blocking.
void fetch(std::vector<WorkItem> items);
// Hydrates a pinned in-sync file without data ("hydrated {} (pinned)"), frees an unpinned one with data
// ("dehydrated {}"); does nothing for any other state. Failures are logged at debug.
void enforce(const PlatformPath& abs, const RelPath& path, FileState state);

// Marks the file in sync (a regular file becomes a placeholder) and pinned, up to 20 attempts 100 ms apart,
// as one job on the blocking pool; the last attempt's error when none succeeded.
Task<IoResult<void>> repin(runtime::Runtime& rt, PlatformPath abs, RelPath path);

}  // namespace ombrix_windows::adapter::pin
