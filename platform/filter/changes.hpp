#pragma once
// The directory-change records of a sync root, as a watcher of the whole tree receives them.
//
// Changes accumulate between two reads in a buffer of the size the watcher asked for at its first read;
// when the records no longer fit, the batch is lost and the next read reports an overflow instead.
// Nothing is kept before the first read (no watcher, no records). The first read also fixes which kinds of
// change are kept (`change_kind` bits, the platform's notify filter) and whether changes below the root's
// own entries count. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ombrix-core/path.hpp"
#include "platform/win32/files.hpp"

namespace ombrix_platform::filter {

// What a change touched: the platform's notify-filter bits.
namespace change_kind {
using win32::notify_filter::kAttributes;  // attributes (pin state, read-only)
using win32::notify_filter::kDirName;     // a directory added, removed or renamed
using win32::notify_filter::kFileName;    // a file added, removed or renamed
using win32::notify_filter::kLastWrite;
using win32::notify_filter::kSize;
constexpr std::uint32_t kAll = 0xFFFFFFFFu;
}  // namespace change_kind

// The platform's notify actions.
enum class ChangeAction : std::uint32_t {
  Added = win32::notify_action::kAdded,
  Removed = win32::notify_action::kRemoved,
  Modified = win32::notify_action::kModified,
  RenamedOldName = win32::notify_action::kRenamedOldName,
  RenamedNewName = win32::notify_action::kRenamedNewName,
};

struct Change {
  ChangeAction action;
  ombrix_core::RelPath path;
  friend bool operator==(const Change&, const Change&) = default;
};

class ChangeJournal {
 public:
  // What one record takes in the watcher's buffer: a 12-byte header and the UTF-16 name, rounded up to 4.
  static std::size_t record_size(const ombrix_core::RelPath& path);

  // `kinds`: the change_kind bits the change matches; it is kept when the watcher asked for one of them.
  void record(ChangeAction action, const ombrix_core::RelPath& path, std::uint32_t kinds = change_kind::kAll);

  struct Batch {
    bool overflow = false;
    std::vector<Change> changes;
  };
  // Waits until there is something to report or the deadline passes (an empty batch). The first call sets the
  // buffer size, the kinds and `subtree` for good.
  Batch read(std::size_t buffer_bytes, std::chrono::steady_clock::time_point deadline,
             std::uint32_t kinds = change_kind::kAll, bool subtree = true);
  // Wakes a waiting reader with an empty batch (the watcher is going away).
  void close();
  bool closed() const;
  // Whether a watcher has made its first read.
  bool watching() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t buffer_bytes_ = 0;  // 0: nobody watches yet
  std::uint32_t kinds_ = change_kind::kAll;
  bool subtree_ = true;
  std::size_t used_ = 0;
  bool overflow_ = false;
  bool closed_ = false;
  std::vector<Change> pending_;
};

}  // namespace ombrix_platform::filter
