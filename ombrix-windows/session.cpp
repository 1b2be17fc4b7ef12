#include "ombrix-windows/session.hpp"

#include "ombrix-core/remote/refusal.hpp"

#include <fmt/format.h>

#include "ombrix-core/config/config.hpp"
#include "ombrix-core/engine/system.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/gui/dashboard.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "ombrix-windows/wire/viewer.hpp"
#include "ombrix-windows/wire/watcher.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows {

namespace core_log = ombrix_core::log;
namespace core_config = ombrix_core::config;
using ombrix_core::remote::Remote;
using UploadStatus = ombrix_core::engine::scheduler::UploadStatus;

namespace {

// What `connect` has built so far, released in reverse order when a later step fails.
struct Built {
  std::optional<Remote> remote;
  std::shared_ptr<const ombrix_core::remote::RefusalWatch> refusals;
  std::string root_id;
  std::shared_ptr<adapter::Adapter> adapter;
  std::optional<wire::search::Registration> search;
  std::optional<wire::Connection> connection;
  sources::Inbox<RelPath> changes;
  sources::Inbox<std::pair<RelPath, bool>> views;
  runtime::WatchReceiver<bool> online;
  runtime::JoinHandle<void> probe;
};

Task<void> release_built(runtime::Runtime& rt, Built built) {
  if (built.probe.valid()) built.probe.abort();
  built.views = {};
  built.changes = {};
  // Disconnecting and unregistering wait for callbacks and searches under way: not on a worker.
  auto connection = std::make_shared<std::optional<wire::Connection>>(std::move(built.connection));
  auto search = std::make_shared<std::optional<wire::search::Registration>>(std::move(built.search));
  auto drop = [connection, search] {
    connection->reset();
    search->reset();
  };
  auto dropping = on_blocking_pool(rt, std::move(drop));
  co_await std::move(dropping);
  if (built.adapter) {
    auto releasing = release(std::move(built.adapter));
    co_await std::move(releasing);
  }
}

// One probe under the time limit: true when the server answered with its version in time.
Task<bool> probe_once(Remote remote, std::shared_ptr<runtime::Clock> clock) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = runtime::channel<bool>();
  runtime::Sender<bool> done = std::move(channel.first);
  runtime::Receiver<bool> outcome = std::move(channel.second);
  auto probe = [](Remote remote, runtime::Sender<bool> done) -> Task<void> {
    auto version = co_await remote->probe();
    done.send(version.has_value());
  };
  auto limit = [](std::shared_ptr<runtime::Clock> clock, runtime::Sender<bool> done) -> Task<void> {
    co_await clock->sleep_for(kProbeLimit);
    done.send(false);
  };
  // Both go with this probe, also when the probe loop is aborted while it waits: an abandoned request would
  // otherwise hold the server's connection, and the client, until the server answers.
  runtime::ScopedTask asked{runtime::spawn(executor, probe(std::move(remote), done))};
  runtime::ScopedTask timer{runtime::spawn(executor, limit(std::move(clock), done))};
  done = runtime::Sender<bool>();
  std::optional<bool> online = co_await outcome.recv();
  co_return online.value_or(false);
}

}  // namespace

Task<void> release(std::shared_ptr<adapter::Adapter> adapter) {
  // The scheduler drops its status sender last, once everything it started has ended.
  auto status = adapter->engine().scheduler().status();
  adapter.reset();
  while (co_await status.changed()) {
  }
}

Task<void> probe_loop(Remote remote, runtime::WatchSender<bool> online, std::shared_ptr<runtime::Clock> clock) {
  for (;;) {
    auto probing = probe_once(remote, clock);
    online.send(co_await std::move(probing));
    if (online.is_closed()) co_return;
    co_await clock->sleep_for(kProbePause);
  }
}

