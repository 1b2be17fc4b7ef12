#include "ombrix-core/model.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "ombrix-core/os/file_time.hpp"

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
  return make(size, os::system_time_of(last_write));
}

Observation Observation::make(std::uint64_t size, std::optional<std::chrono::system_clock::time_point> mtime) {
  if (!mtime || mtime->time_since_epoch().count() < 0) return Observation{size, 0};
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(mtime->time_since_epoch());
  return Observation{size, unix_seconds(*mtime), static_cast<std::uint16_t>(since.count() % 1000)};
}

Observation Observation::refined(const std::optional<Observation>& other) const {
  if (millis != 0 || !other || !(*other == *this)) return *this;
  return Observation{size, time, other->millis};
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

template <class T>
std::string join_display(std::span<const T> items) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", item);
  }
  return out;
}

// One call of `coalesce`. Everything it knows of one path sits in one slot, found through an open-addressing
// hash table, so each operation costs one lookup per path and `known` is consulted once per path; only the
// paths that hold something are put in order, once, at the end.
//
// A slot copies no path: it points at the paths of the batch itself (the operations and folded plans, which
// outlive the call), so a long batch allocates nothing per operation and its slots stay small enough that the
// working set grows with the paths by a few dozen bytes each.
class Coalescer {
 public:
  explicit Coalescer(const Known& known) : known_(known) {}

  // Folded plans are facts: they neither consult `known` nor look at what a path held before.
  void take_folded(const Plan& plan);
  void take(const Operation& op);
  // The plans, in output order: moves (or the saves of a cycle), saves of local data, removals of files the
  // server held, then the folded directory removals.
  std::vector<Plan> finish();

 private:
  // What one path holds after the batch so far.
  enum class Holds : std::uint8_t {
    Untouched,  // nothing said yet: what the server has
    Local,      // new local data; `ref` is a possible copy source (or null)
    Carried,    // the server content that was at `ref` (never null), moved here unchanged
    Gone,       // nothing
  };
  struct Slot {
    const RelPath* path;
    const Observation* known;      // the ledger's last observation, or null
    const RelPath* ref = nullptr;  // see `Holds`
    const Slot* carrier = nullptr; // the first slot (in path order) that carries this origin's content
    Holds holds = Holds::Untouched;
    bool origin = false;           // listed in `origins_`

    void set(Holds h, const RelPath* r) { holds = h, ref = r; }
    bool has_data() const { return holds == Holds::Local || holds == Holds::Carried; }
  };

  Slot& slot(const RelPath& p) {
    auto it = index_.find(p.view());
    if (it != index_.end()) return *it->second;
    auto k = known_.find(p);
    Slot& s = slots_.emplace_back(Slot{&p, k == known_.end() ? nullptr : &k->second});
    index_.emplace(p.view(), &s);  // the key views the batch's own text, which outlives the call
    return s;
  }
  Slot* find(const RelPath& p) const {
    auto it = index_.find(p.view());
    return it == index_.end() ? nullptr : it->second;
  }
  void add_origin(Slot& s) {
    if (s.origin) return;
    s.origin = true;
    origins_.push_back(&s);
  }
  // A path the server held and that the batch touches for the first time becomes an origin.
  Slot& touch(const RelPath& p) {
    Slot& s = slot(p);
    if (s.known && s.holds == Holds::Untouched) add_origin(s);
    return s;
  }
  std::optional<Observation> known_of(const RelPath& p) const {
    if (const Slot* s = find(p)) return s->known ? std::optional<Observation>(*s->known) : std::nullopt;
    auto found = known_.find(p);
    return found == known_.end() ? std::nullopt : std::optional<Observation>(found->second);
  }

  const Known& known_;
  std::deque<Slot> slots_;  // a deque: slots never move, so pointers to them stay valid
  boost::unordered_flat_map<std::string_view, Slot*, PathHash> index_;
  std::vector<Slot*> origins_;        // paths the server held before the batch, in order of first touch
  std::vector<const RelPath*> dirs_;  // folded directory removals, in order
};

void Coalescer::take_folded(const Plan& plan) {
  if (const Plan::Save* save = plan.save()) {
    Slot& s = slot(save->path);
    if (save->expected) add_origin(s);
    s.set(Holds::Local, save->base ? &*save->base : nullptr);
  } else if (const Plan::Move* m = plan.move()) {
    Slot& source = slot(m->path);
    add_origin(source);
    slot(m->dest).set(Holds::Carried, &m->path);
    source.set(Holds::Gone, nullptr);
  } else if (const Plan::Remove* r = plan.remove()) {
    if (r->dir) {
      dirs_.push_back(&r->path);
    } else {
      Slot& s = slot(r->path);
      add_origin(s);
      s.set(Holds::Gone, nullptr);
    }
  }
}

