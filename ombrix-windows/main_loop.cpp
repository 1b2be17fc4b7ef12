#include "ombrix-windows/main_loop.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "ombrix-core/config/config.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/disconnect.hpp"
#include "ombrix-windows/gui/tray.hpp"
#include "ombrix-windows/wire/search.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "ombrix-windows/wire/wire.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows {

namespace fs = std::filesystem;
namespace core_log = ombrix_core::log;
using ombrix_core::IoError;
using ombrix_core::IoResult;

namespace {

constexpr std::size_t kSources = std::variant_size_v<LoopEvent>;

// How the log shows a tray event that the loop took: present or absent, the token never shown.
std::string event_text(const std::optional<gui::TrayEvent>& event) {
  return event ? fmt::format("Some({})", *event) : std::string("None");
}

Task<void> refresh_folder(std::shared_ptr<adapter::Adapter> adapter, RelPath folder) {
  auto refreshing = adapter::Fs::refresh_inner(std::move(adapter), folder, false);
  auto refreshed = co_await std::move(refreshing);
  // The root's path is empty, which would read as a word left out.
  if (!refreshed)
    core_log::warn(kTarget, "refresh {}: {}", folder.is_root() ? std::string("the sync root") : folder.str(),
                   refreshed.error().text);
}

Task<void> sweep_tree(std::shared_ptr<adapter::Adapter> adapter) {
  auto sweeping = adapter::System::recover(std::move(adapter));
  auto swept = co_await std::move(sweeping);
  if (!swept) core_log::error(kTarget, "sweep: {}", swept.error().text);
}

// The tray handle as far as SIGINT and SIGTERM need it (until the tray exists, a signal is remembered), and
// the budget of the Quit, which starts at the first request: a signal, the tray's Quit, or the loop's.
class QuitSwitch {
 public:
  explicit QuitSwitch(QuitBudget* budget) : budget_(budget) {}
  void attach(gui::Tray tray) {
    std::lock_guard lock(mutex_);
    tray_ = tray;
    if (requested_) tray.hide();
  }
  // A signal: the tray is told to quit. True the first time.
  bool request() {
    std::lock_guard lock(mutex_);
    start_budget();
    if (std::exchange(requested_, true)) return false;
    if (tray_) tray_->hide();
    return true;
  }
  // A Quit asked on the tray thread (the user chose it, or the thread is ending), or taken by the main loop.
  // Needs nothing that the lock guards: the budget keeps its own.
  void quitting() { start_budget(); }

 private:
  void start_budget() {
    if (budget_) budget_->start();
  }

