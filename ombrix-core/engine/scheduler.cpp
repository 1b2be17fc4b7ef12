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
  std::optional<play::Outcome> outcome;
  try {
    outcome = co_await engine->replay(std::move(start.plan));
  } catch (...) {
    auto e = std::current_exception();
    if (runtime::detail::is_abort(e)) throw;  // the scheduler ended and cancelled the play
    runtime::detail::log_panic(runtime::detail::describe(e));
  }
  // The engine may go with this reference: an outcome that arrives when it is gone stays unsettled.
  engine.reset();
  events.send(Event{Event::PlayEnded{id, start.ticket, std::move(outcome)}});
}

Task<void> download(std::shared_ptr<Engine> engine, StreamRequest request, std::uint64_t id,
                    runtime::Sender<Event> events) {
  std::optional<std::string> failure;
  try {
    co_await engine->stream(std::move(request));
  } catch (...) {
    auto e = std::current_exception();
    if (runtime::detail::is_abort(e)) throw;
    failure = runtime::detail::describe(e);
  }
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

Task<void> Handle::flush(runtime::Duration limit) const {
  if (messages_.is_closed()) co_return;
  runtime::Instant deadline = clock_->now() + limit;
  auto [reply, answer] = runtime::oneshot<runtime::Unit>();
  if (!messages_.send(Msg{Msg::Flush{std::move(reply)}})) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [done_tx, done_rx] = runtime::channel<int>();
  auto answered = runtime::spawn(executor, await_answer(std::move(answer), done_tx));
  auto timed_out = runtime::spawn(executor, await_limit(clock_, deadline, done_tx));
  done_tx = runtime::Sender<int>();
  co_await done_rx.recv();
  answered.abort();
  timed_out.abort();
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

Task<void> run(Driver driver, std::weak_ptr<Engine> weak, runtime::Executor executor,
               std::shared_ptr<runtime::Clock> clock) {
  runtime::WatchSender<UploadStatus> status = std::move(driver.status_);
  auto [events_tx, events] = runtime::channel<Event>();
  auto forwarder = runtime::spawn(executor, forward(std::move(driver.messages_), events_tx));

  std::deque<StreamRequest> queue;
  std::map<std::uint64_t, runtime::JoinHandle<void>> plays;
  std::map<std::uint64_t, runtime::JoinHandle<void>> streams;
  std::vector<runtime::OneShotSender<runtime::Unit>> waiters;
  runtime::Instant last_progress = clock->now();
  runtime::Instant last_report = last_progress;
  bool last_failed = false;
  bool rush_next = false;
  std::uint64_t next_id = 0;
  std::optional<runtime::Instant> timer_at;
  runtime::JoinHandle<void> timer;

  for (;;) {
    std::shared_ptr<Engine> engine = weak.lock();
    if (!engine) break;

    while (streams.size() < kMaxStreams && !queue.empty()) {
      std::uint64_t id = next_id++;
      streams.emplace(id, runtime::spawn(executor, download(engine, std::move(queue.front()), id, events_tx)));
      queue.pop_front();
    }

    bool rush = std::exchange(rush_next, false);
    state::StepResult step = engine->step(kMaxPlays - plays.size(), rush);
    for (state::Start& start : step.start) {
      std::uint64_t id = next_id++;
      plays.emplace(id, runtime::spawn(executor, play(engine, std::move(start), id, events_tx)));
    }

    UploadStatus provisional;
    runtime::Instant now = clock->now();
    if (!step.idle || !plays.empty()) {
      if (engine->pending() != 0) {
        if (now - last_progress >= kStallAfter && now - last_report >= kStallAfter) {
          last_report = now;
          if (log::enabled(kTarget, log::Level::Error)) {
            log::error(kTarget, "sync stalled: {}", engine->stall_report());
          }
        }
      } else {
        last_progress = now;
      }
      provisional = UploadStatus::Busy;
    } else {
      for (auto& waiter : waiters) waiter.send({});
      waiters.clear();
      last_progress = now;
      provisional = UploadStatus::Idle;
    }
    UploadStatus current = !plays.empty() || !streams.empty() ? UploadStatus::Busy
                           : last_failed                       ? UploadStatus::Failing
                                                               : provisional;
    if (status.borrow() != current) status.send(current);

    if (step.wake.at != timer_at) {
      if (timer.valid()) timer.abort();
      timer = {};
      timer_at = step.wake.at;
      if (timer_at) timer = runtime::spawn(executor, wake_at(clock, *timer_at, events_tx));
    }

    engine.reset();
    std::optional<Event> event = co_await events.recv();
    if (!event) break;  // cannot happen: this task holds a sender

    bool closed = false;
    std::optional<std::pair<state::Ticket, play::Outcome>> ended;
    std::visit(
        [&](auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, Event::Message>) {
            std::visit(
                [&](auto& msg) {
                  using M = std::decay_t<decltype(msg)>;
                  if constexpr (std::is_same_v<M, Msg::Flush>) {
                    if (auto e = weak.lock()) e->rush();
                    rush_next = true;
                    waiters.push_back(std::move(msg.reply));
                  } else if constexpr (std::is_same_v<M, Msg::Sweep>) {
                    if (auto e = weak.lock()) runtime::spawn(executor, sweep(std::move(e)));
                  } else if constexpr (std::is_same_v<M, Msg::Stream>) {
                    queue.push_back(std::move(msg.request));
                  }
                },
                ev.msg.value);
          } else if constexpr (std::is_same_v<E, Event::Closed>) {
            closed = true;
          } else if constexpr (std::is_same_v<E, Event::PlayEnded>) {
            if (plays.erase(ev.id) == 0) return;
            play::Outcome outcome = ev.outcome ? std::move(*ev.outcome)
                                               : play::Outcome(play::Outcome::Failed{IoError::other("replay panicked")});
            ended.emplace(ev.ticket, std::move(outcome));
          } else if constexpr (std::is_same_v<E, Event::StreamEnded>) {
            streams.erase(ev.id);
            if (ev.failure && log::enabled(kTarget, log::Level::Error)) {
              log::error(kTarget, "download task failed: {}", *ev.failure);
            }
          } else if constexpr (std::is_same_v<E, Event::Wake>) {
            timer_at.reset();
            timer = {};
          }
        },
        event->value);
    if (closed) break;
    if (ended) {
      const auto& value = ended->second.value;
      if (!std::holds_alternative<play::Outcome::Deferred>(value) && !std::holds_alternative<play::Outcome::Failed>(value)) {
        last_progress = clock->now();
      }
      if (auto e = weak.lock()) last_failed = e->settle(ended->first, std::move(ended->second));
    }
  }

  // Ending: cancel what still runs, drop the queued requests (their progress senders with them) and the
  // waiting flushes (each returns), then the status sender (readers keep its last value).
  forwarder.abort();
  if (timer.valid()) timer.abort();
  for (auto& [id, task] : plays) task.abort();
  for (auto& [id, task] : streams) task.abort();
  plays.clear();
  streams.clear();
  queue.clear();
  waiters.clear();
}

}  // namespace ombrix_core::engine::scheduler
