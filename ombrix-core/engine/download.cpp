#include "ombrix-core/engine/download.hpp"

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ombrix-core/engine/delta_fetch.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core::engine::download {

namespace {

std::atomic<std::uint64_t> part_counter{0};

// Body bytes are handed to the blocking pool in batches of about this size: one thread hop per batch, and
// never more than this much of a body in memory.
constexpr std::size_t kWriteBatch = 1 << 20;

// The part file, shared with the write job in flight.
using File = std::shared_ptr<const os::Fd>;

Task<IoResult<void>> write_blocking(runtime::Runtime& rt, File file, Bytes data, std::uint64_t offset) {
  auto job = [file, data = std::move(data), offset] {
    return os::pwrite_all(file->get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                          offset);
  };
  co_return co_await runtime::run_blocking(rt, std::move(job));
}

using delta::Fetched;

// Why what was fetched is not the version the download was decided on (another size, or another server time
// where both times are known), or none when it is. A server that changed the file meanwhile is refused as
// well: the change brings a download of its own.
std::optional<std::string> contradiction(std::uint64_t size, const std::optional<remote::SystemTime>& mtime,
                                         const model::Observation& expected) {
  if (size != expected.size) return fmt::format("of {} bytes instead of {}", size, expected.size);
  if (mtime && expected.time != 0 && model::unix_seconds(*mtime) != expected.time) {
    return fmt::format("modified at {} instead of {}", model::unix_seconds(*mtime), expected.time);
  }
  return std::nullopt;
}

// The whole content of `remote` into the part file, chunk by chunk, publishing progress per chunk. An answer
// whose length or time contradicts `expected` is refused before its body is read.
Task<IoResult<Fetched>> fetch_whole(std::shared_ptr<Engine> engine, RelPath remote, model::Observation expected,
                                    File file, runtime::WatchSender<DownloadProgress>* status,
                                    std::uint64_t transfer) {
  auto opened = co_await engine->remote()->cat(remote.as_file());
  if (!opened) co_return std::unexpected(remote::to_io_error(std::move(opened.error())));
  ByteStream body = std::move(opened->second);
  Fetched out{0, std::move(opened->first)};
  if (auto why = contradiction(out.info.size.value_or(expected.size), out.info.mtime, expected)) {
    co_return std::unexpected(IoError::other("answer " + *why));
  }

  // Whatever a delta attempt left in the part file goes first.
  auto empty = [file] { return os::set_length(file->get(), 0); };
  auto emptied = co_await runtime::run_blocking(engine->runtime(), std::move(empty));
  if (!emptied) co_return std::unexpected(std::move(emptied.error()));

  Bytes batch;
  std::uint64_t batch_at = 0;
  auto& activity = *engine->activity();
  while (auto item = co_await body.next()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const Bytes& chunk = **item;
    batch.insert(batch.end(), chunk.begin(), chunk.end());
    out.written += chunk.size();
    if (batch.size() >= kWriteBatch) {
      auto w = co_await write_blocking(engine->runtime(), file, std::exchange(batch, {}), batch_at);
      if (!w) co_return std::unexpected(std::move(w.error()));
      batch_at = out.written;
    }
    status->send({out.written, DownloadStatus::running()});
    activity.wire(transfer, chunk.size());
    activity.progress(transfer, out.written);
  }
  auto w = co_await write_blocking(engine->runtime(), file, std::move(batch), batch_at);
  if (!w) co_return std::unexpected(std::move(w.error()));
  // A body that ends before the length its answer announced is cut off, whatever the transport made of it.
  if (out.info.size && out.written < *out.info.size) {
    co_return std::unexpected(IoError{IoKind::UnexpectedEof,
                                      fmt::format("short body: {} of {} bytes", out.written, *out.info.size)});
  }
  co_return out;
}

// Stamps the part file with the server's time, leaving its access time as it is.
IoResult<void> set_modified(const os::Path& part, remote::SystemTime mtime) {
  return os::set_last_write(part, os::file_time_of(mtime));
}

// Removes the part file, while its name is still this download's.
void remove_part(const PartFile& part) {
  if (part.named()) os::remove_quietly(part.path);
}

// Removes the map entry and the part file when the task ends without reaching its own end (an internal
// error, or the task dropped by the scheduler), so that later requests for the path start afresh.
class Leftovers {
 public:
  Leftovers(Engine& engine, RelPath path, PartFile part, std::uint64_t transfer)
      : engine_(engine), path_(std::move(path)), part_(std::move(part)), transfer_(transfer) {}
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    if (!armed_) return;
    remove_part(part_);
    drop_entry();
    // Otherwise the transfers window would show it running for ever.
    engine_.activity()->finish(transfer_, std::unexpected(std::string("download aborted")));
  }
  void drop_entry() {
    armed_ = false;
    engine_.transfers().downloads.with([&](Downloads& map) { map.erase(path_); });
  }

 private:
  Engine& engine_;
  RelPath path_;
  PartFile part_;
  std::uint64_t transfer_;
  bool armed_ = true;
};

}  // namespace