  std::mutex mutex_;
  std::optional<gui::Tray> tray_;
  bool requested_ = false;
  QuitBudget* const budget_;
};

// SIGINT and SIGTERM ask the tray to quit. They are taken on a thread of their own, not on the runtime's
// workers: a Quit's budget starts when the signal comes, also when the runtime is held up.
class SignalWatch {
 public:
  explicit SignalWatch(std::shared_ptr<QuitSwitch> quit) : signals_(context_, SIGINT, SIGTERM) {
    await(std::move(quit));
    thread_ = std::thread([this] { context_.run(); });
  }
  ~SignalWatch() {
    context_.stop();
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void await(std::shared_ptr<QuitSwitch> quit) {
    signals_.async_wait([this, quit](const boost::system::error_code& ec, int number) {
      if (ec) return;
      if (quit->request()) core_log::info(kTarget, "quitting on signal {}", number);
      else core_log::debug(kTarget, "signal {} while quitting: already under way", number);
      await(quit);
    });
  }

  boost::asio::io_context context_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

class MainLoop {
 public:
  MainLoop(Program program, gui::Tray tray, sources::Inbox<gui::TrayEvent> tray_events,
           std::shared_ptr<QuitSwitch> quit)
      : program_(std::move(program)),
        tray_(std::move(tray)),
        tray_events_(std::move(tray_events)),
        quit_(std::move(quit)) {}

  Task<void> sign_in_at_start(const app::Boot& boot) {
    if (auto* with_token = std::get_if<app::Boot::WithToken>(&boot.mode)) {
      auto signing_in = login(tray_, gui::Credentials{with_token->url, with_token->token}, program_);
      session_ = co_await std::move(signing_in);
      if (session_) co_await open_folder();
    } else if (auto* saved = std::get_if<app::Boot::Saved>(&boot.mode)) {
      auto signing_in = login(tray_, gui::Credentials{saved->url, saved->token}, program_);
      session_ = co_await std::move(signing_in);
    }
  }

  // Until Quit or the end of the tray thread.
  Task<void> run() {
    for (;;) {
      LoopEvent event;
      if (session_) {
        auto waiting = next(sources(), program_.wake, program_.clock, first_source_);
        event = co_await std::move(waiting);
      } else {
        std::optional<gui::TrayEvent> from_tray = co_await next_from_tray();
        event = FromTray{std::move(from_tray)};
      }
      auto handling = handle(std::move(event));
      bool going_on = co_await std::move(handling);
      if (!going_on) co_return;
    }
  }

 private:
  Sources sources() {
    return Sources{tray_events_, session_->changes, session_->views, session_->status_tick, session_->sweep_tick};
  }

  Task<std::optional<gui::TrayEvent>> next_from_tray() {
    for (;;) {
      program_.wake.look();
      if (auto event = tray_events_.take()) co_return event;
      if (tray_events_.ended()) co_return std::nullopt;
      auto waiting = program_.wake.wait(program_.clock, std::nullopt);
      co_await std::move(waiting);
    }
  }

  // False when the loop ends.
  Task<bool> handle(LoopEvent event) {
    if (auto* from_tray = std::get_if<FromTray>(&event)) {
      auto handling = on_tray(std::move(from_tray->event));
      co_return co_await std::move(handling);
    }
    if (auto* change = std::get_if<LocalChange>(&event)) {
      auto handling = adapter::Fs::on_change(session_->adapter, std::move(change->path));
      co_await std::move(handling);
    } else if (auto* shown = std::get_if<FolderShown>(&event)) {
      if (take_refresh(session_->refreshed, shown->folder, shown->newly, program_.clock->now(), session_->debounce))
        runtime::spawn(program_.runtime, refresh_folder(session_->adapter, shown->folder));
    } else if (std::holds_alternative<StatusTick>(event)) {
      // While refused, a look at the server now and then, in a task of its own: a restored token clears it.
      if (session_->refusals) {
        if (auto look = session_->refusals->look_again()) runtime::spawn(program_.runtime, std::move(*look));
      }
      tray_.set_status(status_of(*session_));
      tray_.set_rates(session_->adapter->engine().activity()->snapshot());
    } else if (std::holds_alternative<SweepTick>(event)) {
      if (!session_->sweep || session_->sweep->is_finished())
        session_->sweep = runtime::spawn(program_.runtime, sweep_tree(session_->adapter));
    }
    co_return true;
  }

  Task<bool> on_tray(std::optional<gui::TrayEvent> event) {
    if (session_) core_log::info(kTarget, "session event: {}", event_text(event));
    if (!event || std::holds_alternative<gui::Quit>(*event)) {
      quit_->quitting();
      tray_.hide();
      if (session_) co_await end_session(false);
      co_return false;
    }
    if (std::holds_alternative<gui::Browse>(*event)) {
      co_await open_folder();
    } else if (auto* login_event = std::get_if<gui::Login>(&*event)) {
      if (session_) co_await end_session(true);
      auto signing_in = login(tray_, std::move(login_event->credentials), program_, refused_before_);
      session_ = co_await std::move(signing_in);
      if (session_) {
        refused_before_ = false;  // the new session's own watch carries it
        co_await open_folder();
      }
    } else if (std::holds_alternative<gui::Logout>(*event)) {
      if (session_) co_await end_session(true);
      tray_.set_status(gui::Status::SignedOut);
    }
    co_return true;
  }

  Task<void> end_session(bool forget) {
    Session session = std::move(*session_);
    session_.reset();
    refused_before_ = session.refusals && session.refusals->logged_refused();
    auto disconnecting = disconnect(tray_, std::move(session), forget, program_);
    co_await std::move(disconnecting);
  }

  Task<void> open_folder() {
    auto open = [root = program_.root] { gui::open_folder(root); };
    auto opening = on_blocking_pool(program_.runtime, std::move(open));
    co_await std::move(opening);
  }

  Program program_;
  gui::Tray tray_;
  sources::Inbox<gui::TrayEvent> tray_events_;
  std::shared_ptr<QuitSwitch> quit_;
  std::optional<Session> session_;
  // Whether the log's last word on the sign-in, from the session that ended last, is a refusal: the next
  // sign-in logs its acceptance then.
  bool refused_before_ = false;
  std::minstd_rand random_{std::random_device{}()};
  std::function<std::size_t()> first_source_ = [this] { return static_cast<std::size_t>(random_() % kSources); };
};

}  // namespace

Task<LoopEvent> next(Sources sources, sources::Wake& wake, std::shared_ptr<runtime::Clock> clock,
                     std::function<std::size_t()> first_source) {
  for (;;) {
    wake.look();
    runtime::Instant now = clock->now();
    std::size_t first = first_source() % kSources;
    for (std::size_t i = 0; i < kSources; ++i) {
      switch ((first + i) % kSources) {
        case 0:
          if (auto event = sources.tray.take()) co_return FromTray{std::move(event)};
          if (sources.tray.ended()) co_return FromTray{std::nullopt};
          break;
        case 1:
          if (auto path = sources.changes.take()) co_return LocalChange{std::move(*path)};
          break;
        case 2:
          if (auto view = sources.views.take()) co_return FolderShown{std::move(view->first), view->second};
          break;
        case 3:
          if (sources.status_tick.due(now)) {
            sources.status_tick.take(now);
            co_return StatusTick{};
          }
          break;
        case 4:
          if (sources.sweep_tick.due(now)) {
            sources.sweep_tick.take(now);
            co_return SweepTick{};
          }
          break;
      }
    }
    auto waiting = wake.wait(clock, std::min(sources.status_tick.next(), sources.sweep_tick.next()));
    co_await std::move(waiting);
  }
}

bool take_refresh(std::map<RelPath, runtime::Instant>& refreshed, const RelPath& folder, bool newly,
                  runtime::Instant now, runtime::Duration debounce) {
  auto last = refreshed.find(folder);
  if (!newly && last != refreshed.end() && now - last->second < debounce) return false;
  refreshed[folder] = now;
  return true;
}

Task<void> unregister_everything(Program program) {
  auto unregister = [program] {
    wire::shell::vacuum(program.config.windows.provider_name, "");
    if (auto done = wire::unregister(ombrix_platform::win32::platform_path(program.root)); !done)
      core_log::warn(kTarget, "unregister: {}", done.error().text);
    ombrix_core::config::forget(program.data);
    if (auto done = wire::shell::set_autostart(false); !done) core_log::warn(kTarget, "autostart: {}", done.error().text);
  };
  auto unregistering = on_blocking_pool(program.runtime, std::move(unregister));
  co_await std::move(unregistering);
  core_log::info(kTarget, "unregistered {}", program.root.string());
}

QuitBudget::QuitBudget(std::chrono::milliseconds budget) : budget_(budget), thread_([this] { count_down(); }) {}

void QuitBudget::start() {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || deadline_) return;
    deadline_ = std::chrono::steady_clock::now() + budget_;
  }
  changed_.notify_all();
}

