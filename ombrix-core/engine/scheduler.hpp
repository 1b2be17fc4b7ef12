#pragma once
// The scheduler's channel and task.
//
// Everything outside the scheduler task talks to it through one unbounded message channel: `Handle` is the
// sending end (kept by the engine), `Driver` the receiving end (consumed by the task). The task publishes the
// engine's `UploadStatus` on a watch channel that the `Handle` exposes. Senders never wait and ignore a
// closed channel: a message sent after the task ended is dropped without a report.
//
// The task (`Driver::spawn`) holds only a weak reference to the engine while it waits, and a strong one
// during each pass; every play and download task holds its own strong reference. It starts with its plays
// held: it plans what is journaled but plays nothing until released (`Handle::release`), since a play reads
// the local files and they are not there for it before the session serves them. Once released, it plays at
// most `kMaxPlays` plans and runs at most `kMaxStreams` downloads at once, settles every play, answers flushes
// once nothing is pending, reports a stalled engine in the log, and ends once the engine or every `Handle` is
// gone, or when told to (`Handle::end`). Ending, it cancels the plays, downloads and sweeps it started and
// waits for them; its status sender goes last, so a reader that sees the status channel close knows that none
// of them runs any more.
//
// `Handle` is safe from any thread and task; only `flush` suspends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "ombrix-core/engine/transfer_port.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/oneshot.hpp"
#include "ombrix-core/runtime/pending.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/runtime/task.hpp"
#include "ombrix-core/runtime/watch.hpp"

namespace ombrix_core::engine::scheduler {

inline constexpr std::size_t kMaxPlays = 4;
inline constexpr std::size_t kMaxStreams = 6;
// How long pending plans may go without one retiring before the engine is reported stalled, and the least
// time between two reports.
inline constexpr runtime::Duration kStallAfter = std::chrono::seconds(120);

struct Msg {
  // Step once more now.
  struct Kick {};
  // Make every pending plan due now; answer `reply` once a pass finds nothing journaled, pending or playing.
  struct Flush {
    runtime::OneShotSender<runtime::Unit> reply;
  };
  // Start one pinned-file sweep.
  struct Sweep {};
  // Queue a download.
  struct Stream {
    StreamRequest request;
  };
  // End the task now, as when the engine goes: what runs is cancelled, and the plans of cancelled plays stay
  // journaled for the next session.
  struct End {};
  // Start playing the plans (the task starts with its plays held).
  struct Release {};
  std::variant<Kick, Flush, Sweep, Stream, End, Release> value;
};

// Idle: nothing runs, nothing is pending, the last settled play did not fail. Busy: a play or download runs,
// or work is pending and the last settled play did not fail. Failing: nothing runs and the last settled play
// failed (its retry is scheduled).
enum class UploadStatus : std::uint8_t { Idle = 0, Busy = 1, Failing = 2 };

class Handle {
 public:
  Handle(runtime::Sender<Msg> messages, runtime::WatchReceiver<UploadStatus> status,
         std::shared_ptr<runtime::Clock> clock)
      : messages_(std::move(messages)), status_(std::move(status)), clock_(std::move(clock)) {}

  void kick() const;
  void sweep() const;
  void stream(StreamRequest request) const;
  // Makes every pending plan due and waits until the scheduler answers that nothing is pending, the answer
  // can no longer come (the task ended), or `limit` passed on the clock, whichever is first. Returns at once
  // when the channel is already closed. Never fails; the caller does not learn which end it was.
  Task<void> flush(runtime::Duration limit) const;
  // Lets the task play the plans from its next pass on; until then it plans but starts no play, and a flush
  // waits. Later calls do nothing more.
  void release() const;
  // Ends the task at its next pass while the engine lives on (the end of a session): the plays, downloads and
  // sweeps under way are cancelled, their plans left unsettled in the journal. The status channel closes once
  // they have ended. Later messages are dropped.
  void end() const;

  // The upload status, for readers (a copy of the receiving side).
  runtime::WatchReceiver<UploadStatus> status() const { return status_; }
  bool closed() const { return messages_.is_closed(); }

 private:
  runtime::Sender<Msg> messages_;
  runtime::WatchReceiver<UploadStatus> status_;
  std::shared_ptr<runtime::Clock> clock_;
};

class Driver {
 public:
  Driver(runtime::Receiver<Msg> messages, runtime::WatchSender<UploadStatus> status)
      : messages_(std::move(messages)), status_(std::move(status)) {}
  Driver(Driver&&) noexcept = default;

  // Starts the scheduler task (`run`) on `executor`, detached. `clock` times the wake-ups and the stall report.
  static void spawn(Driver driver, std::weak_ptr<Engine> engine, runtime::Executor executor,
                    std::shared_ptr<runtime::Clock> clock);

 private:
  friend Task<void> run(Driver, std::weak_ptr<Engine>, runtime::Executor, std::shared_ptr<runtime::Clock>);
  runtime::Receiver<Msg> messages_;
  runtime::WatchSender<UploadStatus> status_;
};

// Makes the message channel and the status watch (starting at Idle). `clock` bounds `Handle::flush`.
std::pair<Handle, Driver> prepare(std::shared_ptr<runtime::Clock> clock);

// The scheduler task itself (started by `Driver::spawn`).
Task<void> run(Driver driver, std::weak_ptr<Engine> engine, runtime::Executor executor,
               std::shared_ptr<runtime::Clock> clock);

}  // namespace ombrix_core::engine::scheduler
