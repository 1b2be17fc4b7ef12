#pragma once
// The hydration cache: brings the server's version of one file to its place under the sync root, at most one
// download per path, and serves the local copy as it is when the server cannot be reached. Also the pinned
// sweep, which keeps everything below the ledger's pinned roots hydrated.
//
// `Cache` borrows the engine (the caller keeps it alive while a request runs). Requests for one path take
// their decisions one after another under the path's hydration gate; the gate is released before the wait,
// so a later request joins the download under way instead of starting another. Requests for different paths
// run in parallel. Neither the state lock nor the downloads-map lock is ever held across a wait.
//
// Log targets: ombrix_core::engine::download for a request, ombrix_core::engine::cache for sweeps. Safe from
// any thread; the coroutines run on the engine's runtime.

#include <filesystem>
#include <memory>
#include <optional>

#include "ombrix-core/engine/download.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {
class Engine;
}

namespace ombrix_core::engine::cache {

inline constexpr std::string_view kTarget = "ombrix_core::engine::cache";
// Files fetched at once by one sweep of one root.
inline constexpr std::size_t kSweepWidth = 6;

class Cache {
 public:
  explicit Cache(Engine& engine) : engine_(engine) {}

  // Hydrates `path`: the server's version (`expected` when given, else asked for) unless the local copy is
  // current or has local data pending upload. Succeeds when the local file is there afterwards, or when the
  // server cannot be reached and a local file is there. Errors: not-found when pending work removes the path
  // or the server says it is gone (also PermissionDenied), "download failed", "download aborted", the
  // local file's metadata error, or the remote error when there is no local copy to serve.
  Task<IoResult<void>> hydrate(RelPath path, std::optional<model::Observation> expected,
                               std::optional<std::filesystem::path> base);
  Task<IoResult<void>> hydrate_observed(RelPath path, std::optional<model::Observation> expected,
                                        std::optional<std::filesystem::path> base);
  // Whether `path` is a pinned root or lies below one. The root pins only itself.
  bool pinned(const RelPath& path) const;

 private:
  Engine& engine_;
};

// The decision of one hydration, under the caller's hydration gate of `path`: the Reader of the download
// already under way, a new download prepared and queued (its part file created beside the local file, which
// gets its missing folders), or none when nothing is to be fetched. Errors as for `Cache::hydrate`.
Task<IoResult<std::shared_ptr<download::Reader>>> fetch_start(Engine& engine, RelPath path,
                                                              std::optional<model::Observation> expected,
                                                              std::optional<std::filesystem::path> base);

// One sweep over all pinned roots, one root after another. The scheduler starts it, and when the scheduler
// ends it cancels the sweep and waits for it.
Task<void> sweep_pins(std::shared_ptr<Engine> engine);
// The sweep of one root: walks the server's tree below it depth first, then hydrates every file whose local
// copy is not current, `kSweepWidth` at a time, and logs "pin {root}: {fetched} of {total} fetched". A root
// that cannot be listed is hydrated as a file. The local metadata of the listed files is read on the blocking
// pool (a stat may wait for the platform to populate a folder). A sweep cancelled while files are being
// fetched cancels their fetches too.
Task<void> hydrate_subtree(std::shared_ptr<Engine> engine, RelPath root);

}  // namespace ombrix_core::engine::cache
