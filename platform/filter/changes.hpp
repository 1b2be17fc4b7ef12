#pragma once
// The directory-change records of a sync root, as watchers of the whole tree receive them.
//
// Each watcher (an open handle on the root's folder) has a buffer of its own that gathers the changes made
// after it was opened, between two of its reads, in the size its first read asked for: when the records no
// longer fit, the batch is lost and the next read reports an overflow instead. The first read also fixes
// which kinds of change the watcher keeps (`change_kind` bits, the platform's notify filter) and whether
// changes below the root's own entries count. Closing a watcher ends a read blocked on it, and so does
// closing the journal (the root goes away). Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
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
  // What one record takes in a watcher's buffer: a 12-byte header and the UTF-16 name, rounded up to 4.
  static std::size_t record_size(const ombrix_core::RelPath& path);

  struct Batch {
    bool overflow = false;
    bool closed = false;  // the watcher or the journal was closed: nothing more will come
    std::vector<Change> changes;
  };

  class Watcher {
   public:
    // Waits until there is something to report, the watcher is closed or the deadline passes (an empty
    // batch). The first call sets the buffer size, the kinds and `subtree` for good.
    Batch read(std::size_t buffer_bytes, std::chrono::steady_clock::time_point deadline,
               std::uint32_t kinds = change_kind::kAll, bool subtree = true);
    void close();

   private:
    friend class ChangeJournal;
    void add(const Change& change, std::uint32_t kinds);
    bool keeps(const Change& change, std::uint32_t kinds) const;  // mu_ held

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool waiting_ = false;
    std::size_t buffer_bytes_ = 0;  // 0: not read yet
    std::uint32_t kinds_ = change_kind::kAll;
    bool subtree_ = true;
    std::size_t used_ = 0;
    bool overflow_ = false;
    bool closed_ = false;
    // Before the first read the kinds of each change are kept with it, to be sorted out then.
    std::vector<std::pair<Change, std::uint32_t>> pending_;
  };

  // A new watcher that receives the changes from now on.
  std::shared_ptr<Watcher> watch();
  // `kinds`: the change_kind bits the change matches; a watcher keeps it when it asked for one of them.
  void record(ChangeAction action, const ombrix_core::RelPath& path, std::uint32_t kinds = change_kind::kAll);
  // Closes every watcher, now and later: the root went away.
  void close();
  // How many watchers wait in `read` now.
  std::size_t readers_waiting() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Watcher>> watchers_;
};

}  // namespace ombrix_platform::filter
