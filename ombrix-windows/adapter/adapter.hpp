#pragma once
// `Adapter`: the one object of a signed-in session that puts the sync engine behind the sync root. It owns the
// engine, whose local store is the `PlaceholderTree` over the sync-root folder, and the small tables that the
// platform's callbacks, the remote refresh, reconciliation and the pin walker share. Its faces do the work:
// `Fs` (fs.hpp: population, the user's deletions and moves, local changes, refreshes), `Cache` (cache.hpp:
// serving file data), `Reconcile` (reconcile.hpp: placeholders against listings, sweeps, the vacuum),
// `System` (system.hpp: connecting and ending a session) and `watch` (watch.hpp: the remote change feed).
//
//   auto adapter = Adapter::create(remote, rt, root, data);       // the engine runs, its plays held
//   auto connection = System(**adapter).connect(root);            // callbacks arrive, plays start
//   ...
//   release_adapter(*adapter);                                     // the engine's tasks have ended
//
// The tree keeps the holds: marks by which the adapter's own file operations (deleting, rebuilding, renaming
// or vacuuming a path) are told apart from the user's, so that the delete and rename callbacks and the local
// change handling pass over everything at or below a held path.
//
// Shared by counted references: the session holds one, each callback handler one, tasks their own. Every
// member is safe from any thread; each table has its own mutex, taken for one look-up, insertion or scan and
// never while another is taken or across a wait. Log target ombrix_windows::adapter.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/feed.hpp"
#include "ombrix-core/engine/scheduler.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/port.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/async_mutex.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/ahead.hpp"
#include "ombrix-windows/wire/paths.hpp"

namespace ombrix_windows::adapter {

using ombrix_core::IoError;
using ombrix_core::IoResult;
using ombrix_core::RelPath;
using ombrix_core::Task;
using wire::PlatformPath;
namespace engine = ombrix_core::engine;
namespace runtime = ombrix_core::runtime;

inline constexpr std::string_view kTarget = "ombrix_windows::adapter";

class Adapter;
class PlaceholderTree;
class RemoteWatch;

// One hold of a path in the placeholder tree: while it lives, the path and everything below it are the
// adapter's own (`PlaceholderTree::is_suppressed`). Dropping it releases the hold. Move-only; it must not
// outlive the tree.
class Hold {
 public:
  Hold(PlaceholderTree& tree, RelPath path);
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  ~Hold();
  const RelPath& path() const { return path_; }

 private:
  PlaceholderTree* tree_;
  RelPath path_;
};

// The adapter's own look into a folder, the listing of a vacuum or a discard (`PlaceholderTree::look`): while
// it lives, a population of that folder is the look's, not a program's. It must not outlive the tree.
class Look {
 public:
  Look(PlaceholderTree& tree, RelPath dir);
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;
  ~Look();

 private:
  PlaceholderTree& tree_;
  RelPath dir_;
};

// The engine's local store over the sync-root folder. Owned by the engine; safe from any thread.
class PlaceholderTree final : public ombrix_core::port::LocalStore {
 public:
  // `root` is the sync-root folder as a local path; `ledger` the ledger database's path.
  PlaceholderTree(runtime::Runtime& rt, std::filesystem::path root, std::filesystem::path ledger);

  std::filesystem::path ledger() const override { return ledger_; }
  // The local path of `path` under the root: where the engine's own file work goes.
  std::filesystem::path backing(const RelPath& path) const override;
  // Marks the file in sync on the blocking pool when its last-write time is still `modified`, then tells
  // Explorer the item changed. Returns at once; a refusal or failure is logged at debug ("mark in sync {}: {}")
  // and the file stays out of sync. The file counts among the `unconverted` files from the call on until it is
  // converted. A new file that a program still holds open cannot be made a placeholder yet: it stays a plain
  // file the server holds, and stays unconverted until a later look converts it (once it is closed) or its
  // removal is journaled. One found gone by then has its removal journaled at once (`Reconcile::went`).
  void settled(const RelPath& path, std::optional<std::filesystem::file_time_type> modified) override;
  // The engine that owns this tree, for the settling's own journaling; given once, right after the engine was
  // made. The settling journals nothing after the engine is gone.
  void attach(std::weak_ptr<engine::Engine> engine);
  // Handed to the adapter (`Adapter::work_settled`, `Adapter::relist`), once it is attached.
  void work_settled(const RelPath& path) override;
  void relist(const RelPath& dir) override;
  void attach(std::weak_ptr<Adapter> adapter);
  std::shared_ptr<Adapter> adapter() const;
  // Renames the local file (replacing one at `to`) through the platform, with `from` held so that the
  // rename reaches neither the journal nor the change handling as the user's. Returns the rename's error.
  IoResult<void> relocate(const RelPath& from, const RelPath& to) override;

