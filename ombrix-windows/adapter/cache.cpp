#include "ombrix-windows/adapter/cache.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <span>
#include <utility>

#include "ombrix-core/activity.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"

namespace ombrix_windows::adapter {

namespace log = ombrix_core::log;
using ombrix_core::Bytes;
using ombrix_core::ByteStream;
using ombrix_core::activity::Activity;
using ombrix_core::activity::Direction;

namespace {

// Reads the stream into `buffer` until it holds a piece or the stream ends; true at the end.
Task<IoResult<bool>> fill(ByteStream* stream, Bytes* buffer) {
  while (buffer->size() < Cache::kPiece) {
    auto item = co_await stream->next();
    if (!item) co_return true;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    buffer->insert(buffer->end(), (*item)->begin(), (*item)->end());
  }
  co_return false;
}

// The rebuild of a placeholder whose size the server no longer has, a moment after the read it failed, so
// that the platform has let go of the file by then. Reads that failed together each ask for one: they run
// one at a time under the folder's lock, as its refreshes do, and a placeholder that has the server's size
// by then is left alone (rebuilding it again would take the file away while a program opens it).
Task<void> heal(std::shared_ptr<Adapter> adapter, RelPath path, std::uint64_t size, SystemTime mtime) {
  co_await adapter->engine().clock()->sleep_for(Cache::kHealDelay);
  auto lock = adapter->dir_lock(path.parent_or_root());
  runtime::AsyncMutex::Guard guard = co_await lock->lock();
  auto rebuild = [adapter, path, size, mtime]() -> IoResult<void> {
    win32::FileMetadata now;
    if (win32::succeeded(win32::get_file_metadata(adapter->abs(path), &now)) && now.file_size == size) {
      log::debug(Cache::kTarget, "{} is healed already", path);
      return {};
    }
    return Reconcile(*adapter).rebuild(path, size, mtime);
  };
  auto rebuilt = co_await runtime::spawn_blocking(adapter->runtime(), std::move(rebuild));
  if (rebuilt && !*rebuilt)
    log::warn(Cache::kTarget, "heal {}: {}; will retry on the next read", path, rebuilt->error().text);
}

// The transfer record of one fetch: failed with the error's text unless it was finished otherwise. A failed
// read is asked for again at once (the kernel retries it, a program its open), each time through a fetch of
// its own: such a fetch takes up the row of the failure it follows, so that one open shows as one row, and a
// retry that delivers the file turns that row to done.
class Transfer {
 public:
  Transfer(Activity& activity, const RelPath& path, std::uint64_t size)
      : activity_(activity), id_(activity.attempt(path.as_file(), Direction::Down, size)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (open_) activity_.finish(id_, std::unexpected(std::string("fetch ended abnormally")));
  }
  void sent(std::uint64_t n, std::uint64_t offset) {
    activity_.wire(id_, n);
    activity_.progress(id_, offset);
  }
  IoError failed(IoError error) {
    open_ = false;
    activity_.finish(id_, std::unexpected(error.text));
    return error;
  }
  void done() {
    open_ = false;
    activity_.finish(id_, {});
  }

 private:
  Activity& activity_;
  std::uint64_t id_;
  bool open_ = true;
};

// The digest of the pieces handed on, taken on the blocking pool beside the transfer: each piece is hashed
// while the next one is received and handed on, one piece after another. A piece's bytes must stay as they
// are until the next `add` or `finish` has returned, and so must this object (its destruction waits).
class PieceDigest {
 public:
  explicit PieceDigest(runtime::BlockingPool& pool) : pool_(pool) {}
  PieceDigest(const PieceDigest&) = delete;
  PieceDigest& operator=(const PieceDigest&) = delete;
  ~PieceDigest() { wait(); }

