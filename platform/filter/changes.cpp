#include "platform/filter/changes.hpp"

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::filter {

namespace {
// What a watcher that was never read keeps at most (it does not know its buffer's size yet).
constexpr std::size_t kUnreadLimit = 1 << 20;
}  // namespace

std::size_t ChangeJournal::record_size(const ombrix_core::RelPath& path) {
  std::size_t bytes = 12 + 2 * ombrix_core::text::utf16_from_utf8(path.view()).size();
  return (bytes + 3) & ~std::size_t{3};
}

std::shared_ptr<ChangeJournal::Watcher> ChangeJournal::watch() {
  auto watcher = std::make_shared<Watcher>();
  std::lock_guard lock(mu_);
  if (closed_) {
    watcher->close();
    return watcher;
  }
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
  watchers_.push_back(watcher);
  return watcher;
}

void ChangeJournal::record(ChangeAction action, const ombrix_core::RelPath& path, std::uint32_t kinds) {
  std::vector<std::shared_ptr<Watcher>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& w : watchers_)
      if (auto watcher = w.lock()) all.push_back(std::move(watcher));
  }
  for (auto& watcher : all) watcher->add(Change{action, path}, kinds);
}

void ChangeJournal::close() {
  std::vector<std::shared_ptr<Watcher>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : watchers_)
      if (auto watcher = w.lock()) all.push_back(std::move(watcher));
    watchers_.clear();
  }
  for (auto& watcher : all) watcher->close();
}

std::size_t ChangeJournal::readers_waiting() const {
  std::vector<std::shared_ptr<Watcher>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& w : watchers_)
      if (auto watcher = w.lock()) all.push_back(std::move(watcher));
  }
  std::size_t n = 0;
  for (auto& watcher : all) {
    std::lock_guard lock(watcher->mu_);
    n += watcher->waiting_;
  }
  return n;
}

bool ChangeJournal::Watcher::keeps(const Change& change, std::uint32_t kinds) const {
  if (!(kinds & kinds_)) return false;
  return subtree_ || change.path.view().find('/') == std::string_view::npos;
}

void ChangeJournal::Watcher::add(const Change& change, std::uint32_t kinds) {
  std::lock_guard lock(mu_);
  if (closed_ || overflow_) return;
  if (buffer_bytes_ != 0 && !keeps(change, kinds)) return;
  // A change repeated before anyone read the first one is not recorded twice.
  if (!pending_.empty() && pending_.back().first == change) {
    pending_.back().second |= kinds;
    return;
  }
  std::size_t size = record_size(change.path);
  if (used_ + size > (buffer_bytes_ ? buffer_bytes_ : kUnreadLimit)) {
    overflow_ = true;
    pending_.clear();
    used_ = 0;
  } else {
    pending_.emplace_back(change, kinds);
    used_ += size;
  }
  cv_.notify_all();
}

ChangeJournal::Batch ChangeJournal::Watcher::read(std::size_t buffer_bytes,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::uint32_t kinds, bool subtree) {
  std::unique_lock lock(mu_);
  if (buffer_bytes_ == 0) {
    buffer_bytes_ = buffer_bytes;
    kinds_ = kinds;
    subtree_ = subtree;
    // What came before the first read is sorted out now that the watcher said what it wants.
    std::vector<std::pair<Change, std::uint32_t>> kept;
    used_ = 0;
    for (auto& [change, change_kinds] : pending_) {
      if (!keeps(change, change_kinds)) continue;
      used_ += record_size(change.path);
      kept.emplace_back(std::move(change), change_kinds);
    }
    pending_ = std::move(kept);
    if (used_ > buffer_bytes_) {
      overflow_ = true;
      pending_.clear();
      used_ = 0;
    }
  }
  waiting_ = true;
  cv_.wait_until(lock, deadline, [&] { return closed_ || overflow_ || !pending_.empty(); });
  waiting_ = false;
  Batch batch;
  batch.overflow = overflow_;
  batch.closed = closed_;
  for (auto& [change, change_kinds] : pending_) batch.changes.push_back(std::move(change));
  pending_.clear();
  overflow_ = false;
  used_ = 0;
  return batch;
}

void ChangeJournal::Watcher::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace ombrix_platform::filter
