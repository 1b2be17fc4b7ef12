#pragma once
// Sign-in: `login` turns a server URL and its bearer token into a running sync of the sync-root folder and
// returns the record of that session, which the main loop (main_loop.hpp) owns until `disconnect`
// (disconnect.hpp) ends it.
//
// `connect` does the work, in this order: the remote, the saved sign-in, the server probe (which goes on
// beside the rest), the adapter with its engine, the sync-root id, the sweep of stale registrations (and of this
// program's registration of the folder under another provider name), the shell registration, the search
// connector (when the `remote_search` feature is on; its failure is only warned), the root connected to its
// callbacks, the watcher and viewer threads, the recovery of pending uploads, the change feed, and the probe's
// first answer. Any other failure releases what was built, in reverse order, and is the sign-in's error; the
// new URL and token stay saved, and what was registered with the shell stays registered (the next sign-in
// sweeps or replaces it). `login` does the tray's bookkeeping around it.
//
// Everything here runs in the main task and is awaited there; platform calls that may wait for the sync
// root's callbacks (registration, connection, the threads' handles) run on the blocking pool, never on a
// runtime worker. Records have the target ombrix_windows.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ombrix-core/engine/scheduler.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/remote/refusal.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/runtime/watch.hpp"
#include "ombrix-windows/adapter/adapter.hpp"
#include "ombrix-windows/adapter/watch.hpp"
#include "ombrix-windows/config.hpp"
#include "ombrix-windows/gui/gui.hpp"
#include "ombrix-windows/gui/tray.hpp"
#include "ombrix-windows/sources.hpp"
#include "ombrix-windows/wire/search.hpp"
#include "ombrix-windows/wire/wire.hpp"

namespace ombrix_windows {

namespace runtime = ombrix_core::runtime;
using ombrix_core::RelPath;
using ombrix_core::Task;

inline constexpr std::string_view kTarget = "ombrix_windows";

// The server probe: each probe may take this long before it counts as offline, and the next one starts this
// long after it ended.
inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::chrono::seconds kProbePause{10};
// The session's two timers, and the least time between two refreshes of a folder shown in Explorer.
inline constexpr std::chrono::seconds kStatusPeriod{1};
inline constexpr std::chrono::seconds kSweepPeriod{30};
inline constexpr std::chrono::seconds kLeastFolderDebounce{2};

// What every part of a run shares: the runtime the main task runs on, the clock of its timers and of the
// server probe, the two folders and the settings. Plain references and values; it outlives every session.
struct Program {
  runtime::Runtime& runtime;
  std::shared_ptr<runtime::Clock> clock;
  std::filesystem::path root;  // the sync-root folder
  std::filesystem::path data;  // the data folder: "ombrix.toml", "ombrix.db", the log, the web view's profile
  config::AppConfig config;
  // The main loop's wake-up: the session's inboxes raise it.
  sources::Wake& wake;
};

// One signed-in session. The main loop owns it; `disconnect` takes it apart in its own order.
struct Session {
  ombrix_core::remote::Remote remote;  // shared with the engine, the adapter, the change feed and the probe
  std::shared_ptr<adapter::Adapter> adapter;
  std::optional<wire::Connection> connection;  // dropping it disconnects the root (it stays registered)
  std::string root_id;
  sources::Inbox<RelPath> changes;                   // from the watcher thread
  sources::Inbox<std::pair<RelPath, bool>> views;    // from the viewer thread: a folder, newly shown
  runtime::Duration debounce;                        // max(refresh_secs, 2 s)
  sources::Ticker status_tick;                       // every second; missed ticks come at once, one per wait
  sources::Ticker sweep_tick;                        // every 30 s; a late tick pushes the next one back
  std::map<RelPath, runtime::Instant> refreshed;     // the last refresh of each folder shown in Explorer
  std::optional<runtime::JoinHandle<void>> sweep;    // the running (or last) sweep task
  std::optional<adapter::RemoteWatch> remote_watch;  // the change feed and its refresh task
  runtime::WatchReceiver<bool> online;               // the last probe's outcome, the first one in at sign-in
  runtime::JoinHandle<void> probe;
  std::optional<wire::search::Registration> search;  // unregistered when dropped
  std::string url;                                   // the server signed in to
  // Whether the server refuses the token now (the remote's requests go through it): a sync error.
  std::shared_ptr<const ombrix_core::remote::RefusalWatch> refusals;
};

// The sign-in: shows the URL as the tray's account and "syncing", runs `connect`, and on success installs the
// click action (the transfers window of this session's activity) and shows the session's status at once
// (`status_of`: the server's first probe answered during the sign-in), which the main loop's status tick then
// keeps up; on failure logs "connect: {}" and shows "sync error". Never fails otherwise. `refused_before`: the
// log's last word on the session before this one was a refusal of its sign-in (`RefusalWatch::logged_refused`),
// so that this sign-in's acceptance is logged as the turn it is.
Task<std::optional<Session>> login(gui::Tray tray, gui::Credentials credentials, Program program,
                                   bool refused_before = false);

// The work of a sign-in (see the top of this file); the error's display text when it failed. The server probe
// starts as soon as the remote exists, and a successful `connect` returns once its first probe has answered
// (within `kProbeLimit`), so that the session's `online` is the server's answer, not a guess. The engine runs
// on the program's clock, and the plays that failed while the server refused the sign-in go again as soon as
// it accepts it (`RefusalWatch::on_accepted`).
Task<std::expected<Session, std::string>> connect(gui::Credentials credentials, Program program,
                                                  bool refused_before = false);

// The tray status of a session: unreachable while the probe says offline, else a sync error while the server
// refuses the token or uploads fail, else syncing while work is pending or running or the adapter is busy,
// else idle. A refused token signs nobody out: the user chooses Logout or Login.
gui::Status status_of(bool online, ombrix_core::engine::scheduler::UploadStatus uploads, bool busy,
                      bool refused = false);
// The same of `session` now: its probe's last answer, its engine's uploads, its adapter's work and its
// server's refusals.
gui::Status status_of(const Session& session);

// The probe task: probes the server under `kProbeLimit` and writes the outcome into `online` (every time,
// changed or not), then waits `kProbePause` on `clock` and probes again, until nobody reads `online` any more.
Task<void> probe_loop(ombrix_core::remote::Remote remote, runtime::WatchSender<bool> online,
                      std::shared_ptr<runtime::Clock> clock);

// Waits until the engine that `adapter` owned has ended, after dropping this reference. Others that still
// hold the adapter (a refresh or sweep task under way) delay it until they let go.
Task<void> release(std::shared_ptr<adapter::Adapter> adapter);

// Runs `f` on the runtime's blocking pool; a job that threw or could not run is an error with its text.
template <class F>
auto on_blocking_pool(runtime::Runtime& rt, F f) -> Task<std::expected<decltype(f()), std::string>> {
  auto done = co_await runtime::spawn_blocking(rt, std::move(f));
  if (!done) co_return std::unexpected(done.error().text);
  if constexpr (std::is_void_v<decltype(f())>) co_return std::expected<void, std::string>{};
  else co_return std::move(*done);
}

}  // namespace ombrix_windows
