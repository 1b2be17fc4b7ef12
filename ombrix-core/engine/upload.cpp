#include "ombrix-core/engine/upload.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "ombrix-core/activity.hpp"
#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/file_stream.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::engine::upload {

namespace {

constexpr std::string_view kTarget = "ombrix_core::engine::upload";

using os::FileTime;
using activity::Direction;
using activity::Mode;

remote::SystemTime epoch_plus(std::uint64_t seconds) {
  return remote::SystemTime{} + std::chrono::seconds(seconds);
}

// True when `local` still has the last-write time `before` (an unreadable time is a change).
bool unchanged(const os::Path& local, FileTime before) {
  auto now = os::last_write(local);
  return now && os::same_write_time(*now, before);
}

// The signature (none when short) and digest of `local`, made on the blocking pool; none when it is
// unreadable, or when the file no longer has the last-write time `before` once it was read (they would then
// describe content that was not uploaded).
Task<std::optional<rsync::Record>> record_unchanged(Engine& engine, os::Path local, FileTime before) {
  auto job = [local = std::move(local), before]() -> std::optional<rsync::Record> {
    if (!unchanged(local, before)) return std::nullopt;
    auto record = rsync::record_of_file(local);
    if (!record || !unchanged(local, before)) return std::nullopt;
    return std::move(*record);
  };
  auto done = co_await runtime::spawn_blocking(engine.runtime(), std::move(job));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

Bytes bytes_of(const rsync::Digest& digest) { return Bytes(digest.begin(), digest.end()); }

// Whether `local` (of `size` bytes, last written at `before`) holds the very content the server has at `path`
// as far as the ledger knows: the plan expects the version the ledger observed last, the ledger keeps the
// digest of that version, and the file hashes to it, unchanged while it was read. A write journaled for such
// a file (a write mark that outlived the session that made it, a save by renaming an identical copy over
// the file) has nothing to send. A copy (`base`) is never such a file.
Task<bool> holds_synced(Engine& engine, const RelPath& path, const std::optional<RelPath>& base,
                        const std::optional<model::Observation>& expected, os::Path local, std::uint64_t size,
                        FileTime before) {
  if (base || !expected || expected->size != size) co_return false;
  if (size == 0) co_return engine.with_ledger([&](Ledger& l) { return l.observation(path) == expected; });
  auto synced = engine.with_ledger([&](Ledger& l) -> std::optional<Bytes> {
    if (l.observation(path) != expected) return std::nullopt;
    return l.digest_get(path);
  });
  if (!synced) co_return false;
  auto job = [local = std::move(local), before, synced = std::move(*synced)] {
    auto digest = rsync::sha256_of_file(local);
    return digest && bytes_of(*digest) == synced && unchanged(local, before);
  };
  auto same = co_await runtime::spawn_blocking(engine.runtime(), std::move(job));
  co_return same && *same;
}

// A stream of one stream's items followed by fixed bytes (a delta, then the digest of the new content).
class Followed final : public ByteStream::Source {
 public:
  Followed(ByteStream first, Bytes tail) : first_(std::move(first)), tail_(std::move(tail)) {}
  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    if (!first_done_) {
      auto item = co_await first_.next();
      if (item) co_return item;
      first_done_ = true;
    }
    if (tail_sent_) co_return std::nullopt;
    tail_sent_ = true;
    co_return ByteStream::Item(std::move(tail_));
  }

 private:
  ByteStream first_;
  Bytes tail_;
  bool first_done_ = false;
  bool tail_sent_ = false;
};

// A delta written to a private file of the data folder, removed when this is dropped.
struct DeltaFile {
  os::Path file;
  std::uint64_t length = 0;
  rsync::Digest digest{};

