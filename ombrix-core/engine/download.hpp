#pragma once
// Downloads: the shared record of one queued or running download (`Reader`), the part-file names, the local
// stamp a download is decided on, and the download task itself (`stream`), which brings the server's content
// of one file to its place under the sync root and records it in the ledger.
//
// A requester (the hydration cache) creates the part file, puts a `Reader` in the engine's downloads map
// (`Transfers::downloads`) and queues a `StreamRequest` with `Handle::stream`; the scheduler runs `stream` for
// it. The task removes the map entry when it ends, whichever way; the waiters see the end on the Reader.
//
// Log target: ombrix_core::engine::download. Safe from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <unordered_map>

#include "ombrix-core/engine/transfer_port.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/port.hpp"
#include "ombrix-core/runtime/task.hpp"
#include "ombrix-core/runtime/watch.hpp"

namespace ombrix_core::engine::download {

inline constexpr std::string_view kTarget = "ombrix_core::engine::download";

// One queued or running download, shared by every waiter (and by the downloads map until it ends).
struct Reader {
  runtime::WatchReceiver<DownloadProgress> status;

  // Waits for the end of the download: success for Done; IoKind::Other "download failed" for Failed, and
  // "download aborted" when the sender is dropped while the status is still Running. A waiter that comes
  // after the end gets the final answer at once.
  Task<IoResult<void>> done() const;
};

// The engine's downloads map (`Transfers::downloads`): at most one Reader per path.
using Downloads = std::unordered_map<RelPath, std::shared_ptr<Reader>>;

// Creates the part file "{target}.{n}.part" beside `target`, n from one process-wide counter (0, 1, 2, ...),
// exclusively: a name that is taken (a file left by an earlier process, or a local file of that name) is never
// opened, and the next number is tried. The creation's error otherwise.
IoResult<PartFile> create_part(const std::filesystem::path& target);

// Removes the part files that a process ended during a download left beside the files in `known` (the ledger's
// observations): regular files named "{name}.{n}.part" beside a known "{name}" that are not known themselves.
// Called at start, before any download runs. Folders without a known file are not looked at; failures are
// passed over. The number of files removed.
std::size_t remove_leftover_parts(const port::LocalStore& store, const model::Known& known);

// What is at `file` now (links followed): a regular file's size and last-write time, else "absent".
LocalStamp stamp_of(const std::filesystem::path& file);

// The download task: fetches the content of `request.path` (from its upstream name while a move of it is
// pending) into `request.part`, then, unless its length or server time contradicts `request.expected` (the
// version the download was decided on), the path has local data pending upload, the local file is no longer
// what `request.decided_on` says, or the part file's name was taken over by another file, moves it over the
// local file and records its observation, signature and digest. Publishes progress and the end on
// `request.status`; a failure leaves the local file and the ledger untouched and deletes the part file (only
// while its name is still the download's). Never throws for I/O or remote failures.
Task<void> stream(std::shared_ptr<Engine> engine, StreamRequest request);

}  // namespace ombrix_core::engine::download
