#include "ombrix-core/engine/scheduler.hpp"

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/log/log.hpp"

namespace ombrix_core::engine::scheduler {

namespace {

constexpr std::string_view kTarget = "ombrix_core::engine::scheduler";

// Whatever wakes the task. Messages, task ends and the wake-up timer all arrive on one channel, so no
// received message can be lost to a race between several waits.
struct Event {
  struct Message {
    Msg msg;
  };
  struct Closed {};  // every Handle is gone
  struct PlayEnded {
    std::uint64_t id;
    state::Ticket ticket;
    std::optional<play::Outcome> outcome;  // none: the play stopped with an internal error
  };
  struct StreamEnded {
    std::uint64_t id;
    std::optional<std::string> failure;  // the internal error's text
  };
  struct Wake {};
  std::variant<Message, Closed, PlayEnded, StreamEnded, Wake> value;
};

Task<void> forward(runtime::Receiver<Msg> messages, runtime::Sender<Event> events) {
  for (;;) {
    auto msg = co_await messages.recv();
    if (!msg) {
      events.send(Event{Event::Closed{}});
      co_return;
    }
    events.send(Event{Event::Message{std::move(*msg)}});
  }
}

Task<void> play(std::shared_ptr<Engine> engine, state::Start start, std::uint64_t id, runtime::Sender<Event> events) {
  // An abort goes through the guard: the scheduler ended and cancelled the play.
  auto replayed = co_await runtime::catch_panic(engine->replay(std::move(start.plan)));
  std::optional<play::Outcome> outcome;
  if (replayed) {
    outcome = std::move(*replayed);
  } else {
    runtime::report_panic(replayed.error());
  }
  // The engine may go with this reference: an outcome that arrives when it is gone stays unsettled.
  engine.reset();
  events.send(Event{Event::PlayEnded{id, start.ticket, std::move(outcome)}});
}

Task<void> download(std::shared_ptr<Engine> engine, StreamRequest request, std::uint64_t id,
                    runtime::Sender<Event> events) {
  auto streamed = co_await runtime::catch_panic(engine->stream(std::move(request)));
  std::optional<std::string> failure;
  if (!streamed) failure = std::move(streamed.error());
  engine.reset();
  events.send(Event{Event::StreamEnded{id, std::move(failure)}});
}

Task<void> sweep(std::shared_ptr<Engine> engine) { co_await engine->sweep_pins(); }

Task<void> wake_at(std::shared_ptr<runtime::Clock> clock, runtime::Instant at, runtime::Sender<Event> events) {
  co_await clock->sleep_until(at);
  events.send(Event{Event::Wake{}});
}

Task<void> await_answer(runtime::OneShotReceiver<runtime::Unit> answer, runtime::Sender<int> done) {
  co_await answer.wait();
  done.send(0);
}

Task<void> await_limit(std::shared_ptr<runtime::Clock> clock, runtime::Instant deadline, runtime::Sender<int> done) {
  co_await clock->sleep_until(deadline);
  done.send(1);
}

}  // namespace

void Handle::kick() const { messages_.send(Msg{Msg::Kick{}}); }

void Handle::sweep() const { messages_.send(Msg{Msg::Sweep{}}); }

void Handle::stream(StreamRequest request) const { messages_.send(Msg{Msg::Stream{std::move(request)}}); }

void Handle::end() const { messages_.send(Msg{Msg::End{}}); }

void Handle::release() const { messages_.send(Msg{Msg::Release{}}); }

Task<void> Handle::flush(runtime::Duration limit) const {
  if (messages_.is_closed()) co_return;
  runtime::Instant deadline = clock_->now() + limit;
  auto [reply, answer] = runtime::oneshot<runtime::Unit>();
  if (!messages_.send(Msg{Msg::Flush{std::move(reply)}})) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [done_tx, done_rx] = runtime::channel<int>();
  // Both end with this wait, also when the flush itself is cancelled.
  runtime::ScopedTask answered{runtime::spawn(executor, await_answer(std::move(answer), done_tx))};
  runtime::ScopedTask timed_out{runtime::spawn(executor, await_limit(clock_, deadline, done_tx))};
  done_tx = runtime::Sender<int>();
  co_await done_rx.recv();
}

std::pair<Handle, Driver> prepare(std::shared_ptr<runtime::Clock> clock) {
  auto [msg_tx, msg_rx] = runtime::channel<Msg>();
  auto [status_tx, status_rx] = runtime::watch<UploadStatus>(UploadStatus::Idle);
  return {Handle(std::move(msg_tx), std::move(status_rx), std::move(clock)),
          Driver(std::move(msg_rx), std::move(status_tx))};
}

void Driver::spawn(Driver driver, std::weak_ptr<Engine> engine, runtime::Executor executor,
                   std::shared_ptr<runtime::Clock> clock) {
  runtime::spawn(executor, run(std::move(driver), std::move(engine), executor, std::move(clock)));
}

namespace {

// The scheduler task's state and its decisions, one method each. A pass holds the engine and makes, in this
// order: start the queued downloads, step the state and start its plays (none while they are held), check
// progress (report a stall, answer the flushes), publish the status, re-arm the wake-up timer. Then it lets
// the engine go, waits for one event and handles it. Everything runs on the scheduler task; only `run` and
// `end` suspend.
class Loop {
 public:
  Loop(runtime::Receiver<Msg> messages, runtime::WatchSender<UploadStatus> status, std::weak_ptr<Engine> engine,
       runtime::Executor executor, std::shared_ptr<runtime::Clock> clock)
      : messages_(std::move(messages)),
        status_(std::move(status)),
        weak_(std::move(engine)),
        executor_(std::move(executor)),
        clock_(std::move(clock)),
        last_progress_(clock_->now()),
        last_report_(last_progress_) {}

