#include "ombrix-core/runtime/runtime.hpp"

#include <algorithm>

namespace ombrix_core::runtime {
namespace {

thread_local Runtime* tl_runtime = nullptr;
thread_local bool tl_worker = false;

}  // namespace

Runtime::Runtime(unsigned workers, unsigned max_blocking, StartThread start) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  if (!start) start = [](std::function<void()> work) { return std::thread(std::move(work)); };
  pool_ = std::make_unique<BlockingPool>(this, max_blocking);
  guard_.emplace(io_.get_executor());
  try {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      workers_.push_back(start([this] {
        tl_runtime = this;
        tl_worker = true;
        for (;;) {
          try {
            io_.run();
            break;
          } catch (...) {
            // A handler outside any task threw: log it and keep the worker alive.
            report_panic(panic_text(std::current_exception()));
          }
        }
      }));
    }
  } catch (...) {
    // No destructor runs for a runtime whose constructor throws: the workers that did start are stopped and
    // joined here, or their threads would outlive the runtime they run.
    shutdown();
    throw Panic(std::string(kBuildFailed));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  {
    std::lock_guard lock(shutdown_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (on_worker_thread()) throw Panic("a runtime cannot shut itself down from its own worker");
  pool_->shutdown();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

Runtime* Runtime::current() { return tl_runtime; }

bool Runtime::on_worker_thread() const { return tl_worker && tl_runtime == this; }

BlockingPool::BlockingPool(Runtime* owner, unsigned max_threads, std::chrono::milliseconds idle)
    : owner_(owner), max_threads_(std::max(1u, max_threads)), idle_(idle) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  ++queued_;
  if (idle_threads_ >= jobs_.size() || live_threads_ >= max_threads_) {
    cv_.notify_one();
    return true;
  }
  ++live_threads_;
  threads_.emplace_back([this] { run(); });
  return true;
}

std::uint64_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void BlockingPool::run() {
  tl_runtime = owner_;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_threads_;
      bool woke = cv_.wait_for(lock, idle_, [this] { return stopping_ || !jobs_.empty(); });
      --idle_threads_;
      if (!woke) break;  // idle too long: leave
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // jobs catch their own exceptions (spawn_blocking)
    job = nullptr;
    lock.lock();
  }
  --live_threads_;
  // The std::thread object stays in threads_ until shutdown, which joins it; finished threads are
  // reaped here so the vector does not grow without bound.
  std::thread::id me = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() == me) {
      it->detach();
      threads_.erase(it);
      break;
    }
  }
  cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  // Queued jobs still run; then every thread leaves.
  cv_.wait(lock, [this] { return live_threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_threads_;
}

}  // namespace ombrix_core::runtime