  DeltaFile() = default;
  DeltaFile(DeltaFile&& o) noexcept : file(std::exchange(o.file, {})), length(o.length), digest(o.digest) {}
  DeltaFile& operator=(DeltaFile&&) = delete;
  ~DeltaFile() {
    if (!file.empty()) os::remove_quietly(file);
  }
};

// Computes the delta of `local` against `sig` into a fresh file of `dir`. None when the signature does not
// parse, the file cannot be read, the file gets no random name, or the delta would not be shorter than `limit`
// bytes (the job stops there).
std::optional<DeltaFile> make_delta(const os::Path& dir, const os::Path& local,
                                    const Bytes& sig, std::uint64_t limit) {
  auto parsed = rsync::Signature::parse(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  if (!parsed) return std::nullopt;
  std::array<unsigned char, 8> name{};
  if (!os::random_bytes(name)) return std::nullopt;
  DeltaFile out;
  out.file = dir / ("upload-" + text::to_hex(name) + ".delta");
  auto fd = os::create_private_file(out.file);
  if (!fd) {
    out.file.clear();
    return std::nullopt;
  }
  std::uint64_t written = 0;
  rsync::Sink sink = [&](std::string_view piece) -> IoResult<void> {
    written += piece.size();
    if (written >= limit) return std::unexpected(IoError::other("delta not smaller than the file"));
    return os::write_all(fd->get(), piece);
  };
  rsync::Sha256 digest;
  auto length = rsync::delta_of_file(*parsed, local, sink, &digest);
  if (!length) return std::nullopt;
  out.length = *length;
  out.digest = digest.finish();
  return out;
}

// The ancestors of `path` from the top down, the root left out: a, a/b for a/b/c.txt.
std::vector<RelPath> ancestors(const RelPath& path) {
  std::vector<RelPath> dirs;
  for (RelPath dir = path.parent_or_root(); !dir.is_root(); dir = dir.parent_or_root()) dirs.push_back(dir);
  return {dirs.rbegin(), dirs.rend()};
}

IoResult<UploadResult> judged(remote::Result<std::optional<remote::SystemTime>> saved) {
  if (saved) return UploadResult{UploadResult::Stored{*saved}};
  if (saved.error().is(remote::ErrorKind::PreconditionFailed)) return UploadResult{UploadResult::Conflict{}};
  return std::unexpected(remote::to_io_error(std::move(saved.error())));
}

Task<std::optional<UploadResult>> upload_delta(Engine& engine, RelPath path, std::optional<RelPath> base,
                                               os::Path local, std::uint64_t transfer,
                                               std::uint64_t size, Bytes sig, std::uint64_t base_time);

Task<play::Outcome> divert(Engine& engine, RelPath path, os::Path local, std::uint64_t transfer,
                           std::uint64_t size, FileTime before);

// The feed reported a change at `path` (or a folder above it) that no listing has shown yet: the server's copy
// may differ from the one last synced within its second. A listing of the folder tells, and a copy other
// than the last synced one is recorded as superseded. Nothing is recorded when the listing fails (the report
// stays) or holds no such file.
Task<void> judge_reported(Engine& engine, RelPath path) {
  const std::uint64_t heard = engine.reports()->last();
  auto listing = co_await engine.remote()->ls(path.parent_or_root().as_dir());
  if (!listing) co_return;
  for (const remote::FileInfo& entry : *listing) {
    if (entry.is_dir || entry.name != path.name()) continue;
    const model::Observation server = model::Observation::of(entry);
    engine.with_ledger([&](auto& ledger) {
      auto found = ledger.observation(path);
      if (found && !(*found == server)) ledger.supersede(path, server);
    });
  }
  engine.reports()->shown_entry(path, heard);
}

}  // namespace

std::string clean_device(std::string_view device) {
  std::string out(device);
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  return out;
}

std::string conflicted_name(std::string_view name, std::string_view device, int n) {
  std::string_view stem = name;
  std::string_view ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (n == 1) return fmt::format("{} (conflicted copy from {}){}", stem, device, ext);
  return fmt::format("{} (conflicted copy from {} {}){}", stem, device, n, ext);
}

Task<RelPath> conflict_target(Engine& engine, RelPath path) {
  const std::string device = clean_device(engine.store().device());
  const RelPath parent = path.parent_or_root();
  std::optional<RelPath> first;
  for (int n = 1; n <= kConflictCandidates; ++n) {
    RelPath candidate = parent.join(conflicted_name(path.name(), device, n));
    if (!first) first = candidate;
    if (co_await engine.remote()->stat(candidate.as_file())) continue;
    auto local = os::link_metadata(engine.store().backing(candidate));
    if (local && local->kind != os::Kind::Missing) continue;
    co_return candidate;
  }
  co_return *first;
}

Task<IoResult<UploadResult>> upload_full(Engine& engine, RelPath path, os::Path local,
                                         std::uint64_t transfer, std::optional<remote::SystemTime> since) {
  auto body = co_await file_stream(local);
  if (!body) co_return std::unexpected(body.error());
  engine.activity()->mode(transfer, Mode::Full);
  engine.activity()->wire(transfer, os::file_size(local).value_or(0));
  auto saved = co_await engine.remote()->save(path.as_file(), std::move(*body), since);
  if (saved || !(saved.error().is(remote::ErrorKind::NotFound) || saved.error().is(remote::ErrorKind::PermissionDenied))) {
    co_return judged(std::move(saved));
  }
  // The parent directories may be missing: create them from the top down, then send once more.
  for (const RelPath& dir : ancestors(path)) {
    auto made = co_await engine.remote()->mkdir(dir.as_dir());
    if (!made) log::debug(kTarget, "mkdirs {}: {}", dir, made.error());
  }
  auto again = co_await file_stream(local);
  if (!again) co_return std::unexpected(again.error());
  co_return judged(co_await engine.remote()->save(path.as_file(), std::move(*again), since));
}

Task<play::Outcome> replay_save(Engine& engine, RelPath path, std::optional<RelPath> base,
                                std::optional<model::Observation> expected) {
  auto gate = engine.transfers().upload_gate(path);
  auto held = co_await gate->lock();
  if (engine.is_frozen(path)) co_return play::Outcome::Deferred{};

  const os::Path local = engine.store().backing(path);
  auto status = os::link_metadata(local);
  if (!status) co_return play::Outcome::Failed{std::move(status.error())};
  if (status->kind == os::Kind::Missing) {
    // Gone before it was sent: a placeholder's removal or move is journaled already, a plain file's is not
    // (one renamed over a placeholder and then removed, one whose conversion failed), and the server would
    // keep its last version, to be placed back by the next refresh.
    Fs(engine).went(path, false, false);
    co_return play::Outcome::Saved{};
  }
  if (status->kind != os::Kind::Regular) {
    log::warn(kTarget, "upload {}: the cache entry is not a regular file anymore", path);
    co_return play::Outcome::Saved{};
  }
  const std::uint64_t size = status->size;
  const FileTime before = status->last_write;
  if (co_await holds_synced(engine, path, base, expected, local, size, before)) {
    log::info(kTarget, "{} holds what the server has; nothing to upload", path);
    engine.store().settled(path, before);
    co_return play::Outcome::Saved{};
  }

  const remote::SystemTime since = epoch_plus(expected ? expected->time : 0);
  // One row per upload of the file: a retry after a failure runs in the failure's row, however long its
  // back-off was, and turns it done when it goes up.
  const std::uint64_t transfer = engine.activity()->attempt(path.as_file(), Direction::Up, size, activity::kAnyAge);

  // A listing showed the server's copy changed since it was last synced, or shows it now, asked for a change
  // the feed reported. The guard below would not see it when the change kept the second or went back in time
  // (an older file moved onto the path): the server refuses only a file whose whole second is later. The
  // local content goes aside as on a refusal.
  if (engine.reports()->pending(path)) co_await judge_reported(engine, path);
  if (engine.with_ledger([&](auto& ledger) { return ledger.superseded(path).has_value(); })) {
    log::info(kTarget, "{} changed on the server since it was last synced", path);
    co_return co_await divert(engine, path, local, transfer, size, before);
  }

  // The delta attempt needs a stored signature of the version the server holds, and that version's time as
  // the guard. A copy with no expectation for its own path is sent whole: the delta's guard covers only
  // its source, and a file that appeared at the target meanwhile would be overwritten unseen.
  std::optional<UploadResult> result;
  if (!(base && !expected)) {
    const RelPath& signed_path = base ? *base : path;
    auto [sig, base_time] = engine.with_ledger([&](auto& ledger) {
      std::optional<Bytes> s = ledger.sign_get(signed_path);
      std::optional<std::uint64_t> t;
      if (s && base) {
        if (auto seen = ledger.observation(*base)) t = seen->time;
      } else if (s && expected) {
        t = expected->time;
      }
      return std::pair(std::move(s), t);
    });
    if (sig && base_time) {
      result = co_await upload_delta(engine, path, base, local, transfer, size, std::move(*sig), *base_time);
    }
  }
  if (!result) {
    auto full = co_await upload_full(engine, path, local, transfer, since);
    if (!full) {
      engine.activity()->finish(transfer, std::unexpected(full.error().text));
      co_return play::Outcome::Failed{std::move(full.error())};
    }
    result = std::move(*full);
  }
  if (result->conflict()) co_return co_await divert(engine, path, local, transfer, size, before);

  engine.activity()->finish(transfer, {});
  std::optional<model::Observation> observed;
  if (result->stored()->time) observed = model::Observation::make(size, result->stored()->time);
  std::optional<rsync::Record> record = co_await record_unchanged(engine, local, before);
  log::info(kTarget, "uploaded {} ({} bytes)", path, size);
  auto now = os::link_metadata(local);
  if (now && now->kind == os::Kind::Missing) {
    // Removed or renamed away while it was sent: the server holds what was just sent under a name that no local
    // file has. From the settling on (`LocalStore::settled`), the store sees to a file that goes.
    Fs(engine).went(path, false, true);
    co_return play::Outcome::Saved{observed, std::nullopt, false};
  }
  std::optional<FileTime> after = os::last_write(local);
  const bool changed = !after || !os::same_write_time(*after, before);
  // A file that changed during the upload is not marked in sync: the newer content is journaled again by
  // the engine and uploaded by a later plan.
  if (changed) {
    record.reset();
  } else {
    engine.store().settled(path, after);
  }
  if (!record) co_return play::Outcome::Saved{observed, std::nullopt, changed};
  co_return play::Outcome::Saved{observed, std::move(record->signature), changed, bytes_of(record->digest)};
}

namespace {

Task<std::optional<UploadResult>> upload_delta(Engine& engine, RelPath path, std::optional<RelPath> base,
                                               os::Path local, std::uint64_t transfer,
                                               std::uint64_t size, Bytes sig, std::uint64_t base_time) {
  if (!co_await engine.remote()->delta_supported()) co_return std::nullopt;
  const os::Path dir = engine.store().ledger().parent_path();
  auto job = [dir, local, sig = std::move(sig), size] { return make_delta(dir, local, sig, size); };
  auto made = co_await runtime::spawn_blocking(engine.runtime(), std::move(job));
  if (!made || !*made) co_return std::nullopt;
  DeltaFile delta = std::move(**made);

  auto delta_body = co_await file_stream(delta.file);
  if (!delta_body) co_return std::nullopt;
  const std::uint64_t body_length = delta.length + rsync::kDigestLen;
  engine.activity()->mode(transfer, Mode::Delta);
  engine.activity()->wire(transfer, body_length);
  ByteStream body(std::make_unique<Followed>(std::move(*delta_body), Bytes(delta.digest.begin(), delta.digest.end())));
  std::optional<std::string> copy_source;
  if (base) copy_source = base->as_file();
  auto saved = co_await engine.remote()->save_delta(path.as_file(), std::move(body), epoch_plus(base_time),
                                                    std::move(copy_source));
  if (saved) {
    log::info(kTarget, "delta {} ({} bytes for {})", path, body_length, size);
    co_return UploadResult{UploadResult::Stored{*saved}};
  }
  if (saved.error().is(remote::ErrorKind::PreconditionFailed)) co_return UploadResult{UploadResult::Conflict{}};
  log::debug(kTarget, "delta {}: {}", path, saved.error());
  co_return std::nullopt;
}

Task<play::Outcome> divert(Engine& engine, RelPath path, os::Path local, std::uint64_t transfer,
                           std::uint64_t size, FileTime before) {
  std::optional<model::Observation> theirs;
  if (auto info = co_await engine.remote()->stat(path.as_file())) theirs = model::Observation::of(*info);
  RelPath copy = co_await conflict_target(engine, path);
  log::warn(kTarget, "conflict on {}: uploading as {}", path, copy);

  auto sent = co_await upload_full(engine, copy, local, transfer, remote::SystemTime{});
  if (!sent) {
    engine.activity()->finish(transfer, std::unexpected(sent.error().text));
    co_return play::Outcome::Failed{std::move(sent.error())};
  }
  if (sent->conflict()) {
    engine.activity()->finish(transfer, std::unexpected(std::string(kPreempted)));
    co_return play::Outcome::Failed{IoError::other(std::string(kPreempted))};
  }
  engine.activity()->finish(transfer, {});
  const std::optional<FileTime> m = os::last_write(local);
  // The name goes empty by the engine's doing, before anyone can see it empty: no removal of the server's
  // version there.
  engine.with_state([&](State& s) { s.mark_moved_aside(path); });
  bool relocated = true;
  if (auto moved = engine.store().relocate(path, copy); !moved) {
    relocated = false;
    auto now = os::link_metadata(local);
    if (now && now->kind == os::Kind::Missing) {
      // A program removed its file after it was sent: what it removed is the content the conflicted copy
      // keeps, never the server's version at the name, which stays moved aside and shows once its folder is
      // listed again. Both stay on the server.
      log::info(kTarget, "{} was removed while its content went up as {}; the server keeps both", path, copy);
      engine.store().relist(path.parent_or_root());
    } else {
      engine.with_state([&](State& s) { s.unmark_moved_aside(path); });
      log::warn(kTarget, "move conflicted copy {} -> {}: {}", path, copy, moved.error().text);
    }
  }
  // Nothing of the copy is on the disk at its name when the move failed: the server's copy shows there in time.
  std::optional<Bytes> copy_sig, copy_digest;
  if (relocated && m && os::same_write_time(*m, before)) {
    if (auto record = co_await record_unchanged(engine, engine.store().backing(copy), before)) {
      copy_sig = std::move(record->signature);
      copy_digest = bytes_of(record->digest);
    }
    engine.store().settled(copy, m);
  } else if (relocated) {
    // The copy changed while it was uploaded: the server holds older content under its name. Journal it,
    // so that a later plan sends what is on disk now.
    engine.record(model::Operation::write(copy));
  }
  log::info(kTarget, "uploaded {} ({} bytes)", copy, size);
  std::optional<model::Observation> copy_observed;
  if (sent->stored()->time) copy_observed = model::Observation::make(size, sent->stored()->time);
  co_return play::Outcome::Conflicted{theirs, std::move(copy), copy_observed, std::move(copy_sig),
                                      std::move(copy_digest)};
}

}  // namespace

}  // namespace ombrix_core::engine::upload
