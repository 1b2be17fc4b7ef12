#pragma once
// Uploads: playing one save plan against the remote store.
//
// `replay_save` sends the local file of a path to the server, as a delta against the last synced version when
// the server takes deltas and a signature of that version is stored, else whole; every send is guarded by
// the server's conflict check. When the server holds a newer version, or a listing showed its copy changed
// since it was last synced (`Ledger::superseded`: a change the whole-second check cannot see), the local
// content goes to a "conflicted copy" beside the file (on the server and on disk) and the play says so. The
// play hands the engine what to settle (`play::Outcome`) and writes neither the state nor the ledger itself,
// with one exception: a conflicted copy that changed while it was uploaded is journaled again at once, since
// its path only exists from this play on.
//
// What is guaranteed about the local file, which other programs may change at any time:
// - it is read as a stream (whole uploads, deltas, digests and signatures alike), never held in memory;
// - it is marked in sync only when its last-write time is the one it had when the upload started, and a
//   signature and a digest are stored only for content read under that same time; otherwise the path is
//   uploaded again;
// - it is not sent at all when it holds the very content the server has as the ledger knows it (the plan
//   expects the version last observed, and the file hashes to that version's digest): it is only marked in
//   sync;
// - a server answer that arrives before the whole body was sent ends the send at once with that answer.
//
// Every function here runs on the engine's runtime; the coroutines hold the path's upload gate only inside
// `replay_save`. Log target `ombrix_core::engine::upload`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/engine/play.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {
class Engine;
}

namespace ombrix_core::engine::upload {

// Candidates for a conflicted-copy name: "{stem} (conflicted copy from {device}){ext}", then " 2" to " 10".
inline constexpr int kConflictCandidates = 10;
inline constexpr std::string_view kPreempted = "conflict copy was preempted";

// What one send of new content reports: stored (with the server's new modification time when it gave one),
// or refused because the server's version is newer than the one the send was guarded with.
struct UploadResult {
  struct Stored {
    std::optional<remote::SystemTime> time;
  };
  struct Conflict {};
  std::variant<Stored, Conflict> value;

  const Stored* stored() const { return std::get_if<Stored>(&value); }
  bool conflict() const { return std::holds_alternative<Conflict>(value); }
};

// Plays the save plan (`path`, `base`, `expected`): takes the path's upload gate for the whole play, defers
// while the path is frozen, and ends in `Saved` (also, with nothing in it, when the local file is gone or is
// not a regular file), `Conflicted`, `Deferred` or `Failed`. Never fails otherwise. Records the transfer in
// the engine's activity record once the local file was found to be a regular file: in a row of its own, or in
// the row of the path's last upload when that one failed (`Activity::attempt`).
Task<play::Outcome> replay_save(Engine& engine, RelPath path, std::optional<RelPath> base,
                                std::optional<model::Observation> expected);

// Sends the whole local file `local` as the new content of `path`, guarded by `since` when given. When the
// server answers not-found or permission-denied, creates the missing parent directories from the top down
// (failures only logged) and sends once more. Counts the file's length as wire bytes of `transfer` once.
// An I/O error when the file cannot be opened or the send fails otherwise.
Task<IoResult<UploadResult>> upload_full(Engine& engine, RelPath path, std::filesystem::path local,
                                         std::uint64_t transfer, std::optional<remote::SystemTime> since);

// The conflicted-copy name of `path` that is free on the server and locally: the first of the
// `kConflictCandidates` candidates that neither `stat` finds nor exists as a local entry; the first candidate
// when all are taken. The device name is cleaned (`clean_device`) first.
Task<RelPath> conflict_target(Engine& engine, RelPath path);

// Candidate `n` (1 to 10) of the conflicted-copy name of the file name `name`: the extension (from the last
// '.', unless that is the first character) stays at the end.
std::string conflicted_name(std::string_view name, std::string_view device, int n);

// A device name that stays one path component: '/' and NUL become '_'.
std::string clean_device(std::string_view device);

}  // namespace ombrix_core::engine::upload
