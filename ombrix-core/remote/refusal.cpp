#include "ombrix-core/remote/refusal.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/sftp/sftp.hpp"
#include "ombrix-core/runtime/watch.hpp"

namespace ombrix_core::remote {

namespace {
constexpr std::string_view kTarget = "ombrix_core::remote::refusal";
}  // namespace

struct RefusalWatch::State {
  std::shared_ptr<runtime::Clock> clock;
  bool denials_look;  // whether a PermissionDenied may be a refused sign-in (not over SFTP)
  std::atomic<bool> refused{false};
  // What the log last said of the sign-in. Set whenever `refused` is (so that it is true wherever `refused`
  // is), and from the start after a refused sign-in.
  std::atomic<bool> logged_refused{false};

  std::mutex mutex;
  // When the server last had its say on the sign-in: a look answered, or an answer that marked it refused.
  std::optional<runtime::Instant> heard;
  // The look under way; its sender sends once the look's answer is in the mark.
  std::optional<runtime::WatchReceiver<bool>> looking;
  std::function<void()> accepted;  // see `on_accepted`

  // Logs only the turns, not every answer that confirms one: a refused token fails every request.
  void mark(bool now_refused) {
    // The common answer, a success while the log says the sign-in is accepted, takes no lock.
    if (!now_refused && !logged_refused.load(std::memory_order_relaxed)) return;
    std::function<void()> then;
    {
      std::lock_guard lock(mutex);
      if (now_refused) heard = clock->now();
      bool was_refused = refused.load(std::memory_order_relaxed);
      bool was_logged = logged_refused.exchange(now_refused, std::memory_order_relaxed);
      refused.store(now_refused, std::memory_order_relaxed);
      if (was_logged == now_refused) return;
      // Under the lock, so that the records of two turns in a row come in their order.
      if (now_refused) log::warn(kTarget, "the server refuses the sign-in");
      else log::info(kTarget, "the server accepts the sign-in again");
      if (was_refused && !now_refused) then = accepted;
    }
    if (then) then();
  }
  // Whether nothing was heard for `quiet` and no look is under way; under `mutex`.
  bool quiet_for(runtime::Duration quiet) const { return !looking && (!heard || clock->now() - *heard >= quiet); }
};

namespace {

using State = RefusalWatch::State;

// What a failure says of the sign-in, PermissionDenied aside: refused, let in, or nothing.
std::optional<bool> refused_by(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::NotAuthenticated: return true;
    case ErrorKind::NotFound:
    case ErrorKind::PreconditionFailed: return false;
    default: return std::nullopt;
  }
}

// A look at the root, which every signed-in user may read: its refusal is the sign-in's. Joins the look under
// way; otherwise looks unless the server had its say within `quiet`. Returns once the mark holds the answer.
Task<void> look(std::shared_ptr<const Backend> inner, std::shared_ptr<State> state, runtime::Duration quiet) {
  std::optional<runtime::WatchReceiver<bool>> under_way;
  std::optional<runtime::WatchSender<bool>> answered;
  {
    std::lock_guard lock(state->mutex);
    if (state->looking) {
      under_way = *state->looking;
    } else if (!state->quiet_for(quiet)) {
      co_return;
    } else {
      auto [tx, rx] = runtime::watch(false);
      answered.emplace(std::move(tx));
      state->looking.emplace(std::move(rx));
    }
  }
  if (under_way) {
    // False when that look was dropped before its answer: nothing more to wait for either way.
    (void)co_await under_way->changed();
    co_return;
  }
  // Also when this task is dropped before the answer: the next denial then looks for itself.
  struct Ends {
    State& state;
    ~Ends() {
      std::lock_guard lock(state.mutex);
      state.looking.reset();
    }
  };
  {
    Ends ends{*state};
    auto root = co_await inner->ls("/");
    if (root) state->mark(false);
    else if (root.error().is(ErrorKind::PermissionDenied)) state->mark(true);
    else if (auto refused = refused_by(root.error())) state->mark(*refused);
    std::lock_guard lock(state->mutex);
    state->heard = state->clock->now();
  }
  answered->send(true);
}

// The inner operation's answer, noted in the mark on its way back.
template <class T>
Task<Result<T>> noted(std::shared_ptr<const Backend> inner, std::shared_ptr<State> state, Task<Result<T>> operation) {
  Result<T> answer = co_await std::move(operation);
  if (answer) {
    state->mark(false);
  } else if (answer.error().is(ErrorKind::PermissionDenied)) {
    // A server answers a token it no longer takes as it answers a path it keeps from this user.
    if (state->denials_look && !state->refused.load(std::memory_order_relaxed)) {
      auto looking = look(std::move(inner), state, RefusalWatch::kLookFresh);
      co_await std::move(looking);
    }
  } else if (auto refused = refused_by(answer.error())) {
    state->mark(*refused);
  }
  co_return answer;
}

}  // namespace

