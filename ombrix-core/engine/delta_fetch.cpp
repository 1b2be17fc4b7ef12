// The delta fetch: signature, local delta, copies from the old copy, range requests, digest check.
#include "ombrix-core/engine/delta_fetch.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <variant>

#include "ombrix-core/activity.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core::engine::delta {
namespace {

// The delta fetch is a step of the download, and logs as one.
constexpr std::string_view kLog = "ombrix_core::engine::download";

// Old-copy bytes are moved into the part file through one buffer of this size.
constexpr std::size_t kCopyBuffer = 256 * 1024;

IoError fail(std::string text) { return IoError::other(std::move(text)); }

// Publishes a new byte count and leaves the status as it is.
void publish_bytes(runtime::WatchSender<DownloadProgress>& status, std::uint64_t bytes) {
  status.send({bytes, status.borrow().second});
}

struct OldCopy {
  os::Fd fd;
  std::uint64_t size = 0;
};

using SharedFd = std::shared_ptr<const os::Fd>;

// The server's whole content, written into the emptied part file as it arrives.
Task<IoResult<std::optional<Fetched>>> take_whole(Engine& engine, remote::DeltaWhole whole,
                                                  runtime::WatchSender<DownloadProgress>& status, SharedFd fd,
                                                  std::uint64_t transfer) {
  runtime::Runtime& rt = engine.runtime();
  auto empty = [fd] { return os::set_length(fd->get(), 0); };
  if (auto emptied = co_await runtime::run_blocking(rt, std::move(empty)); !emptied) co_return std::unexpected(emptied.error());
  std::uint64_t written = 0;
  for (;;) {
    auto item = co_await whole.body.next();
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error());
    Bytes chunk = std::move(**item);
    const std::uint64_t length = chunk.size();
    auto write = [fd, chunk = std::move(chunk), written] {
      return os::pwrite_all(fd->get(), {reinterpret_cast<const char*>(chunk.data()), chunk.size()}, written);
    };
    auto wrote = co_await runtime::run_blocking(rt, std::move(write));
    if (!wrote) co_return std::unexpected(wrote.error());
    written += length;
    publish_bytes(status, written);
    engine.activity()->wire(transfer, length);
    engine.activity()->progress(transfer, written);
  }
  co_return Fetched{written, std::move(whole.info)};
}

// The copies that the old copy's delta against the server's signature gives.
IoResult<std::vector<Copy>> copies_from(int old_fd, const Bytes& signature) {
  auto sig = rsync::Signature::parse({reinterpret_cast<const char*>(signature.data()), signature.size()});
  if (!sig) return std::unexpected(sig.error());
  CopyReader reader;
  const rsync::Sink sink = [&reader](std::string_view bytes) -> IoResult<void> {
    if (!reader.feed(bytes)) return std::unexpected(fail("unreadable delta"));
    return {};
  };
  auto made = rsync::delta_of_descriptor(*sig, old_fd, sink);
  if (!made) return std::unexpected(made.error());
  auto copies = std::move(reader).finish();
  if (!copies) return std::unexpected(fail("unreadable delta"));
  return std::move(*copies);
}

// Every copy reads inside the old copy and writes inside the new content; a signature that describes more
// content than the server announced (or a delta that reads past the old copy) fails here, before any byte
// is written.
IoResult<void> check_bounds(const std::vector<Copy>& copies, std::uint64_t old_size, std::uint64_t new_size) {
  for (const Copy& c : copies) {
    const bool target_ok = c.length <= old_size && c.target <= old_size - c.length;
    const bool source_ok = c.length <= new_size && c.source <= new_size - c.length;
    if (!target_ok || !source_ok) return std::unexpected(fail("copy out of bounds"));
  }
  return {};
}

// Moves each copy's bytes from the old copy into the part file, a buffer at a time.
IoResult<void> place_copies(int old_fd, int part_fd, const std::vector<Copy>& copies) {
  std::vector<unsigned char> buffer(kCopyBuffer);
  for (const Copy& c : copies) {
    for (std::uint64_t done = 0; done < c.length;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), c.length - done));
      auto got = os::pread_full(old_fd, std::span(buffer).first(want), c.target + done);
      if (!got) return std::unexpected(got.error());
      // The old copy got shorter since the delta was made.
      if (*got != want) return std::unexpected(fail("copy out of bounds"));
      auto put = os::pwrite_all(part_fd, {reinterpret_cast<const char*>(buffer.data()), want}, c.source + done);
      if (!put) return std::unexpected(put.error());
      done += want;
    }
  }
  return {};
}

// Fetches the missing ranges into the part file, in requests of at most kMaxRangeRequest bytes.
Task<IoResult<void>> fetch_ranges(Engine& engine, RelPath remote_path, std::vector<Range> missing,
                                  SharedFd part_fd, std::uint64_t transfer) {
  for (const Range& range : missing) {
    for (std::uint64_t start = range.start; start < range.end;) {
      const std::uint64_t end = std::min(range.end, start + kMaxRangeRequest);
      auto bytes = co_await engine.remote()->cat_range(remote_path.as_file(), start, end - 1);
      if (!bytes) co_return std::unexpected(remote::to_io_error(std::move(bytes.error())));
      if (bytes->size() != end - start) co_return std::unexpected(fail("short range"));
      engine.activity()->wire(transfer, end - start);
      auto write = [part_fd, bytes = std::move(*bytes), start] {
        return os::pwrite_all(part_fd->get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, start);
      };
      auto wrote = co_await runtime::run_blocking(engine.runtime(), std::move(write));
      if (!wrote) co_return std::unexpected(wrote.error());
      start = end;
    }
  }

  co_return IoResult<void>{};
}

