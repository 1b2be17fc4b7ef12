/*
 * Decides and starts hydrations of single files and runs the sweep over pinned roots. A hydration
 * takes the path's gate and lets fetch_start do one of three things: join the Reader already in
 * the engine's downloads map, queue a new download on the scheduler, or decide that nothing is to
 * be fetched. It then drops the gate and either waits on the Reader or checks that a local file is
 * there. The sweep copies the ledger's pins and walks each root's server listing depth first,
 * sorting entries on the blocking pool. It then runs file_step for the stale files, kSweepWidth at
 * a time, and each step reports back over a channel.
 */
#include "ombrix-core/engine/cache.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/view.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core::engine::cache {

namespace {

// False also when the metadata call itself fails, so an unreadable local file counts as no local
// copy.
bool is_regular(const os::Path& file) {
  auto meta = os::metadata(file);
  return meta && meta->kind == os::Kind::Regular;
}

}  // namespace

Task<IoResult<void>> Cache::hydrate(RelPath path, std::optional<model::Observation> expected,
                                    std::optional<os::Path> base) {
  // A plain forward: same arguments, same result.
  co_return co_await hydrate_observed(std::move(path), expected, std::move(base));
}

Task<IoResult<void>> Cache::hydrate_observed(RelPath path, std::optional<model::Observation> expected,
                                             std::optional<os::Path> base) {
  // Declared outside the block so the decision outlives the gate's guard.
  IoResult<std::shared_ptr<download::Reader>> started;
  {
    // The gate puts decisions for one path in order. A second request waits here until the first
    // has put its Reader in the downloads map, then fetch_start finds that Reader and joins it
    // instead of stating or downloading again.
    auto gate = engine_.transfers().hydrate_gate(path);
    auto guard = co_await gate->lock();
    started = co_await fetch_start(engine_, path, expected, std::move(base));
  }
  // The guard is released by now, so waiting on the download below does not stop later requests
  // for the same path from joining it.
  if (!started) co_return std::unexpected(std::move(started.error()));
  // A Reader means a download was joined or started, and its outcome (for example "download
  // failed") becomes this request's result.
  if (*started) co_return co_await (*started)->done();
  // No Reader means nothing was fetched (pending upload, current copy or unreachable server).
  // Success then rests only on a local file being present, and Missing maps to ENOENT.
  auto meta = os::metadata(engine_.store().backing(path));
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  if (meta->kind == os::Kind::Missing) co_return std::unexpected(IoError::from_errno(ENOENT));
  co_return IoResult<void>{};
}

bool Cache::pinned(const RelPath& path) const {
  // A path matches a pin by equality or by lying below it. The scan runs on every call, and the
  // sweep calls it once per folder and once per file step.
  return engine_.with_ledger([&](const Ledger& ledger) {
    for (const RelPath& root : ledger.pins()) {
      if (path == root || path.is_descendant_of(root)) return true;
    }
    return false;
  });
}

