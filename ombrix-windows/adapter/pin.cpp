#include "ombrix-windows/adapter/pin.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/panic.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/pin.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace ombrix_windows::adapter::pin {

namespace log = ombrix_core::log;
namespace cf = ombrix_platform::cloud_files;

namespace {

// The work queue of one walk or fetch: any number of producers, the six workers taking turns at the front.
class Queue {
 public:
  void push(WorkItem item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next item; none once the queue is closed and drained.
  std::optional<WorkItem> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    WorkItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WorkItem> items_;
  bool closed_ = false;
};

// Whether the file or folder is pinned now (its pinned attribute); false when it cannot be read.
bool pinned(const PlatformPath& abs) {
  win32::FileMetadata m;
  return win32::succeeded(win32::get_file_metadata(abs, &m)) && (m.file_attributes & cf::attribute::kPinned);
}

// One worker: handles items until the queue is closed and drained. With a walk's root, items are dropped once
// the root is no longer pinned.
void hydrate(const std::optional<PlatformPath>& root_abs, Queue& queue) {
  while (auto item = queue.pop()) {
    if (root_abs && !pinned(*root_abs)) continue;
    if (!pinned(item->abs)) continue;
    enforce(item->abs, item->path, item->state);
  }
}

// Six workers over `queue` while `feed` runs on the calling thread; the queue is closed after it, and the
// workers joined on every way out. A worker that failed makes the whole job fail with its error.
template <class Feed>
void with_workers(const std::optional<PlatformPath>& root_abs, Queue& queue, Feed feed) {
  std::vector<std::thread> workers;
  std::vector<std::exception_ptr> failures(kWorkers);
  struct Joiner {
    Queue& queue;
    std::vector<std::thread>& workers;
    ~Joiner() {
      queue.close();
      for (auto& w : workers) w.join();
    }
  } joiner{queue, workers};
  for (std::size_t i = 0; i < kWorkers; ++i) {
    try {
      workers.emplace_back([&, i] {
        try {
          hydrate(root_abs, queue);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    } catch (const std::system_error& e) {
      throw ombrix_core::Panic(fmt::format("cannot start a hydration worker: {}", e.what()));
    }
  }
  feed();
  queue.close();
  for (auto& w : workers) w.join();
  workers.clear();
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

void relist(Adapter& adapter, const RelPath& dir, const PlatformPath& abs) {
  auto listing = engine::Fs(adapter.engine()).ls(dir);
  IoResult<void> done = listing ? IoResult<void>{} : std::unexpected(ombrix_core::remote::to_io_error(listing.error()));
  if (done) done = Reconcile(adapter).dir(dir, abs, std::move(*listing));
  if (done) done = wire::mark_populated(abs, true);
  if (!done) log::warn(kTarget, "pin list {}: {}", dir, done.error().text);
}

void descend(Adapter& adapter, const RelPath& dir, const PlatformPath& root_abs, Queue& queue) {
  if (!pinned(root_abs)) {
    log::info(kTarget, "pin walk {}: no longer pinned, stopping", dir);
    return;
  }
  PlatformPath abs = adapter.abs(dir);
  relist(adapter, dir, abs);
  std::vector<win32::FileMetadata> entries;
  if (win32::failed(win32::list_directory(abs, &entries))) return;
  Reconcile reconcile(adapter);
  for (const auto& e : entries) {
    auto name = ombrix_core::text::utf8_from_utf16_strict(e.name);
    if (!name) continue;
    RelPath child = dir.join(*name);
    PlatformPath child_abs = adapter.abs(child);
    switch (pin_of(e.file_attributes)) {
      case Pin::Unpinned:
        continue;
      case Pin::Unspecified:
        if (auto set = wire::pin::set_pinned(child_abs); !set) {
          log::debug(kTarget, "pin {}: {}", child, set.error().text);
          continue;
        }
        break;
      case Pin::Pinned:
        break;
    }
    if (is_directory(e)) {
      if (!adapter.walking(child)) descend(adapter, child, root_abs, queue);
      continue;
    }
    if (!pinned(root_abs) || !pinned(child_abs)) continue;
    auto state = reconcile.classify(child_abs, child);
    if (state) queue.push({std::move(child_abs), child, *state});
  }
}

// From the walk's root up: each pinned folder that no other walk works at or below is marked in sync again.
void climb(Adapter& adapter, const RelPath& root) {
  for (RelPath cur = root; !cur.is_root(); cur = cur.parent_or_root()) {
    PlatformPath abs = adapter.abs(cur);
    if (!pinned(abs) || adapter.walk_at_or_below(cur, root)) return;
    auto state = wire::placeholder_state(abs);
    if (state && !state->in_sync) {
      (void)wire::mark_in_sync(abs, cur);
      wire::pin::notify(abs);
    }
  }
}

}  // namespace

void walk(std::shared_ptr<Adapter> adapter, const RelPath& root) {
  if (!adapter->begin_walk(root)) return;
  struct EndWalk {
    Adapter& adapter;
    const RelPath& root;
    ~EndWalk() { adapter.end_walk(root); }
  } end_walk{*adapter, root};
  PlatformPath abs = adapter->abs(root);
  (void)wire::pin::pending(abs);
  wire::pin::notify(abs);
  Queue queue;
  with_workers(abs, queue, [&] { descend(*adapter, root, abs, queue); });
  climb(*adapter, root);
}

void fetch(std::vector<WorkItem> items) {
  if (items.empty()) return;
  Queue queue;
  for (auto& item : items) queue.push(std::move(item));
  with_workers(std::nullopt, queue, [] {});
}

void enforce(const PlatformPath& abs, const RelPath& path, FileState state) {
  if (state.kind() != FileState::Kind::InSync) return;
  if (!state.present() && state.pin == Pin::Pinned) {
    if (auto done = wire::pin::hydrate(abs); done) {
      log::info(kTarget, "hydrated {} (pinned)", path);
    } else {
      log::debug(kTarget, "hydrate {}: {}", path, done.error().text);
    }
  } else if (state.present() && state.pin == Pin::Unpinned) {
    if (auto done = wire::pin::dehydrate(abs); done) {
      log::info(kTarget, "dehydrated {}", path);
    } else {
      log::debug(kTarget, "dehydrate {}: {}", path, done.error().text);
    }
  }
}

Task<IoResult<void>> repin(runtime::Runtime& rt, PlatformPath abs, RelPath path) {
  auto attempts = [abs, path]() -> IoResult<void> {
    IoResult<void> last;
    for (int attempt = 0; attempt < kRepinAttempts; ++attempt) {
      last = wire::mark_in_sync(abs, path);
      if (last) last = wire::pin::set_pinned(abs);
      if (last) return last;
      std::this_thread::sleep_for(kRepinPause);
    }
    return last;
  };
  auto done = co_await runtime::spawn_blocking(rt, std::move(attempts));
  if (!done) co_return std::unexpected(IoError::other(done.error().text));
  co_return std::move(*done);
}

}  // namespace ombrix_windows::adapter::pin