  Hold hold(RelPath path) { return Hold(*this, std::move(path)); }
  // Runs `operation` while `path` is held; the hold goes on every way out, an exception's included.
  template <class F>
  auto suppress(const RelPath& path, F&& operation) {
    Hold held = hold(path);
    return std::forward<F>(operation)();
  }
  // Whether `path` or one of its ancestors is held. A held path covers itself and what is below it, never
  // its ancestors or siblings: with a/b held, a/b and a/b/c are suppressed, a and a/bc are not; the root
  // held covers every path.
  bool is_suppressed(const RelPath& path) const;
  // How many holds `path` has (0: none). For tests.
  std::uint64_t holds(const RelPath& path) const;
  // Marks the adapter's own look into the folder `dir` (its listing, under a hold) until the `Look` goes.
  Look look(RelPath dir) { return Look(*this, std::move(dir)); }
  // Whether the adapter itself is looking into `dir` now.
  bool is_own_look(const RelPath& dir) const;

  // The files the server holds whose conversion into a placeholder after their upload is not done yet or
  // failed, each with the last-write time it was uploaded at: plain files, so the platform tells nobody of
  // their removal or rename, and the change handling, the refreshes and the sweep see to them.
  std::map<RelPath, std::optional<std::filesystem::file_time_type>> unconverted() const;
  bool is_unconverted(const RelPath& path) const;
  // Takes `path` out; whether it was there.
  bool forget_unconverted(const RelPath& path);

  const std::filesystem::path& root() const { return root_; }
  // The root in the platform's form, as the wire layer takes it.
  const PlatformPath& platform_root() const { return platform_root_; }
  PlatformPath abs(const RelPath& path) const { return wire::abs_of(platform_root_, path); }

 private:
  friend class Hold;
  friend class Look;
  void release(const RelPath& path);

  runtime::Runtime& rt_;
  std::filesystem::path root_;
  PlatformPath platform_root_;
  std::filesystem::path ledger_;
  mutable std::mutex holds_mutex_;
  std::map<RelPath, std::uint64_t> holds_;  // a path is here exactly while its count is at least 1
  std::map<RelPath, std::uint64_t> looks_;  // likewise, under `holds_mutex_`
  // Shared with the settle jobs on the blocking pool, which may run after the engine let go of the tree.
  struct Unconverted {
    std::mutex mutex;
    std::map<RelPath, std::optional<std::filesystem::file_time_type>> paths;
    std::weak_ptr<engine::Engine> engine;  // see `attach`
    std::weak_ptr<Adapter> adapter;        // see `attach`
  };
  std::shared_ptr<Unconverted> unconverted_ = std::make_shared<Unconverted>();
};

class Adapter : public std::enable_shared_from_this<Adapter> {
  struct Private {};

 public:
  // What a test replaces; a session takes the defaults.
  struct Options {
    std::shared_ptr<engine::TransferPort> transfers;  // null: the engine's real uploads and downloads
    std::shared_ptr<runtime::Clock> clock;            // null: the system clock
  };

  // Creates the sync-root folder (and its missing parents) and spins up the engine over the placeholder tree,
  // its ledger at `data`/"ombrix.db". Fails only when the folder cannot be created; no engine runs then.
  static IoResult<std::shared_ptr<Adapter>> create(ombrix_core::remote::Remote remote, runtime::Runtime& rt,
                                                   std::filesystem::path root, std::filesystem::path data,
                                                   Options options = {});

  Adapter(Private, std::filesystem::path root, std::shared_ptr<engine::Engine> engine);
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The platform path of `path` under the root (`wire::abs_of`).
  PlatformPath abs(const RelPath& path) const { return tree().abs(path); }
  engine::Engine& engine() const { return *engine_; }
  const std::shared_ptr<engine::Engine>& shared_engine() const { return engine_; }
  PlaceholderTree& tree() const;
  runtime::Runtime& runtime() const { return engine_->runtime(); }

  // What the engine's scheduler last published, read without waiting.
  engine::scheduler::UploadStatus upload_status() const;
  // True while a fetch, a population, a directory refresh or the taking in of a new local folder runs.
  bool busy() const { return in_flight_.load() != 0; }

  // Starts the remote change feed and the refresh task that turns its batches into directory refreshes
  // (watch.cpp). Once per sign-in, after the root is connected; never fails.
  RemoteWatch watch();
  // Adds to `targets` the directories a batch of server changes calls for: the parent of every changed
  // path, and every watched directory the batch affects (at or below a changed path).
  void remote_targets(engine::feed::RemoteChanges changes, std::set<RelPath>& targets) const;

  // --- The shared tables ---------------------------------------------------------------------------------------
  // The async lock of a directory, made on first use and kept while the adapter lives. Holding it serialises
  // the population and the refreshes of that directory.
  std::shared_ptr<runtime::AsyncMutex> dir_lock(const RelPath& dir);
  // The directories populated or refreshed so far: they are kept current by refreshes. Only grows.
  void add_watched(const RelPath& dir);
  std::set<RelPath> watched() const;
  // Directories reported gone on the server but kept for their local edits (reconciliation's notice is
  // given once). `keep` is true when `path` was not kept yet.
  bool keep(const RelPath& path);
  void unkeep(const RelPath& path);
  bool kept(const RelPath& path) const;

