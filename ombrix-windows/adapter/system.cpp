/*
 * Ties the adapter to the session's start and end. connect builds the four connection callbacks,
 * each sharing ownership of the adapter, and releases the engine's held plays once the root is
 * connected. recover, flush, stop and vacuum are coroutines that drive engine::System. recover and
 * vacuum run their Reconcile tree work on the runtime's blocking pool and turn a failed blocking
 * job into an IoError.
 */
#include "ombrix-windows/adapter/system.hpp"

#include <utility>

#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/system.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/cache.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows::adapter {

namespace log = ombrix_core::log;

IoResult<wire::Connection> System::connect(const std::filesystem::path& root) const {
  // shared_from_this requires the adapter to be owned by a shared_ptr already. Each lambda copies
  // self, so the connection keeps the adapter alive until it is dropped.
  std::shared_ptr<Adapter> self = adapter_.shared_from_this();
  wire::Callbacks callbacks{
      .fetch = [self](const RelPath& path, std::int64_t size, const wire::Sink& sink) {
        // The InFlight guard counts this fetch until the lambda returns; delete and rename are not
        // counted.
        Adapter::InFlight counted = self->in_flight();
        return Cache(*self).fetch(path, size, sink);
      },
      .populate = [self](const RelPath& dir) {
        Adapter::InFlight counted = self->in_flight();
        return Fs(*self).populate(dir);
      },
      .delete_ = [self](const RelPath& path, bool is_directory) { return Fs(*self).on_delete(path, is_directory); },
      .rename = [self](const RelPath& from, const RelPath& to, bool is_directory) {
        return Fs(*self).on_rename(from, to, is_directory);
      },
  };
  auto connected = wire::connect(ombrix_platform::win32::platform_path(root), std::move(callbacks));
  // The root is served with its entries in place and its callbacks answer: the plays may read its files now.
  if (connected) engine::System(adapter_.engine()).release();
  return connected;
}

void System::reset() const { engine::System(adapter_.engine()).reset(); }

Task<IoResult<void>> System::recover(std::shared_ptr<Adapter> adapter) {
  engine::System(adapter->engine()).recover();
  auto sweep = [adapter] { return Reconcile(*adapter).sweep(); };
  auto swept = co_await runtime::spawn_blocking(adapter->runtime(), std::move(sweep));
  // Only a failure of the blocking job itself is reported; no path is released then.
  if (!swept) co_return std::unexpected(IoError::other(fmt::format("tree sweep failed: {}", swept.error().text)));
  engine::Fs fs(adapter->engine());
  for (const auto& path : *swept) {
    log::info(kTarget, "recovered pending upload: {}", path);
    fs.released(path);
  }
  co_return IoResult<void>{};
}

Task<void> System::flush(std::shared_ptr<Adapter> adapter) {
  co_await engine::System(adapter->engine()).flush(kFlushLimit);
}

Task<void> System::stop(std::shared_ptr<Adapter> adapter) { co_await engine::System(adapter->engine()).stop(); }

Task<IoResult<bool>> System::vacuum(std::shared_ptr<Adapter> adapter) {
  // The deadline is read from the engine's clock before the job is queued, so time spent waiting
  // for the pool counts against kVacuumLimit.
  auto vacuum = [adapter, until = adapter->engine().clock()->now() + kVacuumLimit] {
    adapter->stop_placing();
    // Holding the empty RelPath holds the whole tree until the lambda returns.
    Hold everything = adapter->tree().hold(RelPath());
    return Reconcile(*adapter).vacuum(RelPath(), until);
  };
  auto done = co_await runtime::spawn_blocking(adapter->runtime(), std::move(vacuum));
  if (!done) co_return std::unexpected(IoError::other(fmt::format("vacuum failed: {}", done.error().text)));
  // done wraps the vacuum's own IoResult<bool>: only a false value warns, and a vacuum error is
  // passed through unlogged.
  if (*done && !**done) log::warn(kTarget, "vacuum: {} not emptied", adapter->root().string());
  co_return std::move(*done);
}

}  // namespace ombrix_windows::adapter
