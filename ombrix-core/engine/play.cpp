// Playback of moves and removals. A save plan is played by the upload, through the transfer port. Playback
// writes neither the state nor the ledger: it reads the frozen set and the local files, talks to the remote,
// and says how it went.


#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/error.hpp"

namespace ombrix_core::engine {

namespace {
constexpr std::string_view kPlayTarget = "ombrix_core::engine::play";

play::Outcome failed(remote::Error error) { return play::Outcome::Failed{remote::to_io_error(std::move(error))}; }
}  // namespace

Task<play::Outcome> Engine::replay(model::Plan plan) {
  if (const auto* save = plan.save()) co_return co_await replay_save(save->path, save->base, save->expected);
  if (const auto* move = plan.move()) co_return co_await replay_move(move->path, move->dest, move->expected);
  const auto* remove = plan.remove();
  co_return co_await replay_remove(remove->path, remove->dir);
}

Task<play::Outcome> Engine::replay_move(RelPath path, RelPath dest, model::Observation expected) {
  if (is_frozen(path) || is_frozen(dest)) co_return play::Outcome::Deferred{};
  auto source = co_await remote_->stat(path.as_file());
  if (!source) {
    if (source.error().is(remote::ErrorKind::NotFound)) co_return move_lost(dest, std::nullopt);
    co_return failed(std::move(source.error()));
  }
  model::Observation observed = model::Observation::of(*source);
  if (observed != expected) co_return move_lost(dest, observed);
  auto moved = co_await remote_->mv(path.as_file(), dest.as_file());
  if (moved) co_return play::Outcome::Moved{};
  if (moved.error().is(remote::ErrorKind::NotFound)) co_return move_lost(dest, std::nullopt);
  co_return failed(std::move(moved.error()));
}

play::Outcome Engine::move_lost(const RelPath& dest, std::optional<model::Observation> source_observed) const {
  auto meta = os::metadata(store_->backing(dest));
  bool file = meta && meta->kind == os::Kind::Regular;
  std::optional<RelPath> local_dest;
  if (file) local_dest = dest;
  bool conflict = !local_dest || source_observed.has_value();
  return play::Outcome::Lost{source_observed, std::move(local_dest), conflict};
}

Task<play::Outcome> Engine::replay_remove(RelPath path, bool dir) {
  if (is_frozen(path)) co_return play::Outcome::Deferred{};
  // A removal takes away only what the folder showed. A merged folder's own entries went before it; what the
  // server still holds there was never shown here.
  bool merged = dir && with_state([&](const State& s) { return s.ledger().merged().contains(path); });
  if (merged) {
    auto listed = co_await remote_->ls(path.as_dir());
    if (!listed && !listed.error().is(remote::ErrorKind::NotFound)) co_return failed(std::move(listed.error()));
    if (listed && !listed->empty()) {
      log::info(kPlayTarget, "kept {}/ on the server: it holds {} entries never shown here", path, listed->size());
      co_return play::Outcome::Removed{.kept = true};
    }
  }
  // A file goes only while the server holds the version last synced: another device may have changed it since
  // (while this removal waited, or while the program was down with it stored), and the server's removal has no
  // guard of its own.
  if (!dir) {
    auto [seen, superseded] = with_ledger(
        [&](const Ledger& l) { return std::pair(l.observation(path), l.superseded(path).has_value()); });
    if (seen) {
      auto there = co_await remote_->stat(path.as_file());
      if (!there && there.error().is(remote::ErrorKind::NotFound)) co_return play::Outcome::Removed{};
      if (!there) co_return failed(std::move(there.error()));
      if (superseded || there->is_dir || model::Observation::of(*there) != *seen) {
        log::info(kPlayTarget, "kept {} on the server: it changed there since it was last synced", path);
        co_return play::Outcome::Removed{.kept = true};
      }
    }
  }
  std::string target = dir ? path.as_dir() : path.as_file();
  auto removed = co_await remote_->rm(target);
  if (removed || removed.error().is(remote::ErrorKind::NotFound)) co_return play::Outcome::Removed{};
  if (co_await gone(path, dir)) {
    log::debug(kPlayTarget, "rm {} failed ({}) but the target is gone", target, removed.error().display());
    co_return play::Outcome::Removed{};
  }
  co_return failed(std::move(removed.error()));
}

Task<bool> Engine::gone(RelPath path, bool dir) {
  if (dir) {
    auto listed = co_await remote_->ls(path.as_dir());
    co_return !listed && listed.error().is(remote::ErrorKind::NotFound);
  }
  auto found = co_await remote_->stat(path.as_file());
  co_return !found && found.error().is(remote::ErrorKind::NotFound);
}

}  // namespace ombrix_core::engine
