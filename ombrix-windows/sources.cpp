/*
 * Wake keeps one watch channel of bool: the waiter holds its receiver and shares the sender, so
 * the inboxes' forwarding tasks and a deadline timer all raise the same signal.
 */
#include "ombrix-windows/sources.hpp"

#include <boost/asio/this_coro.hpp>

namespace ombrix_windows::sources {

namespace {

Task<void> raise_at(std::shared_ptr<runtime::WatchSender<bool>> sender, std::shared_ptr<runtime::Clock> clock,
                    Instant deadline) {
  co_await clock->sleep_until(deadline);
  sender->send(true);
}

}  // namespace

Wake::Wake() {
  auto [sender, receiver] = runtime::watch<bool>(false);
  sender_ = std::make_shared<runtime::WatchSender<bool>>(std::move(sender));
  receiver_ = std::move(receiver);
}

void Wake::raise() const { sender_->send(true); }

// Marking the current value as seen makes the next changed() wait for a send made after this look.
void Wake::look() { receiver_.borrow_and_mark(); }

Task<void> Wake::wait(std::shared_ptr<runtime::Clock> clock, std::optional<Instant> deadline) {
  runtime::JoinHandle<void> timer;
  if (deadline) {
    // The timer raises the same signal as the inboxes: one wait, nothing raced.
    auto executor = co_await boost::asio::this_coro::executor;
    timer = runtime::spawn(executor, raise_at(sender_, clock, *deadline));
  }
  co_await receiver_.changed();
  // Aborting the timer keeps an old deadline from raising the signal during a later wait.
  if (timer.valid()) timer.abort();
}

}  // namespace ombrix_windows::sources