  Task<void> run() {
    auto [events_tx, events] = runtime::channel<Event>();
    events_ = std::move(events_tx);
    forwarder_ = runtime::spawn(executor_, forward(std::move(messages_), events_));
    for (;;) {
      {
        std::shared_ptr<Engine> engine = weak_.lock();
        if (!engine) break;
        pass(engine);
      }  // no strong reference while the task waits
      std::optional<Event> event = co_await events.recv();
      if (!event || !handle(std::move(*event))) break;  // none cannot happen: this task holds a sender
    }
    co_await end();
  }

 private:
  void pass(const std::shared_ptr<Engine>& engine) {
    start_downloads(engine);
    state::StepResult step = start_plays(engine);
    UploadStatus provisional = check_progress(*engine, step);
    publish_status(provisional);
    rearm_timer(step.wake);
  }

  // Oldest request first, while fewer than `kMaxStreams` run.
  void start_downloads(const std::shared_ptr<Engine>& engine) {
    while (streams_.size() < kMaxStreams && !queue_.empty()) {
      std::uint64_t id = next_id_++;
      streams_.emplace(id, runtime::spawn(executor_, download(engine, std::move(queue_.front()), id, events_)));
      queue_.pop_front();
    }
  }

  // One step with the budget the running plays leave, and a play task for each plan it hands out. While the
  // plays are held the budget is nought: the journal is planned all the same, and a due plan waits.
  state::StepResult start_plays(const std::shared_ptr<Engine>& engine) {
    bool rush = std::exchange(rush_next_, false);
    state::StepResult step = engine->step(held_ ? 0 : kMaxPlays - plays_.size(), rush);
    for (state::Start& start : step.start) {
      std::uint64_t id = next_id_++;
      plays_.emplace(id, runtime::spawn(executor_, play(engine, std::move(start), id, events_)));
    }
    return step;
  }

  // While work is pending, reports a stall once nothing retired for `kStallAfter`; once the engine is idle,
  // answers every waiting flush. The provisional status: Busy while work is pending, else Idle.
  UploadStatus check_progress(Engine& engine, const state::StepResult& step) {
    runtime::Instant now = clock_->now();
    if (step.idle && plays_.empty()) {
      for (auto& waiter : waiters_) waiter.send({});
      waiters_.clear();
      last_progress_ = now;
      return UploadStatus::Idle;
    }
    // Plans held back are not stalled: their time starts with the release.
    if (held_ || engine.pending() == 0) {
      last_progress_ = now;
    } else if (now - last_progress_ >= kStallAfter && now - last_report_ >= kStallAfter) {
      last_report_ = now;
      if (log::enabled(kTarget, log::Level::Error)) log::error(kTarget, "sync stalled: {}", engine.stall_report());
    }
    return UploadStatus::Busy;
  }

  // Running tasks make the status Busy; otherwise a failed last play makes it Failing. Sent on change only.
  void publish_status(UploadStatus provisional) {
    UploadStatus current = !plays_.empty() || !streams_.empty() ? UploadStatus::Busy
                           : last_failed_                        ? UploadStatus::Failing
                                                                 : provisional;
    if (status_.borrow() != current) status_.send(current);
  }

  // One timer, at the step's wake-up instant; replaced only when that instant changes.
  void rearm_timer(const state::Wake& wake) {
    if (wake.at == timer_at_) return;
    if (timer_.valid()) timer_.abort();
    timer_ = {};
    timer_at_ = wake.at;
    if (timer_at_) timer_ = runtime::spawn(executor_, wake_at(clock_, *timer_at_, events_));
  }

  // False when the task must end.
  bool handle(Event event) {
    return std::visit(
        [&](auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, Event::Message>) {
            if (std::holds_alternative<Msg::End>(ev.msg.value)) return false;
            on_message(std::move(ev.msg));
          } else if constexpr (std::is_same_v<E, Event::Closed>) {
            return false;
          } else if constexpr (std::is_same_v<E, Event::PlayEnded>) {
            on_play_ended(std::move(ev));
          } else if constexpr (std::is_same_v<E, Event::StreamEnded>) {
            on_stream_ended(std::move(ev));
          } else if constexpr (std::is_same_v<E, Event::Wake>) {
            on_wake();
          }
          return true;
        },
        event.value);
  }

