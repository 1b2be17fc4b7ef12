#include "ombrix-core/model.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ombrix_core::model {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Observation Observation::of(const remote::FileInfo& info) {
  return make(info.size.value_or(0), info.mtime);
}

Observation Observation::of_local(std::uint64_t size, std::filesystem::file_time_type last_write) {
  return make(size, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                        std::chrono::file_clock::to_sys(last_write)));
}

Observation Observation::make(std::uint64_t size, std::optional<std::chrono::system_clock::time_point> mtime) {
  return Observation{size, mtime ? unix_seconds(*mtime) : 0};
}

bool related(const RelPath& a, const RelPath& b) {
  return a == b || a.is_descendant_of(b) || b.is_descendant_of(a);
}

RelPath below_start(const RelPath& p) {
  // A component may hold any byte but '/', so "\0" is the least component: p + "/\0" is the least text of a
  // path below p.
  return p.join(std::string_view("\0", 1));
}

const RelPath& Plan::path() const {
  return std::visit([](const auto& p) -> const RelPath& { return p.path; }, action);
}

Plan::Paths Plan::paths() const {
  if (const Save* s = save()) return s->base ? Paths{{&s->path, &*s->base}, 2} : Paths{{&s->path, nullptr}, 1};
  if (const Move* m = move()) return Paths{{&m->path, &m->dest}, 2};
  return Paths{{&remove()->path, nullptr}, 1};
}

bool Plan::touches(const RelPath& p) const {
  for (const RelPath* q : paths()) {
    if (related(p, *q)) return true;
  }
  return false;
}

char Plan::letter() const {
  if (save()) return 's';
  if (move()) return 'm';
  return remove()->dir ? 'd' : 'r';
}

namespace {

// What one path holds after the batch, while `coalesce` works.
struct Content {
  enum class Kind : std::uint8_t {
    Local,    // new local data; `ref` is a possible copy source
    Carried,  // the server content that was at `ref` (always present), moved here unchanged
    Gone,     // nothing
  };
  Kind kind;
  std::optional<RelPath> ref;
};

template <class T>
std::string join_display(std::span<const T> items) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", item);
  }
  return out;
}

}  // namespace

std::vector<Plan> coalesce(std::span<const std::pair<Seq, Plan>> folded, std::span<const Operation> ops,
                           const Known& known) {
  std::map<RelPath, Content> content;
  // Paths the server held before the batch and that the batch touches, in order of first appearance. The
  // set beside the list keeps membership tests constant-time, so the whole fold stays O(n log n).
  std::vector<RelPath> origins;
  std::unordered_set<RelPath> origin_set;
  std::vector<RelPath> dirs;

  auto known_of = [&](const RelPath& p) -> const Observation* {
    auto it = known.find(p);
    return it == known.end() ? nullptr : &it->second;
  };
  auto add_origin = [&](const RelPath& p) {
    if (origin_set.insert(p).second) origins.push_back(p);
  };
  auto touch = [&](const RelPath& p) {
    if (known_of(p) && !content.contains(p)) add_origin(p);
  };
  auto set = [&](const RelPath& p, Content::Kind kind, std::optional<RelPath> ref) {
    content.insert_or_assign(p, Content{kind, std::move(ref)});
  };

  // Folded plans are facts: they neither consult `known` nor look at what a path held before.
  for (const auto& [seq, plan] : folded) {
    if (const Plan::Save* s = plan.save()) {
      if (s->expected) add_origin(s->path);
      set(s->path, Content::Kind::Local, s->base);
    } else if (const Plan::Move* m = plan.move()) {
      add_origin(m->path);
      set(m->dest, Content::Kind::Carried, m->path);
      set(m->path, Content::Kind::Gone, std::nullopt);
    } else if (const Plan::Remove* r = plan.remove()) {
      if (r->dir) {
        dirs.push_back(r->path);
      } else {
        add_origin(r->path);
        set(r->path, Content::Kind::Gone, std::nullopt);
      }
    }
  }

  for (const Operation& op : ops) {
    switch (op.kind) {
      case Operation::Kind::Create:
        touch(op.path);
        set(op.path, Content::Kind::Local, std::nullopt);
        break;
      case Operation::Kind::Write: {
        touch(op.path);
        std::optional<RelPath> base;
        auto it = content.find(op.path);
        if (it == content.end()) {
          if (known_of(op.path)) base = op.path;
        } else if (it->second.kind != Content::Kind::Gone) {
          base = it->second.ref;  // a Carried origin, or a Local base (possibly none)
        }
        set(op.path, Content::Kind::Local, std::move(base));
        break;
      }
      case Operation::Kind::Move: {
        const RelPath& s = op.path;
        const RelPath& d = op.to;
        if (s == d) break;
        touch(s);
        touch(d);
        Content moved{Content::Kind::Local, std::nullopt};
        auto it = content.find(s);
        if (it == content.end()) {
          if (known_of(s)) moved = Content{Content::Kind::Carried, s};
        } else if (it->second.kind != Content::Kind::Gone) {
          moved = it->second;
        }
        content.insert_or_assign(d, std::move(moved));
        set(s, Content::Kind::Gone, std::nullopt);
        break;
      }
      case Operation::Kind::Remove:
        touch(op.path);
        set(op.path, Content::Kind::Gone, std::nullopt);
        break;
    }
  }

  // For every origin, the first path (in path order) that carries its content. The keys view into
  // `content`'s nodes and `origins`, which stay put from here on.
  std::unordered_map<std::string_view, const RelPath*> carrier;
  for (const auto& [p, c] : content) {
    if (c.kind == Content::Kind::Carried) carrier.try_emplace(c.ref->view(), &p);
  }

  std::vector<std::pair<RelPath, RelPath>> moves;
  for (const RelPath& o : origins) {
    auto it = carrier.find(o.view());
    if (it != carrier.end() && *it->second != o) moves.emplace_back(o, *it->second);
  }
  std::set<RelPath> cycles = cycle_members(moves);

  auto known_copy = [&](const RelPath& p) -> std::optional<Observation> {
    const Observation* k = known_of(p);
    return k ? std::optional<Observation>(*k) : std::nullopt;
  };

  std::vector<Plan> plans;
  for (const auto& [o, d] : moves) {
    const Observation* k = known_of(o);
    if (k && !cycles.contains(o)) {
      plans.emplace_back(Plan::Move{o, d, *k});
    } else {
      plans.emplace_back(Plan::Save{d, k ? std::optional<RelPath>(o) : std::nullopt, known_copy(d)});
    }
  }
  for (const auto& [p, c] : content) {
    if (c.kind != Content::Kind::Local) continue;
    std::optional<RelPath> base;
    if (c.ref && *c.ref != p && known_of(*c.ref)) base = c.ref;
    plans.emplace_back(Plan::Save{p, std::move(base), known_copy(p)});
  }
  for (const RelPath& o : origins) {
    if (carrier.contains(o.view())) continue;
    auto it = content.find(o);
    if (it != content.end() && it->second.kind == Content::Kind::Gone && known_of(o)) {
      plans.emplace_back(Plan::Remove{o, false});
    }
  }
  for (RelPath& d : dirs) plans.emplace_back(Plan::Remove{std::move(d), true});
  return plans;
}