Task<IoResult<std::shared_ptr<download::Reader>>> fetch_start(Engine& engine, RelPath path,
                                                              std::optional<model::Observation> expected,
                                                              std::optional<os::Path> base) {
  using Out = IoResult<std::shared_ptr<download::Reader>>;
  // Joining comes before the pending and fate checks, so a download already running for this path
  // is shared whatever the ledger says now.
  auto joined = engine.transfers().downloads.with([&](download::Downloads& map) -> std::shared_ptr<download::Reader> {
    auto it = map.find(path);
    return it == map.end() ? nullptr : it->second;
  });
  // hydrate_observed then waits on the same Reader as the request that started it.
  if (joined) co_return joined;

  // A path with local data not yet uploaded keeps it: the upload comes first.
  auto [recorded, pending] = engine.with_ledger([&](const Ledger& ledger) {
    return std::pair(ledger.observation(path), ledger.pending().contains(path));
  });
  // No request is sent. hydrate_observed then succeeds only if the local file exists.
  if (pending) co_return Out(nullptr);

  // For a pending move the server still holds the file under its old name, so the stat goes to
  // incoming->upstream while the local path stays the new one. For example, hydrating moved/g
  // after a move f -> moved/g sends "HEAD /f".
  RelPath remote = path;
  {
    auto fates = engine.fates();
    if (auto it = fates.find(path); it != fates.end()) {
      // A path whose pending work removes it fails before any request is sent.
      if (it->second.gone()) co_return std::unexpected(IoError::of_kind(IoKind::NotFound));
      if (const auto* incoming = it->second.incoming()) remote = incoming->upstream;
    }
  }
  const os::Path local = engine.store().backing(path);

  model::Observation server;
  // A caller-supplied observation, such as one from a sweep listing, skips the stat entirely.
  if (expected) {
    server = *expected;
  } else {
    auto info = co_await engine.remote()->stat(remote.as_file());
    if (!info) {
      remote::Error& e = info.error();
      // NotFound and PermissionDenied are answers from the server and fail even when a local copy
      // exists. Other failures fall back to the cache only if a regular local file is there.
      if (e.is(remote::ErrorKind::NotFound) || e.is(remote::ErrorKind::PermissionDenied) || !is_regular(local)) {
        co_return std::unexpected(remote::to_io_error(std::move(e)));
      }
      log::debug(download::kTarget, "hydrate {} unreachable, serving the cache: {}", path.str(), e.display());
      // Serving the cache: hydrate_observed will confirm the local file and succeed.
      co_return Out(nullptr);
    }
    server = model::Observation::of(*info);
  }

  // Skipped only when the ledger's recorded version equals the server's and the local file really
  // exists. A recorded version whose local file was deleted is fetched again.
  if (recorded == server && is_regular(local)) co_return Out(nullptr);

  // Parent folders come before the part file, which is created beside the local file. For "x/y/z"
  // with no local x, this creates x/y.
  if (auto made = os::make_dirs(local.parent_path()); !made) co_return std::unexpected(std::move(made.error()));
  auto part = download::create_part(local);
  if (!part) co_return std::unexpected(std::move(part.error()));

  // Starts at 0 bytes, running. The scheduler gets the sender, and every joiner reads the one
  // receiver through the shared Reader.
  auto [tx, rx] = runtime::watch(DownloadProgress{0, DownloadStatus::running()});
  auto reader = std::make_shared<download::Reader>(download::Reader{std::move(rx)});
  // Inserted before the stream is queued and while the caller still holds the gate, so the next
  // request through the gate finds it.
  engine.transfers().downloads.with([&](download::Downloads& map) { map.insert_or_assign(path, reader); });
  // decided_on carries the local file's stamp taken at decision time, handed to the scheduler
  // along with the expected version.
  engine.scheduler().stream(StreamRequest{.path = path,
                                          .part = std::move(*part),
                                          .status = std::move(tx),
                                          .expected = server,
                                          .base = std::move(base),
                                          .decided_on = download::stamp_of(local)});
  co_return Out(std::move(reader));
}

namespace {

// Sends whether the file was fetched when the step ends, however it ends, so the sweep never waits for a
// step that is gone.
class Report {
 public:
  explicit Report(runtime::Sender<bool> to) : to_(std::move(to)) {}
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  // Runs on every exit, including when the coroutine frame is destroyed by an abort from Steps, so
  // each step sends one value.
  ~Report() { to_.send(fetched); }
  bool fetched = false;

 private:
  runtime::Sender<bool> to_;
};

Task<void> file_step(std::shared_ptr<Engine> engine, RelPath child, model::Observation observation,
                     runtime::Sender<bool> done) {
  // Constructed first so it is destroyed last, after the hydration's outcome is known.
  Report report(std::move(done));
  Cache cache(*engine);
  // Checked again at step time, so a pin removed while the walk ran stops its files before any
  // request.
  if (!cache.pinned(child)) co_return;
  // The listing's observation is passed as expected, so no stat is sent per file.
  auto hydrated = co_await cache.hydrate_observed(child, observation, std::nullopt);
  if (!hydrated) {
    log::debug(kTarget, "pin {}: {}", child.str(), hydrated.error().display());
    co_return;
  }
  // Set only on success. A step that was not pinned, failed or was aborted reports false.
  report.fetched = true;
}

}  // namespace

