/*
 * Records recent transfers and per-second byte counts under one mutex, and turns sizes and
 * snapshots into display text. Each public writing method locks, increments the revision, then
 * changes the row that `find` locates by id or a new row from `add`, which drops the back row once
 * 200 are held. `wire` adds to a 120-slot ring indexed by the second modulo 120, each slot tagged
 * with its second so that an old slot is recognised and reset. `snapshot` reads the same ring
 * backwards from the clock's current second. The free functions after it only read a `Snapshot`
 * and take no lock.
 */
#include "ombrix-core/activity.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ombrix-core/runtime/clock.hpp"

namespace ombrix_core::activity {

namespace {

// Floors to whole seconds; a time before the epoch gives a negative count, which is clamped to 0
// so the unsigned result cannot wrap.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::uint64_t system_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

Activity::Clock wall_seconds(std::shared_ptr<const runtime::Clock> clock) {
  // The shared_ptr is moved into the lambda, so the clock stays alive as long as any copy of the
  // returned function.
  return [clock = std::move(clock)] { return unix_seconds(clock->wall()); };
}

Activity::Activity() : Activity(Clock(system_seconds)) {}

Activity::Activity(Clock now) : now_(std::move(now)) {}

// Linear scan over at most kMaxTransfers rows, caller holding mutex_. Null means an id never
// handed out, or one already dropped or cleared; every caller then changes nothing else.
Activity::Row* Activity::find(std::uint64_t id) {
  for (Row& row : inner_.transfers) {
    if (row.transfer.id == id) return &row;
  }
  return nullptr;
}

std::uint64_t Activity::add(std::string name, Direction direction, std::uint64_t size) {
  // Pre-incremented, so the first id is 1. Ids are not reused even after their rows are dropped.
  std::uint64_t id = ++inner_.next_id;
  // Drops the back (oldest) row before pushing, so the deque stays at 200 at most; a dropped row
  // may still be running, and its later calls then find nothing.
  if (inner_.transfers.size() >= kMaxTransfers) inner_.transfers.pop_back();
  inner_.transfers.push_front(
      Row{.transfer = {.id = id, .name = std::move(name), .direction = direction, .size = size}});
  return id;
}

std::uint64_t Activity::begin(std::string name, Direction direction, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  ++inner_.revision;
  return add(std::move(name), direction, size);
}

std::uint64_t Activity::attempt(std::string name, Direction direction, std::uint64_t size, std::uint64_t within) {
  std::lock_guard lock(mutex_);
  ++inner_.revision;
  std::uint64_t now = now_();
  // Rows are scanned newest first, so the first matching failed row is the newest such failure.
  for (Row& row : inner_.transfers) {
    Transfer& t = row.transfer;
    if (t.outcome.state != Outcome::State::Failed || t.direction != direction || t.name != name) continue;
    // A clock set back since the failure counts as no time passed.
    if (now > row.failed_at && now - row.failed_at > within) continue;
    // Keeps the id and the row's place in the deque; wire, done and mode return to their defaults
    // and the outcome to Running. failed_at stays stale but is read only while Failed.
    t = Transfer{.id = t.id, .name = std::move(name), .direction = direction, .size = size};
    return t.id;
  }
  return add(std::move(name), direction, size);
}

void Activity::wire(std::uint64_t id, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  ++inner_.revision;
  Row* row = find(id);
  if (row == nullptr) return;
  row->transfer.wire += n;
  std::uint64_t now = now_();
  // Example: now = 1,000,000 lands in slot 40, since 999,960 is 8333 × 120.
  Bucket& bucket = inner_.history[now % kHistorySeconds];
  if (bucket.second != now) bucket = Bucket{now, 0, 0};  // it held a second at least 120 s old
  (row->transfer.direction == Direction::Up ? bucket.up : bucket.down) += n;
}

void Activity::progress(std::uint64_t id, std::uint64_t done) {
  std::lock_guard lock(mutex_);
  ++inner_.revision;
  if (Row* row = find(id)) row->transfer.done = done;
}

void Activity::mode(std::uint64_t id, Mode mode) {
  std::lock_guard lock(mutex_);
  ++inner_.revision;
  if (Row* row = find(id)) row->transfer.mode = mode;
}

void Activity::finish(std::uint64_t id, const std::expected<void, std::string>& result) {
  std::lock_guard lock(mutex_);
  ++inner_.revision;
  Row* row = find(id);
  if (row == nullptr) return;
  Transfer& t = row->transfer;
  if (result) {
    t.done = t.size;
    t.outcome = Outcome::done();
  } else {
    t.outcome = Outcome::failed(result.error());
    // Overwritten on every failure, so `attempt`'s window counts from the latest failure.
    row->failed_at = now_();
  }
}

void Activity::clear() {
  std::lock_guard lock(mutex_);
  ++inner_.revision;
  // erase_if on a deque keeps the remaining rows in their relative order.
  std::erase_if(inner_.transfers, [](const Row& row) { return !row.transfer.outcome.is_running(); });
}

Snapshot Activity::snapshot() const {
  Snapshot snap;
  // The reserve happens before the lock is taken, so this allocation is not made while the mutex
  // is held.
  snap.history.reserve(kHistorySeconds);
  std::lock_guard lock(mutex_);
  std::uint64_t now = now_();
  for (std::uint64_t k = 0; k < kHistorySeconds; ++k) {
    // The second s = now - 119 + k; seconds before the clock's zero had no traffic.
    if (now + k < kHistorySeconds - 1) {
      snap.history.emplace_back(0, 0);
      continue;
    }
    std::uint64_t s = now + k - (kHistorySeconds - 1);
    const Bucket& bucket = inner_.history[s % kHistorySeconds];
    // A slot tagged with another second was last written at least 120 seconds ago, or never, so it
    // shows as zero.
    if (bucket.second == s) {
      snap.history.emplace_back(bucket.up, bucket.down);
    } else {
      snap.history.emplace_back(0, 0);
    }
  }
  snap.transfers.reserve(inner_.transfers.size());
  for (const Row& row : inner_.transfers) snap.transfers.push_back(row.transfer);
  snap.revision = inner_.revision;
  return snap;
}

std::string fmt_bytes(std::uint64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  // Dividing once before the loop makes KB the first unit; the loop stops at TB, so very large
  // counts stay in TB.
  double value = static_cast<double>(n) / 1000.0;
  std::size_t unit = 0;
  // The unit is chosen on the unrounded value: 999,950 gives 999.95 KB, which stays KB and prints
  // as "1000.0 KB".
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  // fmt rounds the exact binary value correctly, so 1.05 (really 1.0500000000000000444) gives "1.1".
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string fmt_compact(std::uint64_t n) {
  std::string text = fmt_bytes(n);
  std::erase(text, ' ');
  return text;
}

std::pair<std::uint64_t, std::uint64_t> mean_rate(const Snapshot& snapshot) {
  const auto& history = snapshot.history;
  if (history.empty()) return {0, 0};  // never so from `Activity`, which always gives 120 seconds
  // Example: a 120-second history averages its last 5 entries, a 2-entry history both entries.
  std::size_t m = std::min<std::size_t>(history.size(), 5);
  unsigned __int128 up = 0, down = 0;  // five full 64-bit counts do not fit in 64 bits
  for (std::size_t i = history.size() - m; i < history.size(); ++i) {
    up += history[i].first;
    down += history[i].second;
  }
  // Integer division truncates: {9, 4} over 5 seconds gives {1, 0}. Each mean is at most the
  // largest count, so the cast back to 64 bits keeps it.
  return {static_cast<std::uint64_t>(up / m), static_cast<std::uint64_t>(down / m)};
}

std::string rate_line(const Snapshot& snapshot) {
  auto [up, down] = mean_rate(snapshot);
  // Down comes first in the text, although mean_rate returns up first.
  return fmt::format("\u2193{}/s \u2191{}/s", fmt_compact(down), fmt_compact(up));
}

std::string sparkline(const Snapshot& snapshot, std::size_t n) {
  static constexpr const char* kBlocks[] = {"\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
  const auto& history = snapshot.history;
  std::size_t count = std::min(n, history.size());
  // count is at most the history's size, so the iterator is valid; n = 0 gives an empty string.
  auto first = history.end() - static_cast<std::ptrdiff_t>(count);

  using Wide = unsigned __int128;  // up + down, and 7 times that, may exceed 64 bits
  Wide scale = 0;
  for (auto it = first; it != history.end(); ++it) scale = std::max(scale, Wide(it->first) + it->second);
  // Avoids dividing by zero when every second is empty; each character is then a space anyway.
  if (scale == 0) scale = 1;

  std::string text;
  for (auto it = first; it != history.end(); ++it) {
    Wide v = Wide(it->first) + it->second;
    if (v == 0) {
      text += ' ';
      continue;
    }
    // Example with scale 100: v = 1 gives (7 + 99) / 100 = 1, the lowest block; v = 15 gives 204 /
    // 100 = 2; v = 100 gives 7, the full block.
    Wide level = (7 * v + scale - 1) / scale;  // 1..7 since 0 < v <= scale
    text += kBlocks[static_cast<std::size_t>(level) - 1];
  }
  return text;
}

}  // namespace ombrix_core::activity