namespace {

// Runs a step that gives an I/O result on the blocking pool: its value, or the text of what failed (the step's
// error, or the job's own). The value waits in an optional: the pool's slot for it is made empty first, and a
// value may have no empty state of its own.
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
Task<std::expected<T, std::string>> blocking_step(runtime::Runtime& rt, F step) {
  using V = std::conditional_t<std::is_void_v<T>, runtime::Unit, T>;
  auto held = [step = std::move(step)]() mutable -> ombrix_core::IoResult<std::optional<V>> {
    auto result = step();
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) return std::optional<V>(V{});
    else return std::optional<V>(std::move(*result));
  };
  auto running = on_blocking_pool(rt, std::move(held));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error().text));
  if constexpr (std::is_void_v<T>) co_return std::expected<void, std::string>{};
  else co_return std::move(***done);
}

// Brings a session up, step by step, into `built`; the first failing step's text.
Task<std::optional<std::string>> bring_up(gui::Credentials credentials, Program program, bool refused_before,
                                          Built& built) {
  runtime::Runtime& rt = program.runtime;
  const config::WindowsConfig& windows = program.config.windows;

  auto built_remote = Remote::builder(program.data).url(credentials.url).token(credentials.token).build();
  if (!built_remote) co_return built_remote.error().display();
  core_config::remember(program.data, credentials.url, credentials.token);
  // Every holder of the remote shares one watch on whether the server still takes the token.
  auto refusals =
      std::make_shared<ombrix_core::remote::RefusalWatch>(built_remote->backend(), program.clock, refused_before);
  built.refusals = refusals;
  built.remote = Remote(built.refusals);
  const Remote* remote = &*built.remote;
  // Probed from now on, so that its first answer is in by the end of the sign-in.
  auto online = runtime::watch<bool>(false);
  built.online = std::move(online.second);
  built.probe = runtime::spawn(rt, probe_loop(*remote, std::move(online.first), program.clock));

  auto made = adapter::Adapter::create(*remote, rt, program.root, program.data, {.clock = program.clock});
  if (!made) co_return made.error().text;
  built.adapter = std::move(*made);
  // What failed because the server refused the sign-in goes as soon as it accepts it again, not only after
  // each play's back-off (up to minutes): the sync error goes with the refusal.
  refusals->on_accepted([engine = std::weak_ptr(built.adapter->shared_engine())] {
    if (auto held = engine.lock()) ombrix_core::engine::System(*held).retry();
  });

  std::u16string root = ombrix_platform::win32::platform_path(program.root);
  auto register_root = [&windows, root, account = credentials.account()]() -> ombrix_core::IoResult<std::string> {
    auto id = wire::shell::sync_root_id(windows.provider_name, account, root);
    if (!id) return id;
    wire::shell::vacuum(windows.provider_name, *id);
    // The folder registered by this program under an earlier provider name would keep it from being
    // registered; that registration's entries move into this one as the sweep's do.
    wire::shell::replace_earlier(root, *id);
    wire::shell::Registration registration{.id = *id,
                                           .display_name = windows.provider_name,
                                           .icon = windows.icon.value_or(wire::shell::default_icon()),
                                           .allow_pinning = windows.allow_pinning};
    if (auto registered = wire::shell::register_root(root, registration); !registered)
      return std::unexpected(registered.error());
    return id;
  };
  auto registering = blocking_step(rt, register_root);
  auto registered = co_await std::move(registering);
  if (!registered) co_return registered.error();
  built.root_id = std::move(*registered);

  if (program.config.features.remote_search) {
    auto register_search = [root, remote = *remote] { return wire::search::register_connector(root, remote); };
    auto searching = blocking_step(rt, register_search);
    auto search = co_await std::move(searching);
    if (search) built.search = std::move(*search);
    else core_log::warn(kTarget, "search: {}", search.error());
  }

  auto connect_root = [adapter = built.adapter, root = program.root] {
    return adapter::System(*adapter).connect(root);
  };
  auto connecting = blocking_step(rt, connect_root);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connected.error();
  built.connection = std::move(*connected);
  core_log::info(kTarget, "sync root {} connected", program.root.string());

  auto change_channel = runtime::channel<RelPath>();
  auto view_channel = runtime::channel<std::pair<RelPath, bool>>();
  built.changes = sources::Inbox<RelPath>(rt, std::move(change_channel.second), program.wake);
  built.views = sources::Inbox<std::pair<RelPath, bool>>(rt, std::move(view_channel.second), program.wake);
  auto spawn_watcher = [root, changes = std::move(change_channel.first), weak = std::weak_ptr(built.adapter)] {
    return wire::watcher::spawn(root, changes, adapter::Fs::reporting(weak));
  };
  auto starting_watcher = blocking_step(rt, std::move(spawn_watcher));
  auto watching = co_await std::move(starting_watcher);
  if (!watching) co_return watching.error();
  auto spawn_viewer = [root, views = std::move(view_channel.first)] { return wire::viewer::spawn(root, views); };
  auto starting_viewer = blocking_step(rt, std::move(spawn_viewer));
  auto viewing = co_await std::move(starting_viewer);
  if (!viewing) co_return viewing.error();

  auto recovering = adapter::System::recover(built.adapter);
  auto recovered = co_await std::move(recovering);
  if (!recovered) co_return recovered.error().text;
  co_return std::nullopt;
}

}  // namespace

