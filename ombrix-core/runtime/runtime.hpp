#pragma once
// The async runtime: one io_context run by several worker threads, plus a blocking pool for file and
// library calls that block.
//
// - `spawn(executor, task)` starts a coroutine on a strand of its own and returns a `JoinHandle`. A task that
//   ends with an exception is reported (`report_panic`, panic.hpp) instead of being dropped;
//   dropping the handle detaches the task, `abort()` cancels it at its next suspension point.
// - `spawn_blocking(f)` runs `f` on the blocking pool and awaits its result. The pool grows on demand (up to
//   `max_blocking` threads) and idle threads leave after 10 s, so blocking jobs that wait for one another
//   never deadlock it.
// - `block_on(runtime, task)` is the one entry from plain threads (platform callbacks, pin workers, the
//   blocking pool itself). Called on a worker thread it throws `Panic`: that would deadlock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/runtime/panic.hpp"
#include "ombrix-core/runtime/pending.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::runtime {

namespace asio = boost::asio;
using ombrix_core::Task;
using Executor = asio::any_io_executor;

// Why a task or a blocking job produced no result.
struct JoinError {
  enum class Kind { Panicked, Cancelled };
  Kind kind = Kind::Panicked;
  std::string text;
};

class BlockingPool;

// The text of the Panic that a runtime which cannot be built throws: nothing in the program runs without one.
inline constexpr std::string_view kBuildFailed = "Failed building the Runtime";

class Runtime {
 public:
  // Starts one worker thread running `work`: std::thread's own constructor, unless a test puts in one that
  // fails.
  using StartThread = std::function<std::thread(std::function<void()> work)>;

  // `workers` 0 means one per core (at least 2). When a worker cannot be started the workers already running
  // are stopped and joined, and the constructor throws Panic(kBuildFailed).
  explicit Runtime(unsigned workers = 0, unsigned max_blocking = 512, StartThread start = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  BlockingPool& blocking() { return *pool_; }

  // Stops the workers and the pool and joins them; pending tasks are destroyed. Idempotent.
  void shutdown();

  // The runtime whose worker or blocking thread calls this, or nullptr.
  static Runtime* current();
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> pool_;
  std::mutex shutdown_mutex_;
  bool stopped_ = false;
};

class BlockingPool {
 public:
  BlockingPool(Runtime* owner, unsigned max_threads, std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~BlockingPool();
  // Queues a job; false once the pool is shut down.
  bool submit(std::move_only_function<void()> job);
  void shutdown();
  std::size_t threads() const;
  // How many jobs were queued since the pool was made: the trips to the pool that the runtime's tasks made.
  std::uint64_t queued() const;

 private:
  void run();
  Runtime* owner_;
  unsigned max_threads_;
  std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_threads_ = 0;
  std::size_t live_threads_ = 0;
  std::uint64_t queued_ = 0;
  bool stopping_ = false;
};

// Runs `f` on the runtime's blocking pool. The result is f's value, or a JoinError when f threw (logged as a
// panic) or the pool is shut down. Must be awaited on a coroutine of this runtime. A cancelled awaiting task
// throws operation_aborted like any cancelled operation; the job still runs to its end, its result dropped.
// As everywhere with g++ 12: name the lambda first, never write it inside the co_await expression, where a
// temporary with captures may be destroyed twice.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
Task<std::expected<std::conditional_t<std::is_void_v<R>, Unit, R>, JoinError>> spawn_blocking(Runtime& rt, F&& f) {
  using V = std::conditional_t<std::is_void_v<R>, Unit, R>;
  using Result = std::expected<V, JoinError>;
  auto reg = [&rt, f = std::decay_t<F>(std::forward<F>(f))](auto pending) mutable {
    bool queued = rt.blocking().submit([pending, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          pending->complete(Result(V{}));
        } else {
          pending->complete(Result(f()));
        }
      } catch (...) {
        std::string text = panic_text(std::current_exception());
        report_panic(text);
        pending->complete(Result(std::unexpected(JoinError{JoinError::Kind::Panicked, text})));
      }
    });
    if (!queued) pending->complete(Result(std::unexpected(JoinError{JoinError::Kind::Cancelled, "runtime shut down"})));
  };
  return Pending<Result>::wait(std::move(reg));
}

// The error of a blocking job that could not run (the pool shut down) or ended with an exception.
inline constexpr std::string_view kBackgroundFailed = "background task failed";

// Runs `job`, which returns an IoResult, on the runtime's blocking pool and gives its result; a job that
// could not run or threw (logged as a panic) is the error `kBackgroundFailed` (Other). A job runs to its end
// even when the awaiting task is cancelled, so it owns (or shares) everything it touches: never a pointer
// into the task's frame, never a bare descriptor that the frame may close.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
Task<R> run_blocking(Runtime& rt, F job) {
  auto result = co_await spawn_blocking(rt, std::move(job));
  if (!result) co_return std::unexpected(IoError::other(std::string(kBackgroundFailed)));
  co_return std::move(*result);
}