namespace {

// What one listed folder adds to a sweep: its subfolders to walk, its files, and those of them whose local
// copy is not current.
struct Listed {
  std::vector<RelPath> folders;
  // Files whose local copy is not current, each with the listing's observation to pass on as the
  // expected version.
  std::vector<std::pair<RelPath, model::Observation>> stale;
  // Every file entry kept, current or not. This is the total in the sweep's summary.
  std::int32_t files = 0;
};

// Notes `listing` in the view and sorts its entries. The view reads local metadata, and a stat of a name in a
// folder that was never populated waits for the platform to populate it: run it on the blocking pool.
Listed sort_listing(Engine& engine, const RelPath& dir, const std::vector<remote::FileInfo>& listing) {
  View view(engine);
  view.note(dir, listing);
  Listed out;
  for (const remote::FileInfo& entry : listing) {
    RelPath child = dir.join(entry.name);
    // A name that is empty, "." or ".." or holds a '/' would not name an entry of this folder: "../x"
    // would come out as "dir/x", another file than the server listed.
    if (child == dir || child.parent_or_root() != dir || child.name() != entry.name) continue;
    if (entry.is_dir) {
      out.folders.push_back(std::move(child));
      continue;
    }
    ++out.files;
    model::Observation observation = model::Observation::of(entry);
    // Counted above before this check, so the total includes files that need no fetch.
    if (view.current(child, observation)) continue;
    out.stale.emplace_back(std::move(child), observation);
  }
  return out;
}

// Aborts the file steps still running when the sweep ends early (cancelled with its scheduler), so none of
// them goes on without it.
class Steps {
 public:
  Steps() = default;
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  // Only unfinished steps are aborted; finished handles are left alone.
  ~Steps() {
    for (auto& step : running_) {
      if (!step.is_finished()) step.abort();
    }
  }
  void add(runtime::JoinHandle<void> step) {
    // Finished handles are dropped first, so the vector tracks roughly the running steps rather
    // than one handle per stale file.
    std::erase_if(running_, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
    running_.push_back(std::move(step));
  }

 private:
  std::vector<runtime::JoinHandle<void>> running_;
};

}  // namespace

Task<void> hydrate_subtree(std::shared_ptr<Engine> engine, RelPath root) {
  Cache cache(*engine);
  // Depth first: the folder pushed last is listed next.
  std::vector<RelPath> stack{root};
  std::vector<std::pair<RelPath, model::Observation>> files;
  std::int32_t total = 0;
  std::int32_t fetched = 0;

  while (!stack.empty()) {
    RelPath dir = std::move(stack.back());
    stack.pop_back();
    // The root passes as a pin itself and its subfolders pass as descendants. A folder unpinned
    // during the walk is skipped along with everything below it.
    if (!cache.pinned(dir)) continue;
    auto listing = co_await engine->remote()->ls(dir.as_dir());
    if (!listing) {
      // A root that cannot be listed is hydrated on its own as a file, and no summary is logged
      // for it.
      if (dir == root) {
        auto hydrated = co_await cache.hydrate(root, std::nullopt, std::nullopt);
        if (!hydrated) log::debug(kTarget, "pin {}: {}", root.str(), hydrated.error().display());
        co_return;
      }
      // A subfolder that cannot be listed is logged and passed over, so its files are neither
      // fetched nor counted.
      log::debug(kTarget, "pin {}: {}", dir.str(), listing.error().display());
      continue;
    }
    // The job owns a shared engine and copies of dir and the listing, so it reads nothing from
    // this coroutine's frame.
    auto job = [engine, dir, listing = std::move(*listing)] { return IoResult<Listed>(sort_listing(*engine, dir, listing)); };
    // Runs on the blocking pool because sort_listing stats local files. Such a stat can wait for
    // the platform to populate a folder, and that handler needs runtime threads.
    auto sorted = co_await runtime::run_blocking(engine->runtime(), std::move(job));
    if (!sorted) {
      log::debug(kTarget, "pin {}: {}", dir.str(), sorted.error().display());
      continue;
    }
    for (RelPath& folder : sorted->folders) stack.push_back(std::move(folder));
    for (auto& file : sorted->stale) files.push_back(std::move(file));
    total += sorted->files;
  }

  // tx is copied into each step, and each step's Report sends exactly one bool.
  auto [tx, rx] = runtime::channel<bool>();
  Steps steps;
  std::size_t next = 0;
  std::size_t running = 0;
  // Fills free slots up to kSweepWidth, then waits for one report before freeing its slot. With 20
  // stale files, 6 start, and each report lets one more start until all 20 have reported.
  while (next < files.size() || running > 0) {
    while (running < kSweepWidth && next < files.size()) {
      auto& [child, observation] = files[next++];
      steps.add(runtime::spawn(engine->runtime(), file_step(engine, child, observation, tx)));
      ++running;
    }
    auto one = co_await rx.recv();
    --running;
    // An empty receive counts as a finished step that fetched nothing.
    if (one && *one) ++fetched;
  }
  // fetched counts successful hydrations of stale files, while total counts every file listed.
  log::info(kTarget, "pin {}: {} of {} fetched", root.str(), fetched, total);
}

Task<void> sweep_pins(std::shared_ptr<Engine> engine) {
  // Pins are copied out so the ledger is not held while the sweep waits.
  std::vector<RelPath> roots = engine->with_ledger([](const Ledger& ledger) {
    return std::vector<RelPath>(ledger.pins().begin(), ledger.pins().end());
  });
  // Roots run one at a time, so a pin that lies below another pinned root is swept again on its
  // own.
  for (RelPath& root : roots) co_await hydrate_subtree(engine, std::move(root));
}

}  // namespace ombrix_core::engine::cache