RefusalWatch::RefusalWatch(std::shared_ptr<const Backend> inner, std::shared_ptr<runtime::Clock> clock,
                           bool refused_before)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->logged_refused = refused_before;
  // An SFTP server refuses a key at sign-in (NotAuthenticated); its PermissionDenied is a file's own.
  state_->denials_look = dynamic_cast<const sftp::Sftp*>(inner_.get()) == nullptr;
}

bool RefusalWatch::refused() const { return state_->refused.load(std::memory_order_relaxed); }

bool RefusalWatch::logged_refused() const { return state_->logged_refused.load(std::memory_order_relaxed); }

void RefusalWatch::on_accepted(std::function<void()> accepted) {
  std::lock_guard lock(state_->mutex);
  state_->accepted = std::move(accepted);
}

std::optional<Task<void>> RefusalWatch::look_again() const {
  if (!refused()) return std::nullopt;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->quiet_for(kLookAgain)) return std::nullopt;
  }
  return look(inner_, state_, kLookAgain);
}

Task<Result<std::string>> RefusalWatch::probe() const { return inner_->probe(); }
Task<Result<void>> RefusalWatch::logout() const { return inner_->logout(); }
Task<Result<std::vector<FileInfo>>> RefusalWatch::ls(std::string dir) const {
  return noted(inner_, state_, inner_->ls(std::move(dir)));
}
Task<Result<std::vector<std::pair<std::string, FileInfo>>>> RefusalWatch::search(std::string dir,
                                                                                 std::string query) const {
  return noted(inner_, state_, inner_->search(std::move(dir), std::move(query)));
}
Task<Result<FileInfo>> RefusalWatch::stat(std::string path) const { return noted(inner_, state_, inner_->stat(std::move(path))); }
Task<Result<std::pair<FileInfo, ByteStream>>> RefusalWatch::cat(std::string path) const {
  return noted(inner_, state_, inner_->cat(std::move(path)));
}
Task<Result<Bytes>> RefusalWatch::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  return noted(inner_, state_, inner_->cat_range(std::move(path), first, last));
}
Task<Result<std::optional<SystemTime>>> RefusalWatch::save(std::string path, ByteStream body,
                                                           std::optional<SystemTime> expected) const {
  return noted(inner_, state_, inner_->save(std::move(path), std::move(body), expected));
}
Task<Result<void>> RefusalWatch::mkdir(std::string dir) const { return noted(inner_, state_, inner_->mkdir(std::move(dir))); }
Task<Result<void>> RefusalWatch::rm(std::string path) const { return noted(inner_, state_, inner_->rm(std::move(path))); }
Task<Result<void>> RefusalWatch::mv(std::string from, std::string to) const {
  return noted(inner_, state_, inner_->mv(std::move(from), std::move(to)));
}
Task<bool> RefusalWatch::delta_supported() const { return inner_->delta_supported(); }
Task<Result<DeltaAnswer>> RefusalWatch::cat_delta(std::string path, std::uint64_t size) const {
  return noted(inner_, state_, inner_->cat_delta(std::move(path), size));
}
Task<Result<std::optional<SystemTime>>> RefusalWatch::save_delta(std::string path, ByteStream body,
                                                                 SystemTime expected,
                                                                 std::optional<std::string> copy_source) const {
  return noted(inner_, state_, inner_->save_delta(std::move(path), std::move(body), expected, std::move(copy_source)));
}
Task<Result<WatchStream>> RefusalWatch::watch(std::optional<std::string> last_event_id) const {
  return noted(inner_, state_, inner_->watch(std::move(last_event_id)));
}

}  // namespace ombrix_core::remote