// A running task. Awaiting `join()` gives its value or a JoinError. Dropping the handle detaches the task.
// Copies share the task. Like every object that holds one of its executors, a handle must be dropped before
// its `Runtime` is destroyed.
template <class T>
class JoinHandle {
  using V = std::conditional_t<std::is_void_v<T>, Unit, T>;

 public:
  using Result = std::expected<V, JoinError>;

  struct State {
    std::mutex mutex;
    std::optional<Result> result;
    std::vector<std::shared_ptr<Pending<Unit>>> joiners;
    asio::cancellation_signal signal;
    asio::strand<Executor> strand;
    bool abort_requested = false;
    explicit State(asio::strand<Executor> s) : strand(std::move(s)) {}

    void set(Result r) {
      std::vector<std::shared_ptr<Pending<Unit>>> waiting;
      {
        std::lock_guard lock(mutex);
        result = std::move(r);
        waiting.swap(joiners);
      }
      for (auto& j : waiting) j->complete({});
    }
  };

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }
  // Requests cancellation: the task's current or next suspension throws operation_aborted.
  void abort() {
    auto s = state_;
    {
      std::lock_guard lock(s->mutex);
      s->abort_requested = true;
    }
    asio::dispatch(s->strand, [s] { s->signal.emit(asio::cancellation_type::all); });
  }
  // Waits for the end of the task. Awaiting the same handle twice is allowed; the value is moved out on the
  // first join that finds it.
  Task<Result> join() {
    auto s = state_;
    auto reg = [s](auto pending) {
      bool ready;
      {
        std::lock_guard lock(s->mutex);
        ready = s->result.has_value();
        if (!ready) s->joiners.push_back(pending);
      }
      if (ready) pending->complete({});
    };
    co_await Pending<Unit>::wait(std::move(reg));
    std::lock_guard lock(s->mutex);  // `set` stores the result before it wakes joiners
    co_return std::move(*s->result);
  }

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on a strand of `ex`. Exceptions are logged as "panic: {}" and reported through the handle.
template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  using Handle = JoinHandle<T>;
  using V = std::conditional_t<std::is_void_v<T>, Unit, T>;
  auto state = std::make_shared<typename Handle::State>(asio::make_strand(ex));
  auto wrapper = [](Task<T> t, std::shared_ptr<typename Handle::State> st) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        st->set(typename Handle::Result(V{}));
      } else {
        st->set(typename Handle::Result(co_await std::move(t)));
      }
    } catch (...) {
      auto e = std::current_exception();
      bool aborted;
      {
        std::lock_guard lock(st->mutex);
        aborted = st->abort_requested;
      }
      if (aborted && is_abort(e)) {
        st->set(std::unexpected(JoinError{JoinError::Kind::Cancelled, "cancelled"}));
      } else {
        std::string text = panic_text(e);
        report_panic(text);
        st->set(std::unexpected(JoinError{JoinError::Kind::Panicked, text}));
      }
    }
  };
  // The completion handler keeps the state, and with it the cancellation signal that co_spawn's handler sits
  // in, alive until co_spawn is done with it: a handle dropped on another thread the moment the task has set
  // its result must not free the signal under the finishing task.
  asio::co_spawn(state->strand, wrapper(std::move(task), state),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  return Handle(state);
}

template <class T>
JoinHandle<T> spawn(Runtime& rt, Task<T> task) {
  return spawn(rt.executor(), std::move(task));
}

// A task aborted when its holder goes, also when the task that holds it is aborted and unwinds: nothing it was
// started for keeps running behind it.
struct ScopedTask {
  JoinHandle<void> handle;
  void stop() {
    if (handle.valid()) handle.abort();
    handle = {};
  }
  ~ScopedTask() { stop(); }
};

// Runs `task` on the runtime and blocks the calling plain thread until it ends; rethrows its exception.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  if (rt.on_worker_thread()) throw Panic("block_on called on a runtime worker thread");
  using V = std::conditional_t<std::is_void_v<T>, Unit, T>;
  // Shared with the completion handler: if the runtime drops the task unfinished, the promise breaks and
  // `get` throws instead of waiting forever.
  auto promise = std::make_shared<std::promise<V>>();
  auto future = promise->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), std::move(task),
                 [promise](std::exception_ptr e, auto... value) {
                   if (e) {
                     promise->set_exception(e);
                   } else if constexpr (sizeof...(value) == 0) {
                     promise->set_value({});
                   } else {
                     promise->set_value(std::move(value)...);
                   }
                 });
  if constexpr (std::is_void_v<T>) {
    future.get();
  } else {
    return future.get();
  }
}

}  // namespace ombrix_core::runtime
