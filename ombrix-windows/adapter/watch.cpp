/*
 * Connects the engine's remote change feed to directory refreshes. `Adapter::watch` opens a
 * channel and keeps one copy of its sender in `refreshes_` under `deferred_mutex_`. It gives
 * another copy to the feed as its sink and spawns `refresh_changes` on the receiver. The task
 * gathers every waiting batch into one sorted set of directories through `remote_targets`, then
 * refreshes them one by one. `RemoteWatch` owns the feed and the task handle, and on stop it
 * aborts the task before it drops the feed.
 */
#include "ombrix-windows/adapter/watch.hpp"

#include <string>
#include <utility>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-windows/adapter/fs.hpp"

namespace ombrix_windows::adapter {

namespace log = ombrix_core::log;
using engine::feed::RemoteChanges;

Task<void> refresh_changes(runtime::Receiver<RemoteChanges> changes, std::weak_ptr<Adapter> weak) {
  while (auto batch = co_await changes.recv()) {
    // The adapter is locked once per batch, not for the task's whole life, so it can be destroyed
    // while the task waits in recv. Once it is gone, the next batch ends the task.
    std::shared_ptr<Adapter> adapter = weak.lock();
    if (!adapter) co_return;
    std::set<RelPath> targets;
    adapter->remote_targets(std::move(*batch), targets);
    while (auto more = changes.try_recv()) adapter->remote_targets(std::move(*more), targets);
    for (const auto& dir : targets) {
      // A merged folder shows the server's entries once a person looks into it (a refresh for Explorer, a
      // pin), never because the server changed them: a program must not remove what nobody saw.
      if (adapter->engine().with_ledger([&](const auto& l) { return l.merged().contains(dir); })) continue;
      auto refreshed = co_await Fs::refresh_inner(adapter, dir, true);
      if (!refreshed)
        log::warn(kWatchTarget, "watch refresh {}: {}", dir.is_root() ? std::string("the sync root") : dir.str(),
                  refreshed.error().text);
    }
  }
}

RemoteWatch Adapter::watch() {
  auto [sender, receiver] = runtime::channel<RemoteChanges>();
  {
    std::lock_guard lock(deferred_mutex_);
    refreshes_ = sender;
  }
  engine::feed::Watch feed =
      engine::feed::watch(*engine_, [sender = std::move(sender)](RemoteChanges batch) { sender.send(std::move(batch)); });
  auto task = runtime::spawn(runtime().executor(), refresh_changes(std::move(receiver), weak_from_this()));
  return RemoteWatch(std::move(feed), std::move(task));
}

void Adapter::remote_targets(RemoteChanges changes, std::set<RelPath>& targets) const {
  targets.insert(changes.dirs.begin(), changes.dirs.end());
  std::lock_guard lock(watched_mutex_);
  for (const auto& dir : watched_)
    if (changes.affects(dir)) targets.insert(dir);
}

RemoteWatch::RemoteWatch(engine::feed::Watch watch, runtime::JoinHandle<void> task)
    : watch_(std::move(watch)), task_(std::move(task)) {}

RemoteWatch& RemoteWatch::operator=(RemoteWatch&& other) noexcept {
  stop();
  watch_ = std::move(other.watch_);
  task_ = std::move(other.task_);
  return *this;
}

RemoteWatch::~RemoteWatch() { stop(); }

void RemoteWatch::stop() {
  if (task_.valid()) task_.abort();
  task_ = {};
  watch_ = {};
}

}  // namespace ombrix_windows::adapter