void Coalescer::take(const Operation& op) {
  switch (op.kind) {
    case Operation::Kind::Create:
      touch(op.path).set(Holds::Local, nullptr);
      break;
    case Operation::Kind::Write: {
      Slot& s = touch(op.path);
      const RelPath* base = nullptr;
      if (s.holds == Holds::Untouched) {
        if (s.known) base = &op.path;
      } else if (s.holds != Holds::Gone) {
        base = s.ref;  // a Carried origin, or a Local base (possibly none)
      }
      s.set(Holds::Local, base);
      break;
    }
    case Operation::Kind::Move: {
      if (op.path == op.to) break;
      Slot& s = touch(op.path);
      Slot& d = touch(op.to);
      if (s.holds == Holds::Untouched) {
        d.set(s.known ? Holds::Carried : Holds::Local, s.known ? &op.path : nullptr);
      } else if (s.holds != Holds::Gone) {
        d.set(s.holds, s.ref);
      } else {
        d.set(Holds::Local, nullptr);
      }
      s.set(Holds::Gone, nullptr);
      break;
    }
    case Operation::Kind::Remove:
      touch(op.path).set(Holds::Gone, nullptr);
      break;
  }
}

std::vector<Plan> Coalescer::finish() {
  // The paths that hold data, local or carried, in path order: this order fixes the order of the saves and
  // which carrier of an origin counts. (Paths left empty need no order: they are found through `origins_`.)
  std::vector<Slot*> content;
  content.reserve(slots_.size());
  for (Slot& s : slots_) {
    if (s.has_data()) content.push_back(&s);
  }
  std::sort(content.begin(), content.end(), [](const Slot* a, const Slot* b) { return *a->path < *b->path; });
  for (const Slot* s : content) {
    if (s->holds != Holds::Carried) continue;
    Slot* o = find(*s->ref);
    if (o && !o->carrier) o->carrier = s;
  }

  // Content that only changed place: from each origin to its first carrier elsewhere.
  std::vector<std::pair<RelPath, RelPath>> moves;
  for (const Slot* o : origins_) {
    if (o->carrier && o->carrier != o) moves.emplace_back(*o->path, *o->carrier->path);
  }
  std::set<RelPath> cycles = cycle_members(moves);

  std::vector<Plan> plans;
  plans.reserve(moves.size() + content.size() + origins_.size() + dirs_.size());
  // Removals where a path the server held is gone (an origin with a carrier is the move's or the cycle save's).
  // One of a file that the batch puts content below (the file was replaced by a folder) goes first: the saves
  // and moves into the folder need the file gone from the server before the folder can be made there.
  PathViews above_content;  // views of the paths' own texts, which outlive its use
  auto note_ancestors = [&](const RelPath& p) {
    std::string_view v = p.view();
    for (std::size_t slash = v.rfind('/'); slash != std::string_view::npos && slash > 0; slash = v.rfind('/', slash - 1))
      if (!above_content.insert(v.substr(0, slash)).second) break;
  };
  for (const auto& [o, d] : moves) note_ancestors(d);
  for (const Slot* s : content) note_ancestors(*s->path);
  std::vector<const RelPath*> removals_first, removals;
  for (const Slot* o : origins_) {
    if (o->carrier || o->holds != Holds::Gone || !o->known) continue;
    (above_content.contains(o->path->view()) ? removals_first : removals).push_back(o->path);
  }
  for (const RelPath* r : removals_first) plans.emplace_back(Plan::Remove{*r, false});
  for (auto& [o, d] : moves) {
    std::optional<Observation> k = known_of(o);
    if (k && !cycles.contains(o)) {
      plans.emplace_back(Plan::Move{std::move(o), std::move(d), *k});
    } else {
      std::optional<Observation> expected = known_of(d);
      plans.emplace_back(Plan::Save{std::move(d), k ? std::optional<RelPath>(std::move(o)) : std::nullopt, expected});
    }
  }
  for (const Slot* s : content) {
    if (s->holds != Holds::Local) continue;
    const RelPath* b = s->ref;
    std::optional<RelPath> base;
    if (b && *b != *s->path && known_of(*b)) base = *b;
    plans.emplace_back(Plan::Save{*s->path, std::move(base), s->known ? std::optional<Observation>(*s->known) : std::nullopt});
  }
  for (const RelPath* r : removals) plans.emplace_back(Plan::Remove{*r, false});
  for (const RelPath* d : dirs_) plans.emplace_back(Plan::Remove{*d, true});
  return plans;
}

}  // namespace

std::vector<Plan> coalesce(std::span<const std::pair<Seq, Plan>> folded, std::span<const Operation> ops,
                           const Known& known) {
  Coalescer c(known);
  for (const auto& [seq, plan] : folded) c.take_folded(plan);
  for (const Operation& op : ops) c.take(op);
  return c.finish();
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