// Everything after the signature: any error means a whole download follows. Returns the bytes fetched.
Task<IoResult<std::uint64_t>> assemble(Engine& engine, RelPath remote_path, std::shared_ptr<const OldCopy> old,
                                       std::shared_ptr<const remote::DeltaSignature> answer, std::uint64_t size,
                                       SharedFd part_fd, std::uint64_t transfer) {
  runtime::Runtime& rt = engine.runtime();
  auto compute = [old, answer]() -> IoResult<std::shared_ptr<const std::vector<Copy>>> {
    auto copies = copies_from(old->fd.get(), answer->signature);
    if (!copies) return std::unexpected(copies.error());
    return std::make_shared<const std::vector<Copy>>(std::move(*copies));
  };
  auto computed = co_await runtime::run_blocking(rt, std::move(compute));
  if (!computed) co_return std::unexpected(computed.error());
  const std::shared_ptr<const std::vector<Copy>> copies = *computed;

  const std::vector<Range> missing = missing_ranges(*copies, size, kBridge);
  std::uint64_t missing_total = 0;
  for (const Range& r : missing) missing_total += r.end - r.start;
  if (static_cast<unsigned __int128>(missing_total) * 10 > static_cast<unsigned __int128>(size) * 6) {
    co_return std::unexpected(fail(fmt::format("{} of {} bytes missing", missing_total, size)));
  }
  if (auto bounds = check_bounds(*copies, old->size, size); !bounds) co_return std::unexpected(bounds.error());

  auto place = [old, copies, part_fd]() { return place_copies(old->fd.get(), part_fd->get(), *copies); };
  if (auto placed = co_await runtime::run_blocking(rt, std::move(place)); !placed) co_return std::unexpected(placed.error());

  if (auto got = co_await fetch_ranges(engine, remote_path, missing, part_fd, transfer); !got) {
    co_return std::unexpected(got.error());
  }

  auto finish = [part_fd, size]() -> IoResult<rsync::Digest> {
    if (auto cut = os::set_length(part_fd->get(), size); !cut) return std::unexpected(cut.error());
    return rsync::sha256_of_descriptor(part_fd->get());
  };
  auto digest = co_await runtime::run_blocking(rt, std::move(finish));
  if (!digest) co_return std::unexpected(digest.error());
  if (!std::equal(digest->begin(), digest->end(), answer->digest.begin(), answer->digest.end())) {
    co_return std::unexpected(fail("checksum mismatch"));
  }
  co_return missing_total;
}

}  // namespace

Task<IoResult<std::optional<Fetched>>> fetch_delta(Engine& engine, RelPath path, RelPath remote,
                                                   runtime::WatchSender<DownloadProgress>& status,
                                                   model::Observation expected,
                                                   std::optional<os::Path> base,
                                                   std::shared_ptr<const os::Fd> part, std::uint64_t transfer) {
  const std::optional<Fetched> not_applicable;
  if (expected.size < kThreshold) {
    log::debug(kLog, "delta {}: {} bytes is below the threshold", path, expected.size);
    co_return not_applicable;
  }

  // The old copy is opened once: the delta and the copies read the same file even if the name is replaced
  // meanwhile. Only regular files: opening a FIFO would wait for a writer.
  const os::Path old_path = base ? *base : engine.store().backing(path);
  auto open_old = [old_path]() -> IoResult<std::shared_ptr<const OldCopy>> {
    const auto size = os::file_size(old_path);
    if (!size) return std::unexpected(IoError::of_kind(IoKind::NotFound));
    auto fd = os::open_read(old_path);
    if (!fd) return std::unexpected(fd.error());
    return std::make_shared<const OldCopy>(OldCopy{std::move(*fd), *size});
  };
  auto opened = co_await runtime::run_blocking(engine.runtime(), std::move(open_old));
  if (!opened) {
    log::debug(kLog, "delta {}: no local base", path);
    co_return not_applicable;
  }
  const std::shared_ptr<const OldCopy> old = *opened;
  if (old->size == 0) {
    log::debug(kLog, "delta {}: empty local base", path);
    co_return not_applicable;
  }

  engine.activity()->mode(transfer, activity::Mode::Delta);
  auto answer = co_await engine.remote()->cat_delta(remote.as_file(), expected.size);
  if (!answer) {
    log::debug(kLog, "delta {}: {}", path, answer.error());
    co_return not_applicable;
  }
  if (auto* whole = std::get_if<remote::DeltaWhole>(&answer->value)) {
    co_return co_await take_whole(engine, std::move(*whole), status, part, transfer);
  }

  const auto signature =
      std::make_shared<const remote::DeltaSignature>(std::move(std::get<remote::DeltaSignature>(answer->value)));
  engine.activity()->wire(transfer, signature->signature.size() + rsync::kDigestLen);
  auto fetched = co_await assemble(engine, remote, old, signature, expected.size, part, transfer);
  if (!fetched) {
    log::debug(kLog, "delta {}: {}", path, fetched.error().display());
    co_return not_applicable;
  }
  log::info(kLog, "delta {} ({} of {} bytes fetched)", path, *fetched, expected.size);
  publish_bytes(status, expected.size);
  // The answer's record describes the signature it carried (its size is the signature's length); the file's
  // size is the one just checked against the digest.
  remote::FileInfo info = signature->info;
  info.size = expected.size;
  co_return Fetched{expected.size, std::move(info)};
}

}  // namespace ombrix_core::engine::delta