std::set<RelPath> cycle_members(std::span<const std::pair<RelPath, RelPath>> moves) {
  // Each source and each destination occurs once, so the moves form disjoint chains and cycles; a source is a
  // member exactly when following destinations from it leads back to it. One walk per chain: nodes are
  // marked while on the current walk, and meeting such a node closes a cycle.
  std::unordered_map<std::string_view, std::size_t> source_index;
  source_index.reserve(moves.size());
  for (std::size_t i = 0; i < moves.size(); ++i) source_index.try_emplace(moves[i].first.view(), i);

  enum : std::uint8_t { kNew, kOnWalk, kDone };
  std::vector<std::uint8_t> mark(moves.size(), kNew);
  std::vector<std::size_t> walk_pos(moves.size(), 0);
  std::vector<std::size_t> walk;
  std::set<RelPath> members;
  for (std::size_t start = 0; start < moves.size(); ++start) {
    if (mark[start] != kNew) continue;
    walk.clear();
    std::size_t i = start;
    while (true) {
      if (mark[i] == kOnWalk) {
        for (std::size_t k = walk_pos[i]; k < walk.size(); ++k) members.insert(moves[walk[k]].first);
        break;
      }
      if (mark[i] == kDone) break;
      mark[i] = kOnWalk;
      walk_pos[i] = walk.size();
      walk.push_back(i);
      auto next = source_index.find(moves[i].second.view());
      if (next == source_index.end()) break;
      i = next->second;
    }
    for (std::size_t k : walk) mark[k] = kDone;
  }
  return members;
}

std::string render(std::span<const Plan> plans) { return join_display(plans); }
std::string render(std::span<const Operation> ops) { return join_display(ops); }

}  // namespace ombrix_core::model

auto fmt::formatter<ombrix_core::model::Operation>::format(const ombrix_core::model::Operation& op,
                                                           fmt::format_context& ctx) const -> decltype(ctx.out()) {
  using Kind = ombrix_core::model::Operation::Kind;
  switch (op.kind) {
    case Kind::Create:
      return fmt::format_to(ctx.out(), "c {}", op.path);
    case Kind::Write:
      return fmt::format_to(ctx.out(), "w {}", op.path);
    case Kind::Move:
      return fmt::format_to(ctx.out(), "mv {}->{}", op.path, op.to);
    case Kind::Remove:
      break;
  }
  return fmt::format_to(ctx.out(), "rm {}", op.path);
}

auto fmt::formatter<ombrix_core::model::Plan>::format(const ombrix_core::model::Plan& plan,
                                                      fmt::format_context& ctx) const -> decltype(ctx.out()) {
  using Plan = ombrix_core::model::Plan;
  auto out = ctx.out();
  if (const Plan::Save* s = plan.save()) {
    out = fmt::format_to(out, "save {}", s->path);
    if (!s->expected) out = fmt::format_to(out, " (new)");
    if (s->base) out = fmt::format_to(out, " <{}", *s->base);
    return out;
  }
  if (const Plan::Move* m = plan.move()) return fmt::format_to(out, "move {}->{}", m->path, m->dest);
  const Plan::Remove* r = plan.remove();
  return r->dir ? fmt::format_to(out, "rmdir {}", r->path) : fmt::format_to(out, "remove {}", r->path);
}