void QuitBudget::finish() {
  std::unique_lock lock(mutex_);
  // The budget is ending the process: nothing may run beside `quick_exit`, and nothing is left to do.
  while (ending_) changed_.wait(lock);
  finished_ = true;
  std::thread counting = std::move(thread_);
  lock.unlock();
  changed_.notify_all();
  if (counting.joinable()) counting.join();
}

void QuitBudget::count_down() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || deadline_; });
    if (finished_ || changed_.wait_until(lock, *deadline_, [this] { return finished_; })) return;
    ending_ = true;
  }
  // Written only if the log takes it at once, else dropped: the clean-up may hold the log (its lock, its file),
  // and nothing may hold up the end of the process.
  core_log::try_log(kTarget, core_log::Level::Warn,
                    fmt::format("quit: the clean-up did not end within {} s; the rest is left for the next start",
                                std::chrono::duration_cast<std::chrono::seconds>(budget_).count()));
  std::quick_exit(0);
}

Task<IoResult<void>> main_task(app::Startup startup, runtime::Runtime& rt, MainOptions options) {
  core_log::info(kTarget, "ombrix-windows 0.1.0 starting");
  auto quit = std::make_shared<QuitSwitch>(options.quit_budget);
  std::optional<SignalWatch> signals;
  if (options.quit_on_signals) signals.emplace(quit);
  sources::Wake wake;
  Program program{rt, options.clock, startup.root, startup.data, startup.config, wake};

  auto unregister_search = [] { wire::search::unregister(); };
  auto unregistering = on_blocking_pool(rt, std::move(unregister_search));
  co_await std::move(unregistering);
  if (startup.unregister) {
    auto unregistering_all = unregister_everything(program);
    co_await std::move(unregistering_all);
    co_return IoResult<void>{};
  }
  auto autostart = [on = startup.config.windows.autostart] { return wire::shell::set_autostart(on); };
  auto setting = on_blocking_pool(rt, std::move(autostart));
  if (auto set = co_await std::move(setting); set && !*set)
    core_log::warn(kTarget, "autostart: {}", set->error().text);

  std::error_code ec;
  fs::create_directories(startup.root, ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));

  // The budget starts on the tray thread at the user's Quit: the loop may be held up in another event.
  auto tray = gui::init(startup.data, startup.boot, startup.config.features.server_locked,
                        [quit] { quit->quitting(); });
  if (!tray) co_return std::unexpected(tray.error());
  quit->attach(tray->first);
  MainLoop loop(program, tray->first, sources::Inbox<gui::TrayEvent>(rt, std::move(tray->second), wake), quit);
  auto signing_in = loop.sign_in_at_start(startup.boot);
  co_await std::move(signing_in);
  auto running = loop.run();
  co_await std::move(running);
  // The loop has told the tray thread to go; the runtime must outlive it (see Tray::wait_ended).
  auto tray_gone = [tray = tray->first] { tray.wait_ended(); };
  auto waiting = on_blocking_pool(rt, std::move(tray_gone));
  co_await std::move(waiting);
  co_return IoResult<void>{};
}

}  // namespace ombrix_windows
