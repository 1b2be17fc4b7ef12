/*
 * Carries the platform side's file requests into the engine. Listing, reading and stat go straight
 * to the remote, with the calling thread blocked on the engine's runtime. File removals, file
 * moves and writes become journaled operations through `Engine::record`, and a folder removal
 * becomes a planned removal followed by a scheduler kick. Only a folder rename reaches the server
 * before returning: `rename` blocks on `rename_dir`, which drains the scheduler, freezes both
 * names, waits out uploads, moves the folder remotely and then remaps state. `went`, `merged`,
 * `listed` and `released` read or adjust state and the ledger under the engine's locks, and `went`
 * ends in `delete_`.
 */
#include "ombrix-core/engine/fs.hpp"

#include <array>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core::engine {

namespace {
constexpr std::string_view kTarget = "ombrix_core::engine::fs";
}

remote::Result<std::vector<remote::FileInfo>> Fs::ls(const RelPath& dir) const {
  // `as_dir` gives the remote's directory form, so the root lists as "/" and a folder `d` is
  // "/d/".
  return runtime::block_on(engine_.runtime(), engine_.remote()->ls(dir.as_dir()));
}

remote::Result<std::pair<remote::FileInfo, ByteStream>> Fs::cat(const RelPath& path) const {
  return runtime::block_on(engine_.runtime(), engine_.remote()->cat(path.as_file()));
}

remote::Result<remote::FileInfo> Fs::stat(const RelPath& path) const {
  return runtime::block_on(engine_.runtime(), engine_.remote()->stat(path.as_file()));
}

IoResult<void> Fs::delete_(const RelPath& path, bool dir) const {
  if (!dir) {
    // The engine moved a program's file aside from this name (to its conflicted copy), and the server's file
    // of that name, which the program never made nor saw, was placed here since: the program removing "its"
    // file must not take the server's with it. The removal is not played; the server's file shows again.
    if (engine_.with_state([&](State& s) { return s.spare_removal(path); })) {
      log::info(kTarget, "{} was removed where a conflicted file was moved aside; the server keeps its version",
                path);
      engine_.store().relist(path.parent_or_root());
      return {};
    }
    engine_.record(model::Operation::remove(path));
    return {};
  }
  // A folder removal goes through the state's plan rather than `record`, and the kick is what gets
  // that plan played; the server sees "rm /d/" only later.
  engine_.with_state([&](State& s) { s.plan_delete_dir(path); });
  engine_.kick();
  log::info(kTarget, "journaled rmdir {}/", path);
  return {};
}

IoResult<void> Fs::rename(const RelPath& from, const RelPath& to, bool dir) const {
  if (!dir) {
    engine_.record(model::Operation::move(from, to));
    return {};
  }
  // Blocks until the whole coroutine ends, so the caller gets the remote move's error or success
  // directly.
  return runtime::block_on(engine_.runtime(), rename_dir(from, to));
}

Task<IoResult<void>> Fs::rename_dir(RelPath from, RelPath to) const {
  // Draining first lets journaled work under the old name play before the folder moves; past
  // `kRenameFlushLimit` the rename goes on, and journaled work still pending is carried to the new
  // name by the remap at the end.
  co_await engine_.scheduler().flush(kRenameFlushLimit);
  std::array<RelPath, 2> paths{from, to};
  // The guard lives to the end of the coroutine, so both names unfreeze at every `co_return`, the
  // error return included.
  gates::Frozen frozen = engine_.freeze(paths);
  // Deep for `from`, covering any upload below the old folder; shallow for `to`, covering only an
  // upload holding the new name's own gate.
  co_await engine_.wait_uploads(from, true);
  co_await engine_.wait_uploads(to, false);
  auto moved = co_await engine_.remote()->mv(from.as_dir(), to.as_dir());
  // NotFound counts as moved: a folder never uploaded has nothing to move on the server, yet its
  // ledger entries must still follow the rename.
  if (!moved && !moved.error().is(remote::ErrorKind::NotFound)) {
    co_return std::unexpected(remote::to_io_error(std::move(moved.error())));
  }
  // The remap runs only after the remote move succeeded, so an error leaves the old names in
  // place; it moves exactly the subtree, e.g. a/x to b/x while a-b/z and ab/y stay.
  engine_.with_state([&](State& s) { s.remap(from, to); });
  log::info(kTarget, "renamed {}/ -> {}/", from, to);
  co_return IoResult<void>{};
}

Task<remote::Result<void>> Fs::mkdir(RelPath path) const { co_return co_await engine_.remote()->mkdir(path.as_dir()); }

void Fs::modified(const RelPath& path) const { engine_.record(model::Operation::write(path)); }

bool Fs::went(const RelPath& path, bool dir, bool on_server) const {
  bool removal = engine_.with_state([&](const State& s) {
    // `held` means the engine believes the server has the path: the caller just put it there, the
    // ledger observed it, or, for folders only, it is a merged folder.
    bool held = on_server || s.ledger().observation(path) || (dir && s.ledger().merged().contains(path));
    if (s.moved_aside(path) || !held) return false;
    // A removal or move pending at or above the path already takes it away, so none is journaled
    // here.
    return !s.taken_away(path);
  });
  if (!removal) return false;
  log::info(kTarget, "{}{} is gone; journaling its removal", path, dir ? "/" : "");
  (void)delete_(path, dir);
  return true;
}

void Fs::merged(const RelPath& dir) const {
  engine_.with_ledger([&](Ledger& ledger) { ledger.merge(dir); });
  log::info(kTarget, "{}/ met the server's folder of that name; merged", dir);
}

void Fs::listed(const RelPath& dir) const {
  engine_.with_ledger([&](Ledger& ledger) { ledger.unmerge(dir); });
}

void Fs::released(const RelPath& path) const {
  // The kick happens only when writes are pending, so releasing an untouched path causes no
  // scheduler round.
  bool pending = engine_.with_ledger([&](const Ledger& ledger) { return ledger.pending().contains(path); });
  if (pending) engine_.kick();
}

}  // namespace ombrix_core::engine