  void on_message(Msg msg) {
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Msg::Flush>) {
            on_flush(std::move(m));
          } else if constexpr (std::is_same_v<M, Msg::Sweep>) {
            on_sweep();
          } else if constexpr (std::is_same_v<M, Msg::Stream>) {
            queue_.push_back(std::move(m.request));
          } else if constexpr (std::is_same_v<M, Msg::Release>) {
            held_ = false;
          }
          // Msg::Kick: the next pass is all it asks for. Msg::End never comes here.
        },
        msg.value);
  }

  // Every pending plan due now, the next step a rush step, and the reply kept until the engine is idle.
  void on_flush(Msg::Flush flush) {
    if (auto engine = weak_.lock()) engine->rush();
    rush_next_ = true;
    waiters_.push_back(std::move(flush.reply));
  }

  // Sweeps are neither limited nor counted; the task only waits for them when it ends.
  void on_sweep() {
    auto engine = weak_.lock();
    if (!engine) return;
    std::erase_if(sweeps_, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
    sweeps_.push_back(runtime::spawn(executor_, sweep(std::move(engine))));
  }

  // Settles the play's outcome ("replay panicked" for a play that stopped with an internal error) while the
  // engine lives; an outcome that finds it gone is dropped, its plan left in the ledger.
  void on_play_ended(Event::PlayEnded ended) {
    if (plays_.erase(ended.id) == 0) return;
    play::Outcome outcome = ended.outcome ? std::move(*ended.outcome)
                                          : play::Outcome(play::Outcome::Failed{IoError::other("replay panicked")});
    const auto& value = outcome.value;
    bool retired = !std::holds_alternative<play::Outcome::Deferred>(value) &&
                   !std::holds_alternative<play::Outcome::Failed>(value);
    if (retired) last_progress_ = clock_->now();
    if (auto engine = weak_.lock()) last_failed_ = engine->settle(ended.ticket, std::move(outcome));
  }

  void on_stream_ended(Event::StreamEnded ended) {
    streams_.erase(ended.id);
    if (ended.failure && log::enabled(kTarget, log::Level::Error)) {
      log::error(kTarget, "download task failed: {}", *ended.failure);
    }
  }

  void on_wake() {
    timer_at_.reset();
    timer_ = {};
  }

  // Cancels what still runs and waits until it has ended, drops the queued requests (their progress senders
  // with them) and the waiting flushes (each returns). The status sender goes last, with the loop: a reader
  // that sees it go knows that no task of the engine's runs any more.
  Task<void> end() {
    forwarder_.abort();
    if (timer_.valid()) timer_.abort();
    for (auto& [id, task] : plays_) task.abort();
    for (auto& [id, task] : streams_) task.abort();
    for (auto& task : sweeps_) task.abort();
    queue_.clear();
    waiters_.clear();
    co_await forwarder_.join();
    if (timer_.valid()) co_await timer_.join();
    for (auto& [id, task] : plays_) co_await task.join();
    for (auto& [id, task] : streams_) co_await task.join();
    for (auto& task : sweeps_) co_await task.join();
    plays_.clear();
    streams_.clear();
    sweeps_.clear();
  }

  runtime::Receiver<Msg> messages_;  // handed to the forwarder
  runtime::WatchSender<UploadStatus> status_;
  std::weak_ptr<Engine> weak_;
  runtime::Executor executor_;
  std::shared_ptr<runtime::Clock> clock_;
  runtime::Sender<Event> events_;  // for the tasks this one starts
  runtime::JoinHandle<void> forwarder_;

  std::deque<StreamRequest> queue_;
  std::map<std::uint64_t, runtime::JoinHandle<void>> plays_;
  std::map<std::uint64_t, runtime::JoinHandle<void>> streams_;
  std::vector<runtime::JoinHandle<void>> sweeps_;
  std::vector<runtime::OneShotSender<runtime::Unit>> waiters_;
  runtime::Instant last_progress_;
  runtime::Instant last_report_;
  bool last_failed_ = false;
  bool rush_next_ = false;
  bool held_ = true;  // until `Msg::Release`
  std::uint64_t next_id_ = 0;
  std::optional<runtime::Instant> timer_at_;
  runtime::JoinHandle<void> timer_;
};

}  // namespace

Task<void> run(Driver driver, std::weak_ptr<Engine> engine, runtime::Executor executor,
               std::shared_ptr<runtime::Clock> clock) {
  Loop loop(std::move(driver.messages_), std::move(driver.status_), std::move(engine), std::move(executor),
            std::move(clock));
  co_await loop.run();
}

}  // namespace ombrix_core::engine::scheduler
