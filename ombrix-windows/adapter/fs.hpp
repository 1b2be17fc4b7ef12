#pragma once
// `Fs`: the adapter's face for the folder tree as the user and the server change it:
// - `populate`, `on_delete`, `on_rename`: the bodies of three platform callbacks (a folder opened for the
//   first time, the user's deletions and moves inside the root, which become the engine's journaled work);
// - `refresh_inner`: one directory brought into line with a fresh server listing;
// - `on_change`: one path the change watcher reported, routed to the engine, a pin walk or a pin
//   enforcement; `reporting` counts each report from the watcher's send on (`Adapter::unheard`).
// Operations of the adapter itself (held paths, see adapter.hpp) are passed over by the delete and rename
// callbacks and by the change handling. A directory's async lock serialises its population and its refreshes.
//
// Blocking members run on the platform's callback threads and block them on the engine's runtime; the
// coroutines run on the runtime and take their own reference to the adapter (spawn them freely). Log target
// ombrix_windows::adapter::fs.

#include <functional>
#include <memory>
#include <string_view>

#include "ombrix-windows/adapter/adapter.hpp"

namespace ombrix_windows::adapter {

class Fs {
 public:
  static constexpr std::string_view kTarget = "ombrix_windows::adapter::fs";

  explicit Fs(Adapter& adapter) : adapter_(adapter) {}

  // Creates the placeholders of `dir` from the server's listing, under the directory's lock (a population or
  // refresh running is waited for), and watches `dir` from then on. A directory gone on the server populates
  // empty; other listing failures are returned. A directory the adapter holds (its vacuum or a discard looks
  // inside) is populated with nothing, so that such a look never brings the server's tree in. Once placing has
  // stopped (the end of the session) any other population fails, also one of a held folder, and the folder is
  // left to be populated next time.
  IoResult<void> populate(const RelPath& dir) const;
  // The population of `dir` before anyone opens it, from the listing asked ahead for a walk (ahead.hpp): the
  // folder's entries are placed and the folder marked populated, so that the platform asks nothing when the
  // walk opens it. Passes over a folder being populated or refreshed now (that one takes the listing or lists
  // anew), one populated already, a pinned one (the pin walker's) and one the adapter holds. On the blocking
  // pool; counted in `busy` while it runs.
  void populate_ahead(const RelPath& dir) const;
  // The user deletes `path`: journaled for the server unless the adapter holds it. Never fails.
  IoResult<void> on_delete(const RelPath& path, bool is_directory) const;
  // The user moves `from` to `to`: a file's move is journaled, a directory is moved on the server at once
  // (its failure is returned and denies the move). Passed over when the adapter holds `from`.
  IoResult<void> on_rename(const RelPath& from, const RelPath& to, bool is_directory) const;

  // Refreshes `dir`: waits for its lock (`wait`) or passes over a directory being populated or refreshed
  // now; passes over a directory that is gone locally or was never populated (also the root), and a local
  // folder that the change handling has yet to take in (`Adapter::unheard`, `Adapter::within_taking_in`);
  // otherwise
  // lists it on the server and reconciles it on the blocking pool. Errors: the listing's (a directory gone on
  // the server is not-found) and the reconciliation's. Counted in `busy` while it runs. The change feed's
  // reports of the folder's entries heard before it started are shown once it reconciled (or passed over a
  // folder gone or never populated, here or on the server).
  static Task<IoResult<void>> refresh_inner(std::shared_ptr<Adapter> adapter, RelPath dir, bool wait);

  // Handles one reported path; never fails (failures are logged by the work it starts, or not at all). Its
  // file work runs on the blocking pool while the caller waits; the directory creation on the server is
  // awaited; pin walks, pin enforcement and the conversion of a new directory run detached.
  static Task<void> on_change(std::shared_ptr<Adapter> adapter, RelPath path);
  // What the change watcher tells of each path it sends (`wire::watcher::Reporting`): the path counts as
  // reported (`Adapter::reported`) until `on_change` is done with it. Nothing once the adapter is gone.
  static std::function<void(const RelPath&)> reporting(std::weak_ptr<Adapter> adapter);

 private:
  Adapter& adapter_;
};

}  // namespace ombrix_windows::adapter