  // The local changes the watcher reported (`reported`, on its thread, as it sends the path) whose handling
  // has not ended yet (`heard`, once `Fs::on_change` is done with the path). A path counts once per report.
  // What a refresh finds missing there is left to that handling: a plain file, renamed over a placeholder and
  // removed since, was the user's to remove, and only the handling of its reports journals that removal.
  void reported(const RelPath& path);
  void heard(const RelPath& path);
  bool unheard(const RelPath& path) const;

  // The local folders being taken in now (`Reconcile::take_in_folder`): until the taking in ends, a refresh
  // leaves such a folder and what it holds to it. `taking_in` gives none when `dir` is being taken in already.
  class TakingIn {
   public:
    TakingIn(Adapter& adapter, RelPath dir) : adapter_(&adapter), dir_(std::move(dir)) {}
    TakingIn(TakingIn&& other) noexcept : adapter_(std::exchange(other.adapter_, nullptr)), dir_(std::move(other.dir_)) {}
    TakingIn& operator=(TakingIn&&) = delete;
    ~TakingIn();

   private:
    Adapter* adapter_;
    RelPath dir_;
  };
  std::optional<TakingIn> taking_in(const RelPath& dir);
  // Whether `path` is, or lies in, a folder being taken in.
  bool within_taking_in(const RelPath& path) const;

  // A refresh of the folder that holds `path` passed over the server's change there for the work pending on
  // it: once that work has settled (`work_settled`), the folder is refreshed again.
  void defer_refresh(const RelPath& path);
  // What the engine's store is told (`LocalStore::work_settled`, `LocalStore::relist`): a refresh that waited
  // for the work on `path`, or one of `dir` that the engine asks for, is sent to the refresh task (once `watch`
  // made it). Return at once.
  void work_settled(const RelPath& path);
  void relist(const RelPath& dir);

  // The roots of the pin walks in progress. `begin_walk` inserts `root` unless it equals a root there or
  // lies below one (false: that walk covers it).
  bool begin_walk(const RelPath& root);
  void end_walk(const RelPath& root);
  bool walking(const RelPath& dir) const;             // `dir` is itself a walk's root
  bool below_walk(const RelPath& path) const;         // `path` lies strictly below a walk's root
  bool walk_at_or_below(const RelPath& dir, const RelPath& except) const;  // a root other than `except` there

  // Listings asked ahead for the populations of a program that walks the tree (ahead.hpp).
  ListingsAhead& ahead() const { return *ahead_; }
  // The end of placing, at the end of a session: once `stop_placing` has returned, nothing places or rebuilds a
  // placeholder any more (the vacuum or the sign-out's wipe empties the folder next, and a refresh, population
  // or rebuild still under way must not put the server's entries back behind it). It waits for the placements
  // under way, which are local file work only. For blocking threads.
  void stop_placing();
  // Whether `stop_placing` has run.
  bool placing_stopped() const;
  // Runs `place` unless placing has stopped, with the stop held off until it returns; false when it did not run.
  template <class F>
  bool placing(F&& place) {
    std::shared_lock lock(placing_mutex_);
    if (placing_stopped_) return false;
    std::forward<F>(place)();
    return true;
  }

  // Counts one fetch, population or refresh in `busy` for as long as it lives.
  class InFlight {
   public:
    explicit InFlight(const Adapter& adapter) : count_(adapter.in_flight_) { ++count_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { --count_; }

   private:
    std::atomic<std::uint64_t>& count_;
  };
  InFlight in_flight() const { return InFlight(*this); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<engine::Engine> engine_;

  mutable std::mutex dir_locks_mutex_;
  std::map<RelPath, std::shared_ptr<runtime::AsyncMutex>> dir_locks_;
  mutable std::mutex watched_mutex_;
  std::set<RelPath> watched_;
  mutable std::mutex kept_mutex_;
  std::set<RelPath> kept_;
  mutable std::mutex unheard_mutex_;
  std::map<RelPath, std::uint64_t> unheard_;  // a path is here exactly while its count is at least 1
  mutable std::mutex walking_mutex_;
  std::set<RelPath> walking_;
  mutable std::mutex taking_in_mutex_;
  std::set<RelPath> taking_in_;
  // Paths whose folder's refresh waits for their pending work, and the refresh task's channel (once `watch`
  // made it), under one mutex.
  std::mutex deferred_mutex_;
  std::map<RelPath, std::set<RelPath>> deferred_;  // by the folder that holds them
  std::optional<runtime::Sender<engine::feed::RemoteChanges>> refreshes_;
  mutable std::atomic<std::uint64_t> in_flight_{0};
  std::unique_ptr<ListingsAhead> ahead_;
  mutable std::shared_mutex placing_mutex_;
  bool placing_stopped_ = false;
};

// The end of an adapter, for the session's sign-out and Quit: drops the caller's reference and waits until the
// engine it owned has ended (`engine::release_engine`). References held elsewhere (callback handlers of a
// connection not yet dropped, running tasks) keep the wait going until they go. From a plain thread only (it
// throws `Panic` on a runtime worker). `adapter` is null afterwards.
void release_adapter(std::shared_ptr<Adapter>& adapter);

}  // namespace ombrix_windows::adapter
