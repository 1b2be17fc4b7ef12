#include "ombrix-core/remote/refusal.hpp"

#include <utility>

namespace ombrix_core::remote {

namespace {

// The inner operation's answer, noted in the mark on its way back.
template <class T>
Task<Result<T>> noted(std::shared_ptr<const Backend> inner, std::shared_ptr<std::atomic<bool>> refused,
                      Task<Result<T>> operation) {
  Result<T> answer = co_await std::move(operation);
  if (answer) {
    refused->store(false, std::memory_order_relaxed);
    co_return answer;
  }
  switch (answer.error().kind()) {
    case ErrorKind::NotAuthenticated: refused->store(true, std::memory_order_relaxed); break;
    case ErrorKind::NotFound:
    case ErrorKind::PreconditionFailed: refused->store(false, std::memory_order_relaxed); break;
    case ErrorKind::PermissionDenied:
      // A server answers a token it no longer takes as it answers a path it keeps from this user: the
      // root's listing, which every signed-in user may read, tells which.
      if (!refused->load(std::memory_order_relaxed)) {
        auto root = co_await inner->ls("/");
        refused->store(!root && (root.error().is(ErrorKind::PermissionDenied) || root.error().is(ErrorKind::NotAuthenticated)),
                       std::memory_order_relaxed);
      }
      break;
    default: break;
  }
  co_return answer;
}

}  // namespace

RefusalWatch::RefusalWatch(std::shared_ptr<const Backend> inner) : inner_(std::move(inner)) {}

Task<Result<std::string>> RefusalWatch::probe() const { return inner_->probe(); }
Task<Result<void>> RefusalWatch::logout() const { return inner_->logout(); }
Task<Result<std::vector<FileInfo>>> RefusalWatch::ls(std::string dir) const {
  return noted(inner_, refused_, inner_->ls(std::move(dir)));
}
Task<Result<std::vector<std::pair<std::string, FileInfo>>>> RefusalWatch::search(std::string dir,
                                                                                 std::string query) const {
  return noted(inner_, refused_, inner_->search(std::move(dir), std::move(query)));
}
Task<Result<FileInfo>> RefusalWatch::stat(std::string path) const { return noted(inner_, refused_, inner_->stat(std::move(path))); }
Task<Result<std::pair<FileInfo, ByteStream>>> RefusalWatch::cat(std::string path) const {
  return noted(inner_, refused_, inner_->cat(std::move(path)));
}
Task<Result<Bytes>> RefusalWatch::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  return noted(inner_, refused_, inner_->cat_range(std::move(path), first, last));
}
Task<Result<std::optional<SystemTime>>> RefusalWatch::save(std::string path, ByteStream body,
                                                           std::optional<SystemTime> expected) const {
  return noted(inner_, refused_, inner_->save(std::move(path), std::move(body), expected));
}
Task<Result<void>> RefusalWatch::mkdir(std::string dir) const { return noted(inner_, refused_, inner_->mkdir(std::move(dir))); }
Task<Result<void>> RefusalWatch::rm(std::string path) const { return noted(inner_, refused_, inner_->rm(std::move(path))); }
Task<Result<void>> RefusalWatch::mv(std::string from, std::string to) const {
  return noted(inner_, refused_, inner_->mv(std::move(from), std::move(to)));
}
Task<bool> RefusalWatch::delta_supported() const { return inner_->delta_supported(); }
Task<Result<DeltaAnswer>> RefusalWatch::cat_delta(std::string path, std::uint64_t size) const {
  return noted(inner_, refused_, inner_->cat_delta(std::move(path), size));
}
Task<Result<std::optional<SystemTime>>> RefusalWatch::save_delta(std::string path, ByteStream body,
                                                                 SystemTime expected,
                                                                 std::optional<std::string> copy_source) const {
  return noted(inner_, refused_, inner_->save_delta(std::move(path), std::move(body), expected, std::move(copy_source)));
}
Task<Result<WatchStream>> RefusalWatch::watch(std::optional<std::string> last_event_id) const {
  return noted(inner_, refused_, inner_->watch(std::move(last_event_id)));
}

}  // namespace ombrix_core::remote
