#pragma once
// The remote change feed at work for the adapter: `Adapter::watch` starts the engine's feed with a channel as
// its sink, and the refresh task that turns each batch (merged with the batches already waiting) into
// refreshes of the directories it calls for (`Adapter::remote_targets`), one after the other in byte-wise
// order, each waiting for its directory's lock. A failed refresh is logged at warn ("watch refresh {}: {}")
// and the next batch that touches the directory refreshes it again. A merged folder (`Ledger::merged`) is not
// refreshed for the server's changes. The adapter sends its own refreshes through the same channel
// (`Adapter::work_settled`).
//
// The task holds the adapter only while it handles a batch. Log target ombrix_windows::adapter::watch.

#include <string_view>

#include "ombrix-core/engine/feed.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/adapter.hpp"

namespace ombrix_windows::adapter {

inline constexpr std::string_view kWatchTarget = "ombrix_windows::adapter::watch";

// The refresh task's body: each batch received, with the batches already waiting behind it, becomes one pass
// of refreshes. It holds the adapter only while it handles a batch, and ends when the channel closes or the
// adapter is gone.
Task<void> refresh_changes(runtime::Receiver<engine::feed::RemoteChanges> changes, std::weak_ptr<Adapter> adapter);

// Owns the change feed and the refresh task of one sign-in. Dropping it aborts the refresh task (a refresh
// under way is cancelled at its next wait; a reconciliation already on the blocking pool finishes on its
// own), then the feed; batches not handled yet are dropped. Owned by the session; move-only.
class RemoteWatch {
 public:
  RemoteWatch(engine::feed::Watch watch, runtime::JoinHandle<void> task);
  RemoteWatch(RemoteWatch&& other) noexcept = default;
  RemoteWatch& operator=(RemoteWatch&& other) noexcept;
  RemoteWatch(const RemoteWatch&) = delete;
  RemoteWatch& operator=(const RemoteWatch&) = delete;
  ~RemoteWatch();

 private:
  void stop();
  engine::feed::Watch watch_;
  runtime::JoinHandle<void> task_;
};

}  // namespace ombrix_windows::adapter
