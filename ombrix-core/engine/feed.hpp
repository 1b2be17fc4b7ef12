#pragma once
// The remote change feed: a task that keeps the server's event stream open, turns each file-system event into
// the paths and directories it touches, and hands them in batches (`RemoteChanges`) to a sink.
//
//   feed::Watch guard = feed::watch(engine, [tx](feed::RemoteChanges c) { tx.send(std::move(c)); });
//   ...                                   // batches arrive on the runtime until the guard is dropped
//
// Batching: a batch leaves 200 ms after its first change, at once when it reaches 256 paths, and at once when
// the connection ends, so no change waits for a reconnection. The task reconnects after every failure or end
// of the stream, 1 s after the first and doubling up to 60 s; a connection that lasted 30 s or more resets
// the wait to 1 s. Each connection resumes from the id of the last event that carried one ("Last-Event-ID");
// an empty id forgets it, and an id that could not be sent back as a header value (a control character) is
// ignored, so one bad event cannot make every later connection fail. All waits go through the given clock.
//
// Log target: ombrix_core::engine, debug only: "watch unavailable: {}" (the request failed), "watch
// disconnected: {}" (reading failed), and a note for each ignored id.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ombrix-core/path.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {
class Engine;
}

namespace ombrix_core::engine::feed {

inline constexpr std::chrono::milliseconds kBatchDelay{200};
inline constexpr std::size_t kBatchPaths = 256;
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kStableConnection{30};

// One batch of server changes. `paths` holds every changed path (both ends of a move), `dirs` the parent
// directory of each (the root for a top-level path). Plain value; filled by one task, then moved whole.
struct RemoteChanges {
  std::set<RelPath> dirs;
  std::set<RelPath> paths;

  // Records one watch message of kind "fs". Ignored: a path with NUL or a ".." component; an op other than
  // "rm", "save", "touch", "mkdir", "mv"; a "mv" whose target is missing, empty or unacceptable (its source
  // is then not recorded either).
  void add(const remote::WatchMessage& message);
  // Whether the batch touches the directory `dir`: `dir` is the parent of a changed path, or `dir` is a
  // changed path or lies below one (the root counts as above every directory). A change two levels below
  // `dir` does not touch `dir`.
  bool affects(const RelPath& dir) const;
  bool empty() const { return paths.empty(); }

  friend bool operator==(const RemoteChanges&, const RemoteChanges&) = default;
};

// Takes each batch by value; called on the feed's task, one batch at a time. Must not block.
using Sink = std::function<void(RemoteChanges)>;

// The paths the feed reported changed that no listing of their folder has shown since. A batch reaches the
// refresh that lists the folder a while after its first change; meanwhile the ledger's record of what the
// server holds at such a path may be out of date by less than a second, which only a listing tells (an
// upload's guard compares whole seconds). A report is heard as soon as its event is read, numbered, and goes
// once a listing of its folder asked for after it has been noted (`View::note`). Safe from any thread.
class Reports {
 public:
  // The changed paths of one event, heard now.
  void heard(const std::set<RelPath>& paths);
  // The number of the last report heard: taken before a listing is asked for, and handed to `shown` once the
  // listing has been noted.
  std::uint64_t last() const;
  // A listing of `dir` asked for once report `upto` was heard has been noted: the reports of its entries up
  // to that one go.
  void shown(const RelPath& dir, std::uint64_t upto);
  // The same for the one entry `path` of such a listing.
  void shown_entry(const RelPath& path, std::uint64_t upto);
  // Whether `path`, or a folder above it, has a report that no listing has shown.
  bool pending(const RelPath& path) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::map<RelPath, std::uint64_t> reported_;  // path -> the number of its last report
};

// Owns the feed task; dropping it aborts the task at its next suspension point (a batch being collected is
// discarded, the open stream closed). The abort is asynchronous: a hand-over already under way may still
// reach the sink. Drop it before the runtime the task runs on. Move-only.
class Watch {
 public:
  Watch() = default;
  explicit Watch(runtime::JoinHandle<void> task) : task_(std::move(task)) {}
  Watch(Watch&& other) noexcept = default;
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Stops the task and waits until it has ended, its connection closed. Dropping the guard only asks; a
  // runtime shut down right after may never get to run the stop, leaving the task's request open.
  Task<void> stop();

 private:
  runtime::JoinHandle<void> task_;
};

// The feed task itself: runs until cancelled, never returns otherwise. Awaited on a runtime coroutine. Each
// event's changes are heard by `reports`, when given, as the event is read.
Task<void> run(remote::Remote remote, Sink sink, std::shared_ptr<runtime::Clock> clock,
               std::shared_ptr<Reports> reports = nullptr);

// Starts `run` on `executor`. Never fails, never blocks.
Watch watch(runtime::Executor executor, remote::Remote remote, Sink sink, std::shared_ptr<runtime::Clock> clock,
            std::shared_ptr<Reports> reports = nullptr);
// Starts the feed of the engine's remote on the engine's runtime and clock, heard by the engine's reports.
// The task shares the remote and the reports, not the engine.
Watch watch(Engine& engine, Sink sink);

}  // namespace ombrix_core::engine::feed