Task<IoResult<void>> Reader::done() const {
  auto rx = status;
  for (;;) {
    DownloadProgress now = rx.borrow_and_mark();
    switch (now.second.kind) {
      case DownloadStatus::Kind::Done:
        co_return IoResult<void>{};
      case DownloadStatus::Kind::Failed:
        co_return std::unexpected(IoError::other("download failed"));
      case DownloadStatus::Kind::Running:
        break;
    }
    if (!co_await rx.changed()) {
      if (rx.borrow().second.kind == DownloadStatus::Kind::Running) {
        co_return std::unexpected(IoError::other("download aborted"));
      }
    }
  }
}

IoResult<PartFile> create_part(const os::Path& target) {
  for (;;) {
    os::Path part = target;
    part += fmt::format(".{}.part", part_counter.fetch_add(1));
    auto created = os::create_new(part);
    if (created) return PartFile{std::move(part), std::make_shared<const os::Fd>(std::move(*created))};
    if (created.error().kind != IoKind::AlreadyExists) return std::unexpected(std::move(created.error()));
  }
}

namespace {
// "{name}" of a part file's name "{name}.{n}.part", or none for any other name.
std::optional<std::string_view> part_target(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  if (name.find_first_not_of("0123456789", dot + 1) != std::string_view::npos) return std::nullopt;
  return name.substr(0, dot);
}
}  // namespace

std::size_t remove_leftover_parts(const port::LocalStore& store, const model::Known& known) {
  std::set<RelPath> folders;
  for (const auto& [path, observed] : known) folders.insert(path.parent_or_root());
  std::size_t removed = 0;
  for (const RelPath& folder : folders) {
    const os::Path dir = store.backing(folder);
    auto names = os::list_names(dir);
    if (!names) continue;
    for (const std::string& name : *names) {
      auto target = part_target(name);
      if (!target || known.contains(folder.join(name)) || !known.contains(folder.join(*target))) continue;
      auto meta = os::link_metadata(dir / name);
      if (!meta || meta->kind != os::Kind::Regular) continue;
      if (os::remove_quietly(dir / name)) ++removed;
    }
  }
  if (removed > 0) log::info(kTarget, "removed {} part files left by an earlier run", removed);
  return removed;
}

LocalStamp stamp_of(const os::Path& file) {
  auto meta = os::metadata(file);
  if (!meta || meta->kind != os::Kind::Regular) return {};
  return LocalStamp{true, meta->size, meta->last_write};
}

