#pragma once
// `System`: the adapter's face for the session that owns it, at the start and the end of a sign-in:
// connect the sync root to the adapter's four callback handlers, recover edits made while nobody watched, let
// the engine finish its pending work, empty the tree of clean placeholders, forget the pending work.
//
// Sign-in calls `connect` and `recover`; the sweep tick calls `recover` again; Quit calls `flush`, `stop` and
// `vacuum`, Logout `flush`, `stop` and `reset`. The coroutines run on the session's runtime and wait there; their file work runs
// on the blocking pool. Log target ombrix_windows::adapter::system.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "ombrix-windows/adapter/adapter.hpp"
#include "ombrix-windows/wire/wire.hpp"

namespace ombrix_windows::adapter {

class System {
 public:
  static constexpr std::string_view kTarget = "ombrix_windows::adapter::system";
  static constexpr std::chrono::seconds kFlushLimit{30};
  // How long the vacuum at Quit goes on: a tree it cannot empty in that time stays, the rest for the next
  // session (the root is populated again at its first look), so that Quit ends within 10 s however many
  // placeholders there are, also on a loaded machine where the rest of Quit takes seconds too.
  static constexpr std::chrono::seconds kVacuumLimit{5};

  explicit System(Adapter& adapter) : adapter_(adapter) {}

  // Connects the registered sync root `root` to the handlers: fetch (`Cache::fetch`) and populate
  // (`Fs::populate`), each counted in `busy` while it runs, delete (`Fs::on_delete`) and rename
  // (`Fs::on_rename`). Each handler holds a reference to the adapter for as long as the connection lives.
  // Connected, it lets the engine play its plans (`engine::System::release`): the engine holds them from
  // its start, since until the root is served, and what an earlier registration of the folder held has moved
  // into it, a play would find its file missing or the folder not answering. The error of `wire::connect`
  // (the plays stay held then).
  IoResult<wire::Connection> connect(const std::filesystem::path& root) const;
  // Forgets the engine's pending work: nothing of it is uploaded.
  void reset() const;

  // Kicks the scheduler and starts a pinned sweep, sweeps the tree on the blocking pool, then logs each path
  // it recovered ("recovered pending upload: {}") and hands it to the engine as released. Fails only when the
  // sweep's blocking job failed (no path is released then).
  static Task<IoResult<void>> recover(std::shared_ptr<Adapter> adapter);
  // Lets the engine play all pending work at once, waiting at most 30 s; reports nothing.
  static Task<void> flush(std::shared_ptr<Adapter> adapter);
  // Ends the engine's scheduler at the end of the session and waits for its tasks: uploads under way are
  // cancelled (never finished on the server) and stay journaled for the next session.
  static Task<void> stop(std::shared_ptr<Adapter> adapter);
  // Removes the clean placeholders of the whole tree with the root held, so that the deletions journal
  // nothing, for at most `kVacuumLimit`; whether the sync-root folder is now empty (otherwise warned "vacuum:
  // {} not emptied"). Placing stops first for the rest of the session (`Adapter::stop_placing`), so that no
  // refresh still under way fills the folder again behind the vacuum. The error of the vacuum (a folder or
  // entry that cannot be read).
  static Task<IoResult<bool>> vacuum(std::shared_ptr<Adapter> adapter);

 private:
  Adapter& adapter_;
};

}  // namespace ombrix_windows::adapter
