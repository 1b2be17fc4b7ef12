#include "ombrix-core/engine/view.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace ombrix_core::engine {

namespace {

struct LocalMeta {
  std::uint64_t size = 0;
  std::filesystem::file_time_type last_write;
};

// Metadata of a local entry, links followed; none when it cannot be read.
std::optional<LocalMeta> local_meta(const std::filesystem::path& file) {
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  LocalMeta meta;
  if (std::filesystem::is_regular_file(status)) {
    meta.size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
  }
  meta.last_write = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return meta;
}

remote::FileInfo made_up(std::string_view name, std::uint64_t size, remote::SystemTime mtime) {
  remote::FileInfo info;
  info.name = std::string(name);
  info.size = size;
  info.mtime = mtime;
  return info;
}

remote::FileInfo from_local(std::string_view name, const LocalMeta& meta) {
  auto mtime = std::chrono::time_point_cast<remote::SystemTime::duration>(
      std::chrono::file_clock::to_sys(meta.last_write));
  return made_up(name, meta.size, mtime);
}

bool listed(const std::vector<remote::FileInfo>& listing, std::string_view name) {
  return std::any_of(listing.begin(), listing.end(), [&](const auto& e) { return e.name == name; });
}

}  // namespace

std::vector<remote::FileInfo> View::merge(const RelPath& dir, std::vector<remote::FileInfo> listing) const {
  auto fates = engine_.fates();
  std::erase_if(listing, [&](const remote::FileInfo& entry) {
    auto it = fates.find(dir.join(entry.name));
    return it != fates.end() && it->second.gone();
  });

  for (const auto& [path, fate] : fates) {
    const auto* incoming = fate.incoming();
    if (!incoming || path.parent_or_root() != dir || listed(listing, path.name())) continue;
    if (auto meta = local_meta(engine_.store().backing(path))) {
      listing.push_back(from_local(path.name(), *meta));
    } else {
      listing.push_back(made_up(path.name(), incoming->observation.size,
                                remote::SystemTime(std::chrono::seconds(incoming->observation.time))));
    }
  }

  std::vector<RelPath> local_only = engine_.with_ledger([&](const Ledger& ledger) {
    std::vector<RelPath> out;
    for (const RelPath& p : ledger.pending()) {
      if (p.parent_or_root() == dir && ledger.local_only(p)) out.push_back(p);
    }
    return out;
  });
  for (const RelPath& path : local_only) {
    if (listed(listing, path.name())) continue;
    if (auto meta = local_meta(engine_.store().backing(path))) listing.push_back(from_local(path.name(), *meta));
  }
  return listing;
}

void View::note(const RelPath& dir, const std::vector<remote::FileInfo>& entries) const {
  auto fates = engine_.fates();
  engine_.with_ledger([&](Ledger& ledger) {
    for (const remote::FileInfo& entry : entries) {
      if (entry.is_dir) continue;
      RelPath path = dir.join(entry.name);
      model::Observation server = model::Observation::of(entry);
      if (ledger.pending().contains(path) || fates.contains(path) || ledger.observation(path) == server) continue;
      if (auto meta = local_meta(engine_.store().backing(path))) {
        if (model::Observation::of_local(meta->size, meta->last_write) != server) continue;
      }
      ledger.observe(path, server);
    }
  });
}

std::optional<model::Observation> View::seen(const RelPath& path) const {
  return engine_.with_ledger([&](const Ledger& ledger) { return ledger.observation(path); });
}

bool View::dirty(const RelPath& path) const {
  return engine_.with_ledger([&](const Ledger& ledger) { return ledger.pending().contains(path); });
}

bool View::current(const RelPath& path, const model::Observation& observed) const {
  auto [pending, same] = engine_.with_ledger([&](const Ledger& ledger) {
    return std::pair(ledger.pending().contains(path), ledger.observation(path) == observed);
  });
  if (pending) return true;
  if (!same) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(engine_.store().backing(path), ec);
}

}  // namespace ombrix_core::engine
