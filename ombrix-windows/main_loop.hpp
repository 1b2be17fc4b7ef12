#pragma once
// The spine of the program: the main task that runs after start-up (app.hpp) and the main loop that owns the
// signed-in session.
//
// The main task logs the start, removes a search connector left by an earlier run, acts on --unregister (and
// ends), sets or removes autostart, creates the sync-root folder, starts the tray thread and, when the start
// mode says so, signs in. Then it loops: it takes the next event from its sources and handles it completely
// before it takes another. Signed out, the only source is the tray; signed in there are five (tray events,
// the watcher's local change paths, the viewer's folders shown in Explorer, the status tick every second and
// the sweep tick every 30 s), tried from a randomly chosen first one, so that a source that is always ready
// cannot starve the others. The loop ends on Quit, when the tray thread goes away, or on SIGINT or SIGTERM,
// which ask the tray to quit; the signed-in session is then disconnected keeping the saved sign-in, and the
// main task ends once the tray thread has. A Quit whose clean-up outlasts `kQuitBudget` (a server that stopped
// answering, a platform call that does not return) ends the process there all the same (`QuitBudget`): the
// platform detaches the sync root as the process ends, and the next start finds the journal and clears the
// rest. The budget starts where the Quit is asked, before the loop takes it: on the tray thread when the user
// chooses Quit (or the tray thread ends), on the signal thread for SIGINT and SIGTERM; so a loop held up in
// an event (a sign-out whose platform call does not return) cannot keep the process from ending.
//
// Everything here runs in the main task; folder refreshes and sweeps run as tasks of their own beside it.
// Records have the target ombrix_windows.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "ombrix-core/io_error.hpp"
#include "ombrix-windows/app.hpp"
#include "ombrix-windows/gui/gui.hpp"
#include "ombrix-windows/session.hpp"
#include "ombrix-windows/sources.hpp"

namespace ombrix_windows {

// What one wait of the main loop yields, in the order `next` tries its sources.
struct FromTray {
  std::optional<gui::TrayEvent> event;  // none: the tray thread has ended
};
struct LocalChange {
  RelPath path;
};
struct FolderShown {
  RelPath folder;
  bool newly = false;  // not shown at the viewer's previous poll
};
struct StatusTick {};
struct SweepTick {};
using LoopEvent = std::variant<FromTray, LocalChange, FolderShown, StatusTick, SweepTick>;

// The five sources of one wait.
struct Sources {
  sources::Inbox<gui::TrayEvent>& tray;
  sources::Inbox<RelPath>& changes;
  sources::Inbox<std::pair<RelPath, bool>>& views;
  sources::Ticker& status_tick;
  sources::Ticker& sweep_tick;
};

// One wait: from the source `first_source()` (0 to 4) on, in `LoopEvent`'s order and around, the first that
// is ready gives the event; when none is, it sleeps until an inbox raises `wake` or a ticker is due on
// `clock`, then draws a new first source. A tray whose thread ended gives FromTray without an event; a change
// or folder inbox whose thread ended gives nothing (and is not looked at again until something is raised).
Task<LoopEvent> next(Sources sources, sources::Wake& wake, std::shared_ptr<runtime::Clock> clock,
                     std::function<std::size_t()> first_source);

// Whether a folder that the viewer reports shown in Explorer is refreshed now: when it is newly shown, was
// not refreshed yet in this session, or its last refresh is at least `debounce` old. A refresh is recorded
// at `now` in `refreshed`.
bool take_refresh(std::map<RelPath, runtime::Instant>& refreshed, const RelPath& folder, bool newly,
                  runtime::Instant now, runtime::Duration debounce);

// --unregister: every sync-root registration of the provider name removed (those of other users of the
// computer too), the root unregistered from Cloud Files, the saved token forgotten and autostart turned off;
// "unregistered {root}" logged. Failures are only logged.
Task<void> unregister_everything(Program program);

// How long a Quit (the tray's, SIGINT or SIGTERM) may take from the request to the end of the process: the
// flush's 30 s, the vacuum's 5 s, and the rest of the clean-up.
inline constexpr std::chrono::seconds kQuitBudget{45};

// The budget of a Quit. From the first `start` on, it is counted down on the system's clock by a thread of its
// own, made with the budget so that a Quit needs nothing new; when it runs out, that thread logs "quit: the
// clean-up did not end within {} s; the rest is left for the next start" and ends the process with
// `std::quick_exit(0)`, whatever still runs: what the clean-up did not reach stays for the next start. Nothing
// on that path waits for what the clean-up may hold (a lock, the log): the record is written only if the log
// takes it at once, and dropped otherwise (`log::try_log`), and the platform's end of the process does the same
// (its mounts are detached from a list it reads without a lock).
//
// The normal end of the process calls `finish` after its clean-up and before `exit`. Exactly one of the two
// ends the process (`exit` and `quick_exit` beside each other are undefined behaviour, and their handlers take
// the platform's mounts down from the same table): `finish` stops the count-down and waits for its thread, so
// that the budget never ends the process afterwards; once the budget has begun ending it, `finish` never
// returns. `start` is safe from any thread; `finish` is for the thread that ends the process normally.
class QuitBudget {
 public:
  explicit QuitBudget(std::chrono::milliseconds budget = kQuitBudget);
  ~QuitBudget() { finish(); }
  QuitBudget(const QuitBudget&) = delete;
  QuitBudget& operator=(const QuitBudget&) = delete;

  // The first call starts the count-down; later ones, and calls after `finish`, do nothing.
  void start();
  void finish();

 private:
  void count_down();

  const std::chrono::milliseconds budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // started
  bool finished_ = false;
  bool ending_ = false;  // the budget ran out: its thread is ending the process
  std::thread thread_;
};

// What the main task needs beyond the start-up record.
struct MainOptions {
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  // SIGINT and SIGTERM ask the tray to quit (off in tests that run the main task in their own process).
  bool quit_on_signals = true;
  // Started by the first Quit request, from the tray thread, the signal thread or the loop (none: no budget;
  // for tests that run the main task in their own process). The caller finishes it once the main task and the
  // runtime have ended.
  QuitBudget* quit_budget = nullptr;
};

// The main task, from the first record to the end of the loop. An error only when the sync-root folder
// cannot be created or the tray thread cannot be started (the process then exits with code 1).
Task<ombrix_core::IoResult<void>> main_task(app::Startup startup, runtime::Runtime& rt, MainOptions options = {});

}  // namespace ombrix_windows
