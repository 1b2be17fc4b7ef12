#include "ombrix-core/engine/view.hpp"

#include <algorithm>
#include <chrono>

#include "ombrix-core/os/file_time.hpp"

namespace ombrix_core::engine {

namespace {

remote::FileInfo made_up(std::string_view name, std::uint64_t size, remote::SystemTime mtime) {
  remote::FileInfo info;
  info.name = std::string(name);
  info.size = size;
  info.mtime = mtime;
  return info;
}

remote::FileInfo from_local(std::string_view name, const port::LocalMeta& meta) {
  return made_up(name, meta.size, os::system_time_of(meta.last_write));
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
    if (auto meta = engine_.store().metadata(path)) {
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
    if (auto meta = engine_.store().metadata(path)) listing.push_back(from_local(path.name(), *meta));
  }
  return listing;
}

void View::note(const RelPath& dir, const std::vector<remote::FileInfo>& entries) const {
  auto fates = engine_.fates();
  // Found under the state lock, checked against the local files without it (a local read may wait for a
  // platform callback that needs the lock), recorded under it again only if nothing happened to the path
  // meanwhile: no local write came, and the ledger's observation is still the one found. An upload that was
  // journaled, played and settled in between leaves nothing pending but its own observation, newer than the
  // listing's.
  enum class Step {
    Refine,     // the version the ledger holds, whose millisecond it lacked (an upload's answer has none)
    Observe,    // a version the ledger does not hold, to record if the local copy is that one
    Supersede,  // another version than the one last synced, not recorded: local work is pending, or the
                // local copy is not (or may not be) that version
  };
  struct Candidate {
    RelPath path;
    model::Observation server;
    std::optional<model::Observation> found;  // the ledger's observation when the candidate was taken
    Step step;
  };
  std::vector<Candidate> candidates = engine_.with_ledger([&](const Ledger& ledger) {
    std::vector<Candidate> out;
    for (const remote::FileInfo& entry : entries) {
      if (entry.is_dir) continue;
      RelPath path = dir.join(entry.name);
      model::Observation server = model::Observation::of(entry);
      auto found = ledger.observation(path);
      if (found && *found == server) {
        if (found->millis == 0 && server.millis != 0)
          out.push_back(Candidate{std::move(path), server, found, Step::Refine});
        continue;
      }
      bool pending = ledger.pending().contains(path) || fates.contains(path);
      if (pending && !found) continue;
      out.push_back(Candidate{std::move(path), server, found, pending ? Step::Supersede : Step::Observe});
    }
    return out;
  });
  // The local copy is the server's version when it matches it and cannot be the last synced one: a file
  // that lacks the millisecond matches both versions of a change within the second. A local copy that cannot
  // be read at all does not stand against the server's.
  for (Candidate& c : candidates) {
    if (c.step != Step::Observe) continue;
    auto meta = engine_.store().metadata(c.path);
    if (!meta) continue;
    auto local = model::Observation::of_local(meta->size, meta->last_write);
    if (local != c.server || (c.found && local == *c.found)) c.step = Step::Supersede;
  }
  std::erase_if(candidates, [](const Candidate& c) { return c.step == Step::Supersede && !c.found; });
  if (candidates.empty()) return;
  engine_.with_ledger([&](Ledger& ledger) {
    ledger.transaction([&] {
      for (const Candidate& c : candidates) {
        auto now = ledger.observation(c.path);
        if (now.has_value() != c.found.has_value() || (now && !now->identical(*c.found))) continue;
        if (c.step == Step::Supersede) {
          ledger.supersede(c.path, c.server);
        } else if (c.step == Step::Refine || !ledger.pending().contains(c.path)) {
          ledger.observe(c.path, c.server);
        }
      }
    });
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
  auto meta = engine_.store().metadata(path);
  return meta && meta->regular;
}

}  // namespace ombrix_core::engine