Task<std::expected<Session, std::string>> connect(gui::Credentials credentials, Program program,
                                                  bool refused_before) {
  Built built;
  auto bringing_up = bring_up(credentials, program, refused_before, built);
  if (auto failed = co_await std::move(bringing_up)) {
    auto releasing = release_built(program.runtime, std::move(built));
    co_await std::move(releasing);
    co_return std::unexpected(std::move(*failed));
  }
  // The session starts with the server's own answer to its first probe (in by now, or within the probe's
  // time limit), so that the tray shows no guess.
  auto answering = built.online.changed();
  co_await std::move(answering);
  runtime::Instant now = program.clock->now();
  std::uint64_t debounce = std::max<std::uint64_t>(program.config.windows.refresh_secs, kLeastFolderDebounce.count());
  Session session{
      .remote = *built.remote,
      .adapter = std::move(built.adapter),
      .connection = std::move(built.connection),
      .root_id = std::move(built.root_id),
      .changes = std::move(built.changes),
      .views = std::move(built.views),
      .debounce = std::chrono::seconds(debounce),
      .status_tick = sources::Ticker(now, kStatusPeriod, sources::Ticker::Late::Burst),
      .sweep_tick = sources::Ticker(now, kSweepPeriod, sources::Ticker::Late::Delay),
      .refreshed = {},
      .sweep = std::nullopt,
      .remote_watch = std::nullopt,
      .online = std::move(built.online),
      .probe = std::move(built.probe),
      .search = std::move(built.search),
      .url = credentials.url,
      .refusals = std::move(built.refusals),
  };
  session.remote_watch.emplace(session.adapter->watch());
  co_return session;
}

Task<std::optional<Session>> login(gui::Tray tray, gui::Credentials credentials, Program program,
                                   bool refused_before) {
  tray.account(credentials.url);
  tray.set_status(gui::Status::Syncing);
  auto connecting = connect(std::move(credentials), program, refused_before);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    core_log::error(kTarget, "connect: {}", connected.error());
    tray.set_status(gui::Status::SyncError);
    co_return std::nullopt;
  }
  tray.on_click([activity = connected->adapter->engine().activity(), root = program.root] {
    gui::dashboard::toggle(activity, root);
  });
  tray.set_status(status_of(*connected));
  co_return std::move(*connected);
}

gui::Status status_of(bool online, UploadStatus uploads, bool busy, bool refused) {
  if (!online) return gui::Status::Unreachable;
  if (refused || uploads == UploadStatus::Failing) return gui::Status::SyncError;
  if (uploads == UploadStatus::Busy || busy) return gui::Status::Syncing;
  return gui::Status::Idle;
}

gui::Status status_of(const Session& session) {
  const adapter::Adapter& adapter = *session.adapter;
  return status_of(session.online.borrow(), adapter.upload_status(), adapter.busy(),
                   session.refusals && session.refusals->refused());
}

}  // namespace ombrix_windows
