#pragma once
// The activity record: recent transfers and per-second byte counts, for the tray's rates and the transfers
// window.
//
// Writers (uploads, downloads, hydration) name a transfer by the remote file form of its path, report every
// block that crosses the network with `wire`, the file bytes done with `progress`, and end with `finish`.
// Readers take a `Snapshot` (a copy) a few times per second. The formatting functions below turn sizes and
// snapshots into the texts those displays show.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ombrix_core::runtime {
class Clock;
}

namespace ombrix_core::activity {

inline constexpr std::size_t kMaxTransfers = 200;   // the oldest is dropped beyond this, whatever its state
inline constexpr std::size_t kHistorySeconds = 120;  // one bucket per second, a ring indexed by second % 120
// An attempt at a file that begins at most this many whole seconds after its failure takes the failure's row
// up (`Activity::attempt`). The kernel asks again for a failed read within milliseconds; the margin keeps a
// loaded machine from splitting one open into two rows.
inline constexpr std::uint64_t kRetrySeconds = 5;
// The same for an attempt that takes up a failure's row whatever its age: an upload is tried again only after
// its back-off, up to minutes later, and a file's failed upload stays its one upload until it goes up.
inline constexpr std::uint64_t kAnyAge = UINT64_MAX;

enum class Direction : std::uint8_t { Up = 0, Down = 1 };
enum class Mode : std::uint8_t { Full = 0, Delta = 1 };  // the whole file, or only the differences

// Where a transfer stands. Plain value.
struct Outcome {
  enum class State : std::uint8_t { Running, Done, Failed };
  State state = State::Running;
  std::string message;  // the failure's text; empty unless Failed

  static Outcome running() { return {}; }
  static Outcome done() { return {State::Done, {}}; }
  static Outcome failed(std::string message) { return {State::Failed, std::move(message)}; }
  bool is_running() const { return state == State::Running; }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// One transfer as recorded. Plain value.
struct Transfer {
  std::uint64_t id = 0;
  std::string name;  // the remote file form of the path ("/dir/file")
  Direction direction = Direction::Up;
  std::uint64_t size = 0;  // as announced by the writer
  std::uint64_t wire = 0;  // bytes that crossed the network (less than `size` for a delta)
  std::uint64_t done = 0;  // file bytes done, as last reported
  Mode mode = Mode::Full;
  Outcome outcome;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// One second of traffic. `second` is the Unix second the counts belong to (0 in a fresh bucket).
struct Bucket {
  std::uint64_t second = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

// A copy of the record for display, owned by the reader. Plain value.
struct Snapshot {
  std::vector<Transfer> transfers;  // newest first
  // (bytes up, bytes down) per second, oldest first, the current (incomplete) second last; 120 pairs when
  // taken from an `Activity`, zero for a second without traffic.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> history;
  // Changes with every write to the record; a reader may skip redrawing while it stays the same.
  std::uint64_t revision = 0;
};

// Safe from any thread: one mutex over all state, held only for the duration of one call, never while
// waiting for anything (the clock is the only outside call made under it). Shared as a
// std::shared_ptr<Activity> by everything that transfers or displays; lives for one signed-in session.
// Every writing call increments the revision, also when its id is not (or no longer) held, and then changes
// nothing else.
class Activity {
 public:
  // The current Unix second; a clock before 1970 gives 0.
  using Clock = std::function<std::uint64_t()>;

  Activity();  // the system clock
  explicit Activity(Clock now);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // Puts a running transfer at the front and returns its id (1, 2, ...; never reused).
  std::uint64_t begin(std::string name, Direction direction, std::uint64_t size);
  // As `begin`, for an attempt that may retry one that failed, so that the user sees one row, not one per
  // attempt: when a transfer of the same name and direction failed at most `within` seconds ago (the newest
  // such), it runs again in its place, from nothing (the new size; `wire`, `done` and `mode` as `begin`
  // sets them), and its id is returned. A read the platform failed is asked again at once (the kernel
  // retries it, a program its open): kRetrySeconds. An upload comes back after its back-off: kAnyAge.
  std::uint64_t attempt(std::string name, Direction direction, std::uint64_t size,
                        std::uint64_t within = kRetrySeconds);
  // Adds `n` bytes to the transfer's wire count and to the current second of its direction. No allocation.
  void wire(std::uint64_t id, std::uint64_t n);
  // Sets (not adds) the file bytes done.
  void progress(std::uint64_t id, std::uint64_t done);
  void mode(std::uint64_t id, Mode mode);
  // Success sets `done` to `size` and the outcome to Done; failure keeps `done` and records the text. A later
  // call replaces the outcome again.
  void finish(std::uint64_t id, const std::expected<void, std::string>& result);
  // Removes every transfer that is not running; running ones keep their order.
  void clear();
  Snapshot snapshot() const;

 private:
  struct Row {
    Transfer transfer;
    std::uint64_t failed_at = 0;  // the second of its last failure; read only while it is Failed
  };
  struct Inner {
    std::deque<Row> transfers;  // newest at the front, at most kMaxTransfers
    std::array<Bucket, kHistorySeconds> history{};
    std::uint64_t revision = 0;
    std::uint64_t next_id = 0;  // the last id handed out
  };
  // Both with mutex_ held.
  Row* find(std::uint64_t id);
  std::uint64_t add(std::string name, Direction direction, std::uint64_t size);  // a new row at the front

  Clock now_;
  mutable std::mutex mutex_;
  Inner inner_;
};

// The system clock in whole Unix seconds, truncated; 0 before 1970.
std::uint64_t system_seconds();
// The wall time of a runtime clock (the engine's, or a test's manual clock) in the same whole seconds, for
// `Activity(Clock)`. The returned function shares ownership of the clock.
Activity::Clock wall_seconds(std::shared_ptr<const runtime::Clock> clock);

// Pure formatting; no lock.
// "999 B", "1.5 KB", "1000.0 KB", "123.5 MB", ..., "18446744.1 TB": powers of 1000, one decimal correctly
// rounded from the double's exact value, never carried into the next unit.
std::string fmt_bytes(std::uint64_t n);
// `fmt_bytes` without spaces: "999B", "1.5KB".
std::string fmt_compact(std::uint64_t n);
// Integer means (up, down) over the last min(max(len, 1), 5) seconds of the history, which must not be
// empty. The current, still incomplete second counts.
std::pair<std::uint64_t, std::uint64_t> mean_rate(const Snapshot& snapshot);
// "↓{down}/s ↑{up}/s" with `fmt_compact` of the means.
std::string rate_line(const Snapshot& snapshot);
// One character per second of the last `n` (fewer when the history is shorter): a space for no traffic,
// else one of "▂▃▄▅▆▇█" scaled to the busiest of those seconds (up + down), rounded up.
std::string sparkline(const Snapshot& snapshot, std::size_t n);

}  // namespace ombrix_core::activity
