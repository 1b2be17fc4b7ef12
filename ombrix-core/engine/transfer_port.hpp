#pragma once
// What the engine calls of its transfers: the upload that plays a save plan, the download task that the
// scheduler starts for each stream request, and the pinned-file sweep. The engine holds one `TransferPort`
// and reaches the transfers only through it, so the real uploads and downloads and the test doubles plug in
// the same way.
//
// Also here: the records a download request carries (`StreamRequest`, `DownloadStatus`), which the scheduler
// queues without looking inside.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "ombrix-core/engine/play.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/runtime/task.hpp"
#include "ombrix-core/runtime/watch.hpp"

namespace ombrix_core::engine {

class Engine;

namespace download {
// The shared record of one queued or running download; defined with the downloads.
struct Reader;
}  // namespace download

// Where one download stands. `observed` is set for `Done` only: what the ledger now records for the file.
struct DownloadStatus {
  enum class Kind : std::uint8_t { Running = 0, Done = 1, Failed = 2 };
  Kind kind = Kind::Running;
  std::optional<model::Observation> observed;

  static DownloadStatus running() { return {}; }
  static DownloadStatus done(model::Observation o) { return {Kind::Done, o}; }
  static DownloadStatus failed() { return {Kind::Failed, std::nullopt}; }
  friend bool operator==(const DownloadStatus&, const DownloadStatus&) = default;
};

// Bytes written so far, and the status.
using DownloadProgress = std::pair<std::uint64_t, DownloadStatus>;

// What the local file was when a download was decided on: absent, or a regular file of this size and
// last-write time (full precision). The download installs its content only over exactly that. Two stamps
// are equal when their times fall in the same 100-ns tick, the platform side's precision.
struct LocalStamp {
  bool exists = false;
  std::uint64_t size = 0;
  std::filesystem::file_time_type last_write{};
  friend bool operator==(const LocalStamp& a, const LocalStamp& b) {
    return a.exists == b.exists && a.size == b.size && os::same_write_time(a.last_write, b.last_write);
  }
};

// The part file a download fills: the name it was created under and the descriptor it was created with. The
// download writes through the descriptor only, and installs or removes the name only while it still names
// that file: a name can be taken over meanwhile (another download of a server file called like it installs
// that file there), and the file under it is then not this download's.
struct PartFile {
  std::filesystem::path path;
  std::shared_ptr<const os::Fd> fd;  // shared with the write jobs in flight

  // True while `path` names the file of `fd`.
  bool named() const { return fd && os::names_file(path, fd->get()); }
};

// One download for the scheduler to start. Move-only: dropping it drops `status`, which a waiter reads as an
// aborted download.
struct StreamRequest {
  RelPath path;                               // the file, by its local name
  PartFile part;                              // the part file the download fills
  runtime::WatchSender<DownloadProgress> status;
  model::Observation expected;                // what the requester believes the server holds
  std::optional<std::filesystem::path> base;  // a local copy a delta fetch may start from
  std::optional<LocalStamp> decided_on;       // the local file as the requester found it; none: not checked
};

class TransferPort {
 public:
  virtual ~TransferPort() = default;
  // Plays a save plan: takes the path's upload gate, defers when the path is frozen, uploads. Every failure
  // is folded into `Outcome::Failed`; it writes neither the state nor the ledger.
  virtual Task<play::Outcome> replay_save(Engine& engine, RelPath path, std::optional<RelPath> base,
                                          std::optional<model::Observation> expected) = 0;
  // One download, started by the scheduler with its own strong reference to the engine.
  virtual Task<void> stream(std::shared_ptr<Engine> engine, StreamRequest request) = 0;
  // Hydrates pinned files; started by the scheduler, which neither limits nor awaits it until it ends.
  virtual Task<void> sweep_pins(std::shared_ptr<Engine> engine) = 0;
};

// The transfers themselves: the upload module's save play, the download task, the cache's pinned sweep.
std::shared_ptr<TransferPort> live_transfers();

}  // namespace ombrix_core::engine