  void add(std::span<const std::uint8_t> piece) {
    wait();
    auto hashed = std::make_shared<std::promise<void>>();
    hashing_ = hashed->get_future();
    auto hash = [sha = &sha_, piece, hashed] {
      sha->update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      hashed->set_value();
    };
    if (!pool_.submit(hash)) hash();  // a pool shut down: here, then
  }
  engine::rsync::Digest finish() {
    wait();
    return sha_.finish();
  }

 private:
  void wait() {
    if (hashing_.valid()) hashing_.get();
  }
  runtime::BlockingPool& pool_;
  engine::rsync::Sha256 sha_;
  std::future<void> hashing_;
};

}  // namespace

IoResult<std::uint64_t> Cache::fetch(const RelPath& path, std::int64_t size, const wire::Sink& sink) const {
  engine::Engine& engine = adapter_.engine();
  auto opened = engine::Fs(engine).cat(path);
  if (!opened) {
    // A read the server refused before its first byte (a revoked token, a file gone) is a failed download to
    // the user as much as one cut in the middle: it gets its row too.
    IoError error = ombrix_core::remote::to_io_error(std::move(opened.error()));
    Transfer refused(*engine.activity(), path, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
    return std::unexpected(refused.failed(std::move(error)));
  }
  auto& [info, stream] = *opened;
  std::uint64_t expected = info.size ? *info.size : static_cast<std::uint64_t>(size);
  if (info.size && static_cast<std::int64_t>(expected) != size) {
    log::info(kTarget, "{}: placeholder said {} bytes, server has {}; failing this read and healing", path, size,
              expected);
    SystemTime mtime = info.mtime.value_or(std::chrono::system_clock::now());
    runtime::spawn(engine.runtime(), heal(adapter_.shared_from_this(), path, expected, mtime));
    return std::unexpected(IoError::other(fmt::format("{}: size changed on the server; healing the placeholder", path)));
  }

  Transfer transfer(*engine.activity(), path, expected);
  // Two buffers: the piece just handed on is hashed in one while the next piece gathers in the other.
  Bytes buffer, spare;
  buffer.reserve(kBufferCapacity);
  spare.reserve(kBufferCapacity);
  // The digest of exactly what the platform took: the content the file holds once the fetch is done.
  PieceDigest digest(engine.runtime().blocking());
  std::uint64_t offset = 0;
  auto hand_on = [&](std::size_t n) -> IoResult<void> {
    if (auto sent = sink(offset, std::span<const std::uint8_t>(buffer.data(), n)); !sent) return sent;
    offset += n;
    transfer.sent(n, offset);
    digest.add(std::span<const std::uint8_t>(buffer.data(), n));  // the spare buffer is hashed by now
    spare.assign(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end());
    std::swap(buffer, spare);
    return {};
  };
  for (;;) {
    auto ended = runtime::block_on(engine.runtime(), fill(&stream, &buffer));
    if (!ended) return std::unexpected(transfer.failed(std::move(ended.error())));
    if (buffer.size() >= kPiece) {
      if (auto sent = hand_on(buffer.size() & ~std::size_t{0xFFF}); !sent)
        return std::unexpected(transfer.failed(std::move(sent.error())));
    }
    if (*ended) break;
  }
  if (!buffer.empty()) {
    if (auto sent = hand_on(buffer.size()); !sent) return std::unexpected(transfer.failed(std::move(sent.error())));
  }
  if (offset != expected)
    return std::unexpected(
        transfer.failed(IoError::other(fmt::format("{}: short download ({} of {} bytes)", path, offset, expected))));
  const engine::rsync::Digest content = digest.finish();
  // The download's date has whole seconds: the millisecond the ledger knows of this version stays.
  engine.with_ledger([&](auto& ledger) {
    const auto synced = ombrix_core::model::Observation::of(info).refined(ledger.observation(path));
    ledger.transaction([&] {
      ledger.observe(path, synced);
      ledger.digest_set(path, synced, content);
    });
  });
  transfer.done();
  return offset;
}

}  // namespace ombrix_windows::adapter
