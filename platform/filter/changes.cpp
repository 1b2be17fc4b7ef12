#include "platform/filter/changes.hpp"

#include "platform/win32/wide.hpp"

namespace ombrix_platform::filter {

std::size_t ChangeJournal::record_size(const ombrix_core::RelPath& path) {
  std::size_t bytes = 12 + 2 * win32::widen(path.view()).size();
  return (bytes + 3) & ~std::size_t{3};
}

void ChangeJournal::record(ChangeAction action, const ombrix_core::RelPath& path, std::uint32_t kinds) {
  std::lock_guard lock(mu_);
  if (buffer_bytes_ == 0 || closed_) return;
  if (!(kinds & kinds_)) return;
  if (!subtree_ && path.view().find('/') != std::string_view::npos) return;
  // A change repeated before anyone read the first one is not recorded twice.
  if (!pending_.empty() && pending_.back().action == action && pending_.back().path == path) return;
  if (!overflow_) {
    std::size_t size = record_size(path);
    if (used_ + size > buffer_bytes_) {
      overflow_ = true;
      pending_.clear();
      used_ = 0;
    } else {
      pending_.push_back(Change{action, path});
      used_ += size;
    }
  }
  cv_.notify_all();
}

ChangeJournal::Batch ChangeJournal::read(std::size_t buffer_bytes, std::chrono::steady_clock::time_point deadline,
                                         std::uint32_t kinds, bool subtree) {
  std::unique_lock lock(mu_);
  if (buffer_bytes_ == 0) {
    buffer_bytes_ = buffer_bytes;
    kinds_ = kinds;
    subtree_ = subtree;
  }
  cv_.wait_until(lock, deadline, [&] { return closed_ || overflow_ || !pending_.empty(); });
  Batch batch;
  batch.overflow = overflow_;
  batch.changes = std::move(pending_);
  pending_.clear();
  overflow_ = false;
  used_ = 0;
  return batch;
}

bool ChangeJournal::watching() const {
  std::lock_guard lock(mu_);
  return buffer_bytes_ != 0;
}

bool ChangeJournal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ChangeJournal::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace ombrix_platform::filter
