#include "ombrix-core/engine/feed.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/channel.hpp"

namespace ombrix_core::engine::feed {

namespace {

constexpr std::string_view kTarget = "ombrix_core::engine";

// A path text from the server is taken only when it cannot name something outside the sync root or be cut
// short by a NUL.
bool acceptable(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  while (true) {
    std::size_t slash = text.find('/');
    if (text.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

// Whatever wakes the reading loop: a stream item from the reader task, or a batch deadline from the timer
// task. Both arrive on one channel, so an event can never be lost to a race between two waits.
struct Event {
  struct Item {
    std::optional<remote::Result<remote::WatchEvent>> item;  // none: the stream ended
  };
  struct Due {
    std::uint64_t generation;
  };
  std::variant<Item, Due> value;
};

// Reads the stream into the channel. Whatever way it ends (end of stream, error, cancellation, an internal
// error), an end item follows its last item, so the reading loop never waits on a reader that is gone.
Task<void> pump(remote::WatchStream stream, runtime::Sender<Event> events) {
  struct EndMarker {
    runtime::Sender<Event>& events;
    ~EndMarker() { events.send(Event{Event::Item{std::nullopt}}); }
  } end{events};
  for (;;) {
    auto item = co_await stream.next_event();
    if (!item) co_return;
    bool failed = !*item;
    events.send(Event{Event::Item{std::move(item)}});
    if (failed) co_return;
  }
}

Task<void> due_at(std::shared_ptr<runtime::Clock> clock, runtime::Instant at, runtime::Sender<Event> events,
                  std::uint64_t generation) {
  co_await clock->sleep_until(at);
  events.send(Event{Event::Due{generation}});
}

// Keeps a non-empty last event id only when it can go out again as a header value: an id that cannot would
// fail every later request and stop the feed for good.
void note_id(std::optional<std::string>& last_id, const std::string& id) {
  if (id.empty()) {
    last_id.reset();
  } else if (remote::resumable_id(id)) {
    last_id = id;
  } else {
    log::debug(kTarget, "watch event id ignored: not a header value");
  }
}

struct ReadEnd {
  RemoteChanges batch;  // still being collected when the stream ended
  std::optional<std::string> last_id;
};

// Reads one open stream until it ends or fails, handing batches to `sink` as they fall due.
Task<ReadEnd> read(remote::WatchStream stream, Sink sink, std::shared_ptr<runtime::Clock> clock,
                   std::optional<std::string> last_id, std::shared_ptr<Reports> reports) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [events_tx, events] = runtime::channel<Event>();
  runtime::ScopedTask reader{runtime::spawn(executor, pump(std::move(stream), events_tx))};
  runtime::ScopedTask timer;
  RemoteChanges batch;
  std::optional<runtime::Instant> deadline;
  std::uint64_t generation = 0;
  auto hand_over = [&] {
    sink(std::exchange(batch, RemoteChanges{}));
    deadline.reset();
    ++generation;
    timer.stop();
  };
  for (;;) {
    // `events_tx` is held here, so recv never reports a closed channel.
    std::optional<Event> event = co_await events.recv();
    if (!event) break;
    if (auto* due = std::get_if<Event::Due>(&event->value)) {
      if (deadline && due->generation == generation) hand_over();
      continue;
    }
    auto& item = std::get<Event::Item>(event->value).item;
    if (!item) break;
    if (!*item) {
      log::debug(kTarget, "watch disconnected: {}", item->error().display());
      break;
    }
    const remote::WatchEvent& got = **item;
    if (got.id) note_id(last_id, *got.id);
    if (got.message && got.message->kind == "fs") {
      batch.add(*got.message);
      if (reports) {
        RemoteChanges one;
        one.add(*got.message);
        reports->heard(one.paths);
      }
    }
    if (batch.empty()) continue;
    if (batch.paths.size() >= kBatchPaths) {
      hand_over();
    } else if (!deadline) {
      deadline = clock->now() + kBatchDelay;
      timer.handle = runtime::spawn(executor, due_at(clock, *deadline, events_tx, generation));
    }
  }
  co_return ReadEnd{std::move(batch), std::move(last_id)};
}

}  // namespace

void RemoteChanges::add(const remote::WatchMessage& message) {
  if (!acceptable(message.path)) return;
  auto record = [this](std::string_view text) {
    RelPath path(text);
    dirs.insert(path.parent_or_root());
    paths.insert(std::move(path));
  };
  const std::string& op = message.op;
  if (op == "rm" || op == "save" || op == "touch" || op == "mkdir") {
    record(message.path);
  } else if (op == "mv") {
    if (!message.target || message.target->empty() || !acceptable(*message.target)) return;
    record(message.path);
    record(*message.target);
  }
}

bool RemoteChanges::affects(const RelPath& dir) const {
  if (dirs.contains(dir) || paths.contains(RelPath::root())) return true;
  for (std::optional<RelPath> at = dir; at; at = at->parent()) {
    if (paths.contains(*at)) return true;
  }
  return false;
}

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (task_.valid()) task_.abort();
    task_ = std::exchange(other.task_, {});
  }
  return *this;
}

Watch::~Watch() {
  if (task_.valid()) task_.abort();
}

Task<void> Watch::stop() {
  auto task = std::exchange(task_, {});
  if (!task.valid()) co_return;
  task.abort();
  (void)co_await task.join();
}

void Reports::heard(const std::set<RelPath>& paths) {
  std::lock_guard lock(mutex_);
  for (const RelPath& p : paths) reported_.insert_or_assign(p, ++last_);
}

std::uint64_t Reports::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void Reports::shown(const RelPath& dir, std::uint64_t upto) {
  std::lock_guard lock(mutex_);
  std::erase_if(reported_, [&](const auto& report) {
    const auto& [path, number] = report;
    return number <= upto && path != dir && path.parent_or_root() == dir;
  });
}

void Reports::shown_entry(const RelPath& path, std::uint64_t upto) {
  std::lock_guard lock(mutex_);
  if (auto it = reported_.find(path); it != reported_.end() && it->second <= upto) reported_.erase(it);
}

bool Reports::pending(const RelPath& path) const {
  std::lock_guard lock(mutex_);
  for (std::optional<RelPath> at = path; at; at = at->parent()) {
    if (reported_.contains(*at)) return true;
  }
  return false;
}

Task<void> run(remote::Remote remote, Sink sink, std::shared_ptr<runtime::Clock> clock,
               std::shared_ptr<Reports> reports) {
  runtime::Duration backoff = kFirstBackoff;
  std::optional<std::string> last_id;
  for (;;) {
    runtime::Instant started = clock->now();
    auto opened = co_await remote->watch(last_id);
    if (!opened) {
      log::debug(kTarget, "watch unavailable: {}", opened.error().display());
    } else {
      ReadEnd end = co_await read(std::move(*opened), sink, clock, last_id, reports);
      last_id = std::move(end.last_id);
      // Changes are never held back across a reconnection.
      if (!end.batch.empty()) sink(std::move(end.batch));
    }
    if (clock->now() - started >= kStableConnection) backoff = kFirstBackoff;
    co_await clock->sleep_for(backoff);
    backoff = std::min<runtime::Duration>(backoff * 2, kMaxBackoff);
  }
}

Watch watch(runtime::Executor executor, remote::Remote remote, Sink sink, std::shared_ptr<runtime::Clock> clock,
            std::shared_ptr<Reports> reports) {
  return Watch(runtime::spawn(std::move(executor),
                              run(std::move(remote), std::move(sink), std::move(clock), std::move(reports))));
}

Watch watch(Engine& engine, Sink sink) {
  return watch(engine.runtime().executor(), engine.remote(), std::move(sink), engine.clock(), engine.reports());
}

}  // namespace ombrix_core::engine::feed