namespace {

// Fills the part file with the new content, by delta when that applies, else whole; refused when it
// contradicts the version the download was decided on.
Task<IoResult<Fetched>> fetch_content(std::shared_ptr<Engine> engine, StreamRequest& request, const RelPath& remote,
                                      std::uint64_t transfer) {
  auto by_delta = co_await delta::fetch_delta(*engine, request.path, remote, request.status, request.expected,
                                              request.base, request.part.fd, transfer);
  if (!by_delta) co_return std::unexpected(std::move(by_delta.error()));
  IoResult<Fetched> fetched;
  if (*by_delta) {
    fetched = std::move(**by_delta);
  } else {
    fetched = co_await fetch_whole(engine, remote, request.expected, request.part.fd, &request.status, transfer);
    if (!fetched) co_return fetched;
  }
  // A body whose end only the closed connection marked may be cut short without any error.
  if (auto why = contradiction(fetched->written, fetched->info.mtime, request.expected)) {
    co_return std::unexpected(IoError::other("content " + *why));
  }
  co_return fetched;
}

// Stamps the part file with the server's time, signs and digests it, and renames it over the local file
// `local` unless a local edit came meanwhile. The signature (when the content is long enough) and digest of
// the installed content, when they were taken.
Task<IoResult<std::optional<rsync::Record>>> install(Engine& engine, const StreamRequest& request,
                                                     const Fetched& fetched, const os::Path& local) {
  // From here on the part file is reached by its name, which must still be this download's; it is looked at
  // again just before the rename.
  const auto taken_over = [] { return IoError::other("part file replaced or removed"); };
  if (!request.part.named()) co_return std::unexpected(taken_over());

  if (fetched.info.mtime) {
    if (auto set = set_modified(request.part.path, *fetched.info.mtime); !set) co_return std::unexpected(set.error());
  }
  // The base of the next delta upload and the digest of the synced content, taken of exactly the bytes
  // about to be installed. A failure stores nothing (an older signature stays; an older digest describes
  // another observation and counts no more).
  std::optional<rsync::Record> record;
  auto read = [part = request.part.path] { return rsync::record_of_file(part); };
  auto recorded = co_await runtime::spawn_blocking(engine.runtime(), std::move(read));
  if (recorded && *recorded) record = std::move(**recorded);
  // Last look before the rename replaces the local file: a program may hold it open and write to it,
  // and the rename would silently drop what it wrote.
  bool pending = engine.with_ledger([&](const Ledger& l) { return l.pending().contains(request.path); });
  if (pending) co_return std::unexpected(IoError::other("superseded by a local edit"));
  if (request.decided_on && stamp_of(local) != *request.decided_on) {
    co_return std::unexpected(IoError::other("superseded by a local edit"));
  }
  if (!request.part.named()) co_return std::unexpected(taken_over());
  if (auto moved = os::rename(request.part.path, local); !moved) co_return std::unexpected(moved.error());
  co_return record;
}

}  // namespace

Task<void> stream(std::shared_ptr<Engine> engine, StreamRequest request) {
  const RelPath path = request.path;
  auto& activity = *engine->activity();
  const std::uint64_t transfer =
      activity.begin(path.as_file(), activity::Direction::Down, request.expected.size);
  Leftovers leftovers(*engine, path, request.part, transfer);
  const RelPath remote = engine->upstream_of(path).value_or(path);
  const os::Path local = engine->store().backing(path);

  std::optional<rsync::Record> record;
  IoResult<Fetched> result = co_await fetch_content(engine, request, remote, transfer);
  if (result) {
    auto installed = co_await install(*engine, request, *result, local);
    if (installed) {
      record = std::move(*installed);
    } else {
      result = std::unexpected(std::move(installed.error()));
    }
  }

  if (!result) {
    const IoError& e = result.error();
    log::warn(kTarget, "hydrate {}: {}", path.str(), e.display());
    activity.finish(transfer, std::unexpected(e.display()));
    remove_part(request.part);
    leftovers.drop_entry();
    auto last = request.status.borrow();
    request.status.send({last.first, DownloadStatus::failed()});
    co_return;
  }

  const std::uint64_t written = result->written;
  // The answer's date has whole seconds; the request's observation may know the millisecond of this version.
  const model::Observation observation =
      model::Observation::make(written, result->info.mtime).refined(request.expected);
  engine->with_ledger([&](Ledger& l) {
    l.transaction([&] {
      l.observe(path, observation);
      if (!record) return;
      if (record->signature) l.sign_set(path, *record->signature);
      l.digest_set(path, observation, record->digest);
    });
  });

  // Everything is recorded and logged before a waiter can see the end.
  leftovers.drop_entry();
  activity.finish(transfer, {});
  log::info(kTarget, "cached {} ({} bytes)", path.str(), written);
  auto last = request.status.borrow();
  request.status.send({last.first, DownloadStatus::done(observation)});
}

}  // namespace ombrix_core::engine::download
