#include "ombrix-core/engine/state.hpp"

#include <algorithm>
#include <expected>
#include <unordered_set>

#include <fmt/chrono.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/runtime/panic.hpp"

namespace ombrix_core::engine::state {

namespace {

constexpr std::string_view kTarget = "ombrix_core::engine::state";

using model::PathViews;

template <class F>
void for_each_ancestor(const RelPath& p, F&& f) {
  for (std::optional<RelPath> up = p.parent(); up; up = up->parent()) f(*up);
}

template <class F>
void for_each_op_path(const Operation& op, F&& f) {
  for (std::size_t i = 0; i < op.path_count(); ++i) f(op.path_at(i));
}

// A set of paths that tells whether it holds a path equal to, above or below a given one, in a few hash
// lookups per '/'-separated level and without allocating for the question. It views the texts of the paths
// inserted, which must outlive it.
class RelatedPaths {
 public:
  void insert(const RelPath& p) {
    std::string_view v = p.view();
    if (!paths_.insert(v).second) return;
    // Every strict ancestor of p now has a path below it (the root is nobody's ancestor).
    for (std::size_t slash = v.rfind('/'); slash != std::string_view::npos; slash = v.rfind('/', slash - 1)) {
      if (!above_.insert(v.substr(0, slash)).second) break;  // its ancestors are in already
      if (slash == 0) break;
    }
  }
  bool related(const RelPath& p) const {
    std::string_view v = p.view();
    if (paths_.contains(v) || above_.contains(v)) return true;
    for (std::size_t slash = v.rfind('/'); slash != std::string_view::npos; slash = v.rfind('/', slash - 1)) {
      if (paths_.contains(v.substr(0, slash))) return true;
      if (slash == 0) break;
    }
    return false;
  }

 private:
  PathViews paths_;  // the paths
  PathViews above_;  // strict ancestors of the paths
};

// The paths that `ops`, in order, leave written: a creation or write adds its path, a move carries a written
// source to its destination, a removal ends it. What `State::record` does to the marks, over these operations
// alone. The result views the operations' texts.
PathViews written_by(const std::deque<std::pair<Instant, Operation>>& ops) {
  PathViews written;
  for (const auto& [instant, op] : ops) {
    switch (op.kind) {
      case Operation::Kind::Create:
      case Operation::Kind::Write:
        written.insert(op.path.view());
        break;
      case Operation::Kind::Move:
        if (written.erase(op.path.view()) > 0) written.insert(op.to.view());
        break;
      case Operation::Kind::Remove:
        written.erase(op.path.view());
        break;
    }
  }
  return written;
}

}  // namespace

Duration backoff(std::uint32_t failures) {
  std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
  return std::min<Duration>(std::chrono::seconds(10) * (1u << doublings), std::chrono::seconds(300));
}

Release Release::combine(const Release& other) const {
  if (kind_ == Kind::Blocked || other.kind_ == Kind::Blocked) return blocked();
  if (kind_ == Kind::Free) return other;
  if (other.kind_ == Kind::Free) return *this;
  return at(std::max(at_, other.at_));
}

void Wake::note(const Release& release) {
  if (release.kind() != Release::Kind::At) return;
  if (!at || release.instant() < *at) at = release.instant();
}

// Journal ----------------------------------------------------------------------------------------------------

std::vector<std::pair<Seq, Plan>> Journal::fold(std::span<const Operation> released) {
  // Index the paths of every plan that may be folded. A released path takes every plan with a path equal
  // to, above or below it; a taken plan's paths then do the same. Each index key is removed once its plans
  // are taken, so the whole closure costs O(n log n).
  std::map<RelPath, std::vector<Seq>> index;
  for (const auto& [seq, entry] : entries) {
    if (running.contains(seq) || entry.plan.is_dir_remove()) continue;
    for (const RelPath* p : entry.plan.paths()) index[*p].push_back(seq);
  }
  if (index.empty()) return {};

  std::vector<RelPath> work;
  for (const Operation& op : released) for_each_op_path(op, [&](const RelPath& p) { work.push_back(p); });
  std::set<Seq> taken;
  auto take_key = [&](std::map<RelPath, std::vector<Seq>>::iterator it) {
    for (Seq seq : it->second) {
      if (!taken.insert(seq).second) continue;
      for (const RelPath* p : entries.at(seq).plan.paths()) work.push_back(*p);
    }
    return index.erase(it);
  };
  std::unordered_set<RelPath> seen;
  while (!work.empty() && !index.empty()) {
    RelPath p = std::move(work.back());
    work.pop_back();
    if (!seen.insert(p).second) continue;
    if (auto it = index.find(p); it != index.end()) take_key(it);
    for_each_ancestor(p, [&](const RelPath& up) {
      if (auto it = index.find(up); it != index.end()) take_key(it);
    });
    if (p.is_root()) continue;
    for (auto it = index.lower_bound(model::below_start(p)); it != index.end() && it->first.is_descendant_of(p);) {
      it = take_key(it);
    }
  }

  // Related plans must be folded in the order they were admitted: a later plan may build on an earlier one.
  std::vector<std::pair<std::uint64_t, Seq>> ordered;
  ordered.reserve(taken.size());
  for (Seq seq : taken) ordered.emplace_back(entries.at(seq).order, seq);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::pair<Seq, Plan>> out;
  out.reserve(ordered.size());
  for (const auto& [order, seq] : ordered) out.emplace_back(seq, std::move(*take(seq)));
  return out;
}

void Journal::admit(std::span<const std::pair<Seq, Plan>> pairs, Instant now) {
  for (const auto& [seq, plan] : pairs) admit_one(seq, Plan(plan), now);
}

void Journal::admit(std::span<const Seq> seqs, std::vector<Plan>&& plans, Instant now) {
  // A step's saves come in path order: each is counted just after the one before, without a search.
  auto hint = saves.end();
  for (std::size_t i = 0; i < plans.size(); ++i) admit_one(seqs[i], std::move(plans[i]), now, &hint);
}

void Journal::admit_one(Seq seq, Plan&& plan, Instant now, std::map<RelPath, std::size_t>::iterator* hint) {
  drop(seq);
  std::uint64_t order = next_order++;
  if (const Plan::Save* save = plan.save()) {
    auto it = hint ? saves.try_emplace(*hint, save->path, 0) : saves.try_emplace(save->path, 0).first;
    ++it->second;
    if (hint) *hint = std::next(it);
  }
  entries.insert_or_assign(seq, Entry{std::move(plan), now, 0, order});
  admitted.emplace(order, seq);
}

std::optional<Plan> Journal::take(Seq seq) {
  auto it = entries.find(seq);
  if (it == entries.end()) return std::nullopt;
  std::optional<Plan> plan(std::move(it->second.plan));
  if (const Plan::Save* save = plan->save()) {
    auto counted = saves.find(save->path);
    if (--counted->second == 0) saves.erase(counted);
  }
  admitted.erase(it->second.order);
  entries.erase(it);
  return plan;
}

bool Journal::drop(Seq seq) { return take(seq).has_value(); }

// State ------------------------------------------------------------------------------------------------------

State::State(Ledger ledger, std::shared_ptr<const runtime::Clock> clock)
    : ledger_(std::move(ledger)), clock_(std::move(clock)) {
  if (!clock_) throw Panic("state without a clock");
}

namespace {

// The files SQLite keeps beside a database (write-ahead log, its index, rollback journal): they belong to
// that file and would be applied to another one put at its name.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// True when something (a link too) is known to be at `path`; an entry that cannot be looked at is left to
// the rename to report.
bool occupied(const os::Path& path) {
  auto meta = os::link_metadata(path);
  return meta && meta->kind != os::Kind::Missing;
}

// "<name>.<UTC time>.old" beside `file` ("ombrix.db.20261214T093000Z.old"), with a counter before ".old"
// when that name is taken.
os::Path aside_name(const os::Path& file, runtime::WallTime wall) {
  const std::string stem = fmt::format("{}.{:%Y%m%dT%H%M%SZ}", file.string(),
                                       std::chrono::floor<std::chrono::seconds>(wall));
  os::Path name = stem + ".old";
  for (int n = 1; occupied(name); ++n) {
    name = fmt::format("{}.{}.old", stem, n);
  }
  return name;
}

// Moves `file` and its companions to `aside` (companions keep their suffix, so SQLite finds them there).
IoResult<void> move_aside(const os::Path& file, const os::Path& aside) {
  if (auto moved = os::rename(file, aside); !moved) return moved;
  for (const char* suffix : kCompanions) {
    os::Path companion = file.string() + suffix;
    if (auto meta = os::link_metadata(companion); meta && meta->kind == os::Kind::Missing) continue;
    if (auto moved = os::rename(companion, aside.string() + suffix); !moved) return moved;
  }
  return {};
}

}  // namespace

State State::open(const os::Path& ledger_file, std::shared_ptr<const runtime::Clock> clock) {
  if (!clock) throw Panic("state without a clock");
  auto opened = Ledger::open(ledger_file);
  if (!opened && opened.error() == Ledger::Unopened::Damaged) {
    // Only a file SQLite itself calls damaged is replaced: nothing more could be read from it.
    log::warn(kTarget, "{} is damaged; replacing it with an empty ledger", ledger_file.string());
    os::remove_quietly(ledger_file);
    for (const char* suffix : kCompanions) os::remove_quietly(ledger_file.string() + suffix);
    opened = Ledger::open(ledger_file);
  } else if (!opened && opened.error() == Ledger::Unopened::Foreign) {
    // Another version of the program wrote it: this one can never use it, and it may hold that version's
    // pending work, so it is kept under another name and this one starts afresh.
    const os::Path aside = aside_name(ledger_file, clock->wall());
    if (auto moved = move_aside(ledger_file, aside); moved) {
      log::error(kTarget, "{} belongs to another version of the program; moved it to {} and starting an empty ledger",
                 ledger_file.string(), aside.string());
      opened = Ledger::open(ledger_file);
    } else {
      log::error(kTarget, "{} cannot be moved aside: {}", ledger_file.string(), moved.error().display());
    }
  }
  std::optional<Ledger> ledger;
  if (opened) {
    ledger.emplace(std::move(*opened));
  } else {
    // A lock held elsewhere, a permission or a full disk may pass: the file and the work pending in it are
    // kept for a later session.
    log::error(kTarget, "{} cannot be used; this session keeps its journal in memory only", ledger_file.string());
    ledger.emplace(Ledger::memory_only());
  }

  State state(std::move(*ledger), std::move(clock));
  Ledger::Loaded loaded = state.ledger_.journal_load();
  if (!loaded.plans.empty()) log::info(kTarget, "recovered {} pending plans", loaded.plans.size());
  Instant now = state.now();
  for (Operation& mark : loaded.marks) {
    state.journal_.marked.insert(mark.path);
    state.journal_.ops.emplace_back(now, std::move(mark));
    state.journal_.rows.push_back(ledger::kUnstored);
  }
  state.journal_.admit(loaded.plans, now);
  return state;
}

void State::record(Operation op) { record(std::move(op), now()); }

void State::record(std::span<const Operation> ops) {
  const Instant t = now();  // one read of the platform's change records: one instant
  ledger_.transaction([&] {
    for (const Operation& op : ops) record(Operation(op), t);
  });
}

void State::record(Operation op, Instant t) {
  if (!moved_aside_.empty()) {
    moved_aside_.erase(op.path);
    spared_.erase(op.path);
    if (op.is_move()) {
      moved_aside_.erase(op.to);
      spared_.erase(op.to);
    }
  }
  if (!journal_.ops.empty() && journal_.ops.back().second == op) {
    journal_.ops.back().first = t;
    return;
  }
  // Stored before this returns, so before the platform's callback that reported it answers: the program
  // that removed or moved the file takes it as done, and so must a restart.
  Seq row = ledger::kUnstored;
  if (std::optional<Plan> form = stored_form(op)) row = ledger_.journal_add(*form);
  switch (op.kind) {
    case Operation::Kind::Create:
    case Operation::Kind::Write:
      if (journal_.marked.insert(op.path)) ledger_.mark(op.path);
      ledger_.add_pending(op.path);
      break;
    case Operation::Kind::Move:
      ledger_.move_pending(op.path, op.to);
      if (journal_.marked.erase(op.path)) {
        journal_.marked.insert(op.to);
        ledger_.mark_move(op.path, op.to);
      }
      break;
    case Operation::Kind::Remove:
      ledger_.drop_pending(op.path);
      if (journal_.marked.erase(op.path)) ledger_.unmark(op.path);
      break;
  }
  journal_.ops.emplace_back(t, std::move(op));
  journal_.rows.push_back(row);
  if (op_paths_) note_op_paths(journal_.ops.back().second);
}

std::optional<Plan> State::stored_form(const Operation& op) const {
  switch (op.kind) {
    case Operation::Kind::Remove:
      if (ledger_.observation(op.path) || ledger_.arriving(op.path)) return Plan::Remove{op.path, false};
      break;
    case Operation::Kind::Move: {
      if (op.path == op.to) break;
      // What a stored move brings to the source is what the server holds there by the time this one plays.
      std::optional<Observation> source = ledger_.arriving(op.path);
      if (!source) source = ledger_.observation(op.path);
      if (source) return Plan::Move{op.path, op.to, *source};
      break;
    }
    case Operation::Kind::Create:
    case Operation::Kind::Write:
      break;
  }
  return std::nullopt;
}

void State::restore_row(std::size_t i) {
  Seq& row = journal_.rows[i];
  if (row == ledger::kUnstored) return;
  if (std::optional<Plan> form = stored_form(journal_.ops[i].second)) {
    ledger_.journal_rewrite(row, *form);
  } else {
    ledger_.journal_retire(row);
    row = ledger::kUnstored;
  }
}

void State::write_opened(const RelPath& path) { ++journal_.writers[path]; }

void State::write_closed(const RelPath& path) {
  auto it = journal_.writers.find(path);
  if (it == journal_.writers.end()) return;
  if (--it->second == 0) journal_.writers.erase(it);
}

// Step -------------------------------------------------------------------------------------------------------

namespace {

// What holds back the operations kept so far in one step, by path. A later operation on a related path
// inherits it, so it is never released before an earlier one that is still held.
class Holds {
 public:
  Release inherited(const RelPath& p, Release r) const {
    if (held_.empty()) return r;
    auto apply = [&](const RelPath& k) {
      if (auto it = held_.find(k); it != held_.end()) r = r.combine(it->second);
    };
    apply(p);
    for_each_ancestor(p, apply);
    if (!p.is_root()) {
      for (auto it = held_.lower_bound(model::below_start(p)); it != held_.end() && it->first.is_descendant_of(p);
           ++it) {
        r = r.combine(it->second);
      }
    }
    return r;
  }
  void hold(const Operation& op, const Release& r) {
    for_each_op_path(op, [&](const RelPath& p) {
      auto [it, fresh] = held_.try_emplace(p, r);
      if (!fresh) it->second = it->second.combine(r);
    });
  }

 private:
  std::map<RelPath, Release> held_;
};

}  // namespace

Instant State::due() const {
  const auto& ops = journal_.ops;
  auto first_other =
      std::find_if(ops.begin(), ops.end(), [](const auto& o) { return o.second.kind != Operation::Kind::Remove; });
  Instant cap = first_other != ops.end() ? first_other->first + kWriteCap : ops.front().first + kRemoveCap;
  return std::min(ops.back().first + kQuiet, cap);
}

std::vector<RelPath> State::sizes_wanted(bool rush) const {
  std::vector<RelPath> out;
  if (rush || journal_.ops.empty()) return out;
  const Instant t = now();
  if (t < due()) return out;
  PathViews seen;  // every path decided on, wanted or not; views the journal's texts, which outlive it
  for (const auto& [instant, op] : journal_.ops) {
    if (t >= instant + kZeroLengthHold) continue;
    for_each_op_path(op, [&](const RelPath& p) {
      if (!seen.insert(p.view()).second) return;
      auto known = ledger_.observations().find(p);
      if (known != ledger_.observations().end() && known->second.size != 0) out.push_back(p);
    });
  }
  return out;
}

LocalSizes State::read_sizes(std::span<const RelPath> paths, const port::LocalStore& store) {
  LocalSizes sizes;
  for (const RelPath& p : paths) {
    auto meta = store.metadata(p);
    sizes.try_emplace(p, meta && meta->regular ? std::optional<std::uint64_t>(meta->size) : std::nullopt);
  }
  return sizes;
}

StepResult State::step(std::size_t budget, bool rush, const config::Ignore& ignore, const port::LocalStore& store) {
  std::vector<RelPath> wanted = sizes_wanted(rush);
  return step(budget, rush, ignore, read_sizes(wanted, store));
}

StepResult State::step(std::size_t budget, bool rush, const config::Ignore& ignore, const LocalSizes& sizes) {
  StepResult result;
  const Instant t = now();
  if (!journal_.ops.empty()) {
    if (Instant at = due(); !rush && t < at) {
      result.wake.note(at);
    } else {
      std::vector<Seq> rows;
      if (std::vector<Operation> released = release(t, rush, sizes, result.wake, rows); !released.empty()) {
        plan(released, rows, ignore);
      }
    }
  }
  if (!merged_removals_.empty()) admit_merged_removals();
  result.start = schedule(budget, result.wake);
  result.idle = journal_.ops.empty() && journal_.entries.empty();
  return result;
}

std::vector<Operation> State::release(Instant t, bool rush, const LocalSizes& sizes, Wake& wake,
                                      std::vector<Seq>& rows) {
  if (journal_.rows.size() != journal_.ops.size()) throw Panic("journal rows out of step with its operations");
  std::vector<const Plan*> in_flight;
  for (Seq seq : journal_.running) {
    if (auto it = journal_.entries.find(seq); it != journal_.entries.end()) in_flight.push_back(&it->second.plan);
  }
  // A file the server has with content that is empty here is most likely being rewritten: give the writer a
  // moment instead of uploading the empty file. A wanted size that was not read (the operation came, or the
  // journal fell due, after the sizes were gathered) holds until the next step, which reads it: at once.
  auto zero_length_hold = [&](const RelPath& p, Instant instant) {
    auto seen = ledger_.observations().find(p);
    if (seen == ledger_.observations().end() || seen->second.size == 0) return Release::free();
    auto size = sizes.find(p);
    if (size == sizes.end()) return Release::at(t);
    return size->second == std::uint64_t{0} ? Release::at(instant + kZeroLengthHold) : Release::free();
  };
  auto hold_of = [&](const Operation& op, Instant instant, const Holds& holds) {
    Release r = Release::free();
    for_each_op_path(op, [&](const RelPath& p) {
      if (r.kind() == Release::Kind::Blocked) return;
      for (const Plan* plan : in_flight) {
        if (plan->touches(p)) r = Release::blocked();
      }
      if (r.kind() == Release::Kind::Blocked) return;
      r = holds.inherited(p, r);
      if (rush) return;
      if (journal_.writers.contains(p) && t < instant + kWriterHold) r = r.combine(Release::at(instant + kWriterHold));
      if (t < instant + kZeroLengthHold) r = r.combine(zero_length_hold(p, instant));
    });
    return r;
  };

  std::vector<Operation> released;
  Holds holds;
  std::deque<std::pair<Instant, Operation>> taken = std::move(journal_.ops);
  std::deque<Seq> taken_rows = std::move(journal_.rows);
  journal_.ops.clear();
  journal_.rows.clear();
  released.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto& [instant, op] = taken[i];
    Release r = hold_of(op, instant, holds);
    if (r.kind() == Release::Kind::Free) {
      released.push_back(std::move(op));
      if (taken_rows[i] != ledger::kUnstored) rows.push_back(taken_rows[i]);
    } else {
      wake.note(r);
      holds.hold(op, r);
      journal_.ops.emplace_back(instant, std::move(op));
      journal_.rows.push_back(taken_rows[i]);
    }
  }
  op_paths_.reset();
  return released;
}

void State::plan(std::span<const Operation> released, std::span<const Seq> rows, const config::Ignore& ignore) {
  std::vector<std::pair<Seq, Plan>> folded = journal_.fold(released);
  std::vector<Plan> plans = model::coalesce(folded, released, ledger_.observations());
  std::vector<RelPath> ignored;
  std::erase_if(plans, [&](const Plan& plan) {
    const Plan::Save* save = plan.save();
    if (!save || !ignore.matches(save->path)) return false;
    ignored.push_back(save->path);
    return true;
  });
  PathViews ignored_views;  // views `ignored`
  for (const RelPath& p : ignored) ignored_views.insert(p.view());
  if (log::enabled(kTarget, log::Level::Info)) {
    log::info(kTarget, "journal [{}] -> [{}]", model::render(released), model::render(plans));
  }
  // An ignored file keeps its write mark: it stays pending and is never uploaded. So does a path that an
  // operation still held writes (the file was written again after the released write and is still open, or
  // went empty): that write is in no plan yet. Each path once.
  const PathViews held_writes = written_by(journal_.ops);  // views the held operations' texts
  std::vector<RelPath> marks;
  PathViews listed;  // views the texts of `released`, which outlive it
  listed.reserve(released.size());
  for (const Operation& op : released) {
    for_each_op_path(op, [&](const RelPath& p) {
      if (listed.insert(p.view()).second && !ignored_views.contains(p.view()) && !held_writes.contains(p.view())) {
        marks.push_back(p);
      }
    });
  }
  std::vector<Seq> seqs;
  seqs.reserve(folded.size() + rows.size());
  for (const auto& [seq, plan] : folded) seqs.push_back(seq);
  seqs.insert(seqs.end(), rows.begin(), rows.end());  // the plans stored now stand for them

  std::vector<Seq> stored = ledger_.journal_swap_seqs(marks, seqs, plans);
  // Usually the step takes every mark: then the sets are emptied whole instead of path by path.
  std::size_t marked_here = 0;
  for (const RelPath& m : marks) marked_here += journal_.marked.contains(m) ? 1 : 0;
  if (marked_here == journal_.marked.size()) {
    journal_.marked.clear();
  } else {
    for (const RelPath& m : marks) journal_.marked.erase(m);
  }
  journal_.admit(stored, std::move(plans), now());
  refresh();
}

std::vector<Start> State::schedule(std::size_t budget, Wake& wake) {
  Instant t = now();
  std::vector<Start> start;
  // The paths of every entry passed so far: an entry related to an earlier one (running or not, due or not)
  // waits until that one has retired.
  RelatedPaths earlier;
  journal_.each([&](Seq seq, const Entry& entry) {
    bool blocked = false;
    for (const RelPath* p : entry.plan.paths()) blocked = blocked || earlier.related(*p);
    for (const RelPath* p : entry.plan.paths()) earlier.insert(*p);
    if (blocked || journal_.running.contains(seq)) return;
    if (entry.release <= t) {
      if (start.size() < budget) start.push_back(Start{Ticket{seq, generation_}, entry.plan});
    } else {
      wake.note(entry.release);
    }
  });
  for (const Start& s : start) journal_.running.insert(s.ticket.seq);
  return start;
}

bool State::settle(const Ticket& ticket, play::Outcome outcome) {
  if (ticket.generation != generation_) return false;  // played across a reset: its plan is gone
  journal_.running.erase(ticket.seq);
  if (!journal_.entries.contains(ticket.seq)) return false;
  return std::visit([&](const auto& o) { return apply(ticket.seq, o); }, outcome.value);
}

// Each `apply` reads the plan before `retire` drops its entry.

bool State::apply(Seq seq, const play::Outcome::Saved& o) {
  if (const Plan::Save* save = journal_.entries.at(seq).plan.save()) {
    const RelPath path = save->path;
    if (o.observed) ledger_.observe_stored(path, *o.observed);
    if (o.sig) ledger_.sign_set(path, *o.sig);
    if (o.observed && o.digest) ledger_.digest_set(path, *o.observed, *o.digest);
    if (o.changed) record(Operation::write(path));
  }
  retire(seq);
  return false;
}

bool State::apply(Seq seq, const play::Outcome::Conflicted& o) {
  const Plan::Save* save = journal_.entries.at(seq).plan.save();
  if (save && o.observed) ledger_.observe(save->path, *o.observed);
  // The local content went aside: no upload is left that could replace the server's copy unseen.
  if (save) ledger_.unsupersede(save->path);
  if (o.copy_observed) ledger_.observe(o.copy, *o.copy_observed);
  if (o.copy_sig) ledger_.sign_set(o.copy, *o.copy_sig);
  if (o.copy_observed && o.copy_digest) ledger_.digest_set(o.copy, *o.copy_observed, *o.copy_digest);
  retire(seq);
  return false;
}

bool State::apply(Seq seq, const play::Outcome::Moved&) {
  std::optional<Plan::Move> move;
  if (const Plan::Move* m = journal_.entries.at(seq).plan.move()) move = *m;
  if (move) {
    const RelPath roots[] = {move->path, move->dest};
    keeping_pending(roots, [&] { ledger_.remap(move->path, move->dest); });
    keep_marks(move->path);
  }
  retire(seq);
  if (move) log::info(kTarget, "moved {} -> {}", move->path, move->dest);
  return false;
}

bool State::apply(Seq seq, const play::Outcome::Lost& o) {
  std::optional<Plan::Move> move;
  if (const Plan::Move* m = journal_.entries.at(seq).plan.move()) move = *m;
  if (move) {
    if (o.source_observed) {
      // The server keeps its own version at the source, which the user's move emptied locally: to be placed
      // back, never taken for a removal.
      ledger_.observe(move->path, *o.source_observed);
      mark_moved_aside(move->path);
    } else {
      ledger_.unobserve(move->path);
    }
  }
  if (o.local_dest) record(Operation::write(*o.local_dest));
  retire(seq);
  if (move && o.conflict) log::warn(kTarget, "conflict on {}", Operation::move(move->path, move->dest));
  return false;
}

bool State::apply(Seq seq, const play::Outcome::Removed& o) {
  std::optional<Plan::Remove> remove;
  if (const Plan::Remove* r = journal_.entries.at(seq).plan.remove()) remove = *r;
  if (remove) {
    keeping_pending(std::span(&remove->path, 1), [&] { ledger_.forget(remove->path); });
    keep_marks(remove->path);
  }
  retire(seq);
  if (remove && !o.kept) log::info(kTarget, "removed {}{}", remove->path, remove->dir ? "/" : "");
  return false;
}

bool State::apply(Seq seq, const play::Outcome::Deferred&) {
  journal_.entries.at(seq).release = now() + kDeferDelay;
  return false;
}

bool State::apply(Seq seq, const play::Outcome::Failed& o) {
  Entry& entry = journal_.entries.at(seq);
  std::uint32_t n = ++entry.attempts;
  entry.release = now() + backoff(n);
  if (n == 1) {
    log::error(kTarget, "replay {}: {}", entry.plan, o.error.display());
  } else {
    log::warn(kTarget, "replay {} (attempt {}): {}", entry.plan, n, o.error.display());
  }
  return true;
}

void State::remap(const RelPath& from, const RelPath& to) {
  auto inside = [&](const RelPath& p) { return p == from || p.is_descendant_of(from); };
  auto rebase = [&](const RelPath& p) { return RelPath(to.str() + p.str().substr(from.str().size())); };
  std::vector<RelPath> from_plans;  // pending through an unplayed save, with no write of their own
  for (const RelPath& p : ledger_.pending()) {
    if (inside(p) && !journal_.marked.contains(p)) from_plans.push_back(p);
  }
  ledger_.remap(from, to);
  std::vector<RelPath> moved;
  std::vector<RelPath> left;
  for (const RelPath& p : journal_.marked) {
    if (inside(p)) left.push_back(p);
  }
  for (const RelPath& p : left) {
    journal_.marked.erase(p);
    moved.push_back(rebase(p));
  }
  for (const RelPath& q : moved) journal_.marked.insert(q);
  // In order, so that a stored move rebased is what a later one's stored form finds arriving.
  for (std::size_t i = 0; i < journal_.ops.size(); ++i) {
    Operation& op = journal_.ops[i].second;
    const bool moved_from = inside(op.path), moved_to = op.is_move() && inside(op.to);
    if (moved_from) op.path = rebase(op.path);
    if (moved_to) op.to = rebase(op.to);
    if (moved_from || moved_to) restore_row(i);
  }
  op_paths_.reset();
  Instant t = now();
  for (const RelPath& p : from_plans) {
    RelPath q = rebase(p);
    journal_.marked.insert(q);  // `Ledger::remap` gave it its mark row
    journal_.ops.emplace_back(t, Operation::write(std::move(q)));
    journal_.rows.push_back(ledger::kUnstored);
  }
  refresh();
}

template <class F>
void State::keeping_pending(std::span<const RelPath> roots, F&& change) {
  const bool exact = pending_exact();
  std::vector<RelPath> before;
  for (const RelPath& root : roots) {
    for (RelPath& p : ledger_.pending_within(root)) before.push_back(std::move(p));
  }
  std::forward<F>(change)();
  if (!exact) return;  // the next retirement recomputes the set anyway
  for (const RelPath& root : roots) {
    for (const RelPath& p : ledger_.pending_within(root)) ledger_.drop_pending(p);
  }
  for (const RelPath& p : before) ledger_.add_pending(p);
  subtree_changes_seen_ = ledger_.subtree_changes();
}

void State::keep_marks(const RelPath& root) {
  if (journal_.marked.contains(root)) ledger_.mark(root);
  if (root.is_root()) return;  // the root is an ancestor of nothing
  for (auto it = journal_.marked.lower_bound(model::below_start(root));
       it != journal_.marked.end() && it->is_descendant_of(root); ++it) {
    ledger_.mark(*it);
  }
}

void State::retire(Seq seq) {
  std::optional<Plan> plan = journal_.take(seq);
  ledger_.journal_retire(seq);
  if (!pending_exact()) {
    refresh();
    return;
  }
  // The pending set is the marked paths, and the paths of the save entries carried along by the journaled
  // operations (a move carries one, a removal ends it, a write adds one). Only a save entry puts a path in
  // it, so only the retired save's own path can leave it, and when no journaled operation names that path,
  // nothing carries it or lands on it: it stays exactly when it is still marked or another save entry has it.
  // O(log n), not a walk over every entry.
  const Plan::Save* save = plan ? plan->save() : nullptr;
  if (!save || journal_.saves.contains(save->path)) return;
  if (!journal_.ops.empty()) {
    if (!op_paths_) index_op_paths();
    if (op_paths_->contains(save->path.view())) {
      refresh();
      return;
    }
  }
  if (!journal_.marked.contains(save->path)) ledger_.drop_pending(save->path);
}

void State::refresh() {
  ledger_.replace_pending(compute(false).pending);
  pending_exact_ = true;
  subtree_changes_seen_ = ledger_.subtree_changes();
}

void State::note_op_paths(const Operation& op) {
  for_each_op_path(op, [&](const RelPath& p) { op_paths_->insert(p.view()); });
}

void State::index_op_paths() {
  op_paths_.emplace();
  for (const auto& [instant, op] : journal_.ops) note_op_paths(op);
}

PendingView State::view() const { return compute(true); }

PendingView State::compute(bool with_fates) const {
  PendingView v;
  if (with_fates) replay_fates(v.fates, [](const RelPath&) { return true; });
  // The marked paths already stand where the journaled operations left them (`record` carries a mark along
  // with its file), so the operations are replayed over the save entries' paths only, and the marks added
  // after. Replaying them over the marks as well would apply them twice: a removal of b followed by a move
  // of marked a onto b would drop b, though b now holds a's local data.
  for (const auto& [path, count] : journal_.saves) v.pending.insert(v.pending.end(), path);
  for (const auto& [instant, op] : journal_.ops) {
    switch (op.kind) {
      case Operation::Kind::Create:
      case Operation::Kind::Write:
        v.pending.insert(op.path);
        break;
      case Operation::Kind::Move:
        if (v.pending.erase(op.path) > 0) v.pending.insert(op.to);
        break;
      case Operation::Kind::Remove:
        v.pending.erase(op.path);
        break;
    }
  }
  v.pending.insert(journal_.marked.begin(), journal_.marked.end());
  return v;
}

template <class Keep>
void State::replay_fates(std::map<RelPath, Fate>& fates, const Keep& keep) const {
  // A move sends on whatever is due to arrive at its source, so chains of moves point back to the first
  // source; without an observation of the source, nothing is known to arrive. Every move is followed, kept or
  // not, since a chain of them may end at a kept path.
  auto move_rule = [&](const RelPath& s, const RelPath& d, std::optional<Observation> seen) {
    RelPath upstream = s;
    if (auto it = fates.find(s); it != fates.end() && it->second.incoming()) {
      upstream = it->second.incoming()->upstream;
      seen = it->second.incoming()->observation;
    }
    fates.insert_or_assign(s, Fate(Fate::Gone{}));
    if (seen) fates.insert_or_assign(d, Fate(Fate::Incoming{std::move(upstream), *seen}));
  };
  // A removal of a path neither kept nor met by a move changes nothing a kept path's fate depends on.
  auto remove = [&](const RelPath& p) {
    if (keep(p) || fates.contains(p)) fates.insert_or_assign(p, Fate(Fate::Gone{}));
  };
  journal_.each([&](Seq, const Entry& entry) {
    const Plan& plan = entry.plan;
    if (const Plan::Move* m = plan.move()) {
      move_rule(m->path, m->dest, m->expected);
    } else if (plan.remove()) {
      remove(plan.path());
    }
  });
  for (const auto& [instant, op] : journal_.ops) {
    switch (op.kind) {
      case Operation::Kind::Create:
      case Operation::Kind::Write:
        fates.erase(op.path);
        break;
      case Operation::Kind::Move:
        move_rule(op.path, op.to, ledger_.observation(op.path));
        break;
      case Operation::Kind::Remove:
        remove(op.path);
        break;
    }
  }
  for (const RelPath& dir : merged_removals_) remove(dir);
}

bool State::taken_away(const RelPath& path) const {
  // The fates of the path and its ancestors only: a removal's report comes for every file of a tree removed,
  // and this runs for each, so the fates of every other path are not made.
  std::map<RelPath, Fate> fates;
  replay_fates(fates, [&](const RelPath& p) { return path.is_within(p); });
  for (const auto& [p, fate] : fates)
    if (fate.gone() && path.is_within(p)) return true;
  return false;
}

void State::rush() {
  Instant t = now();
  for (auto& [seq, entry] : journal_.entries) entry.release = t;
}

std::vector<std::string> State::pending_sample(std::size_t n) const {
  std::vector<std::string> out;
  for (const auto& [order, seq] : journal_.admitted) {
    if (out.size() == n) break;
    out.push_back(fmt::format("{}", journal_.entries.at(seq).plan));
  }
  return out;
}

std::set<RelPath> State::owed() const {
  std::set<RelPath> out;
  for (const auto& [seq, entry] : journal_.entries) {
    for (const RelPath* p : entry.plan.paths()) out.insert(*p);
  }
  return out;
}

void State::plan_delete_dir(const RelPath& dir) {
  // A merged folder goes after what is journaled inside it, which takes away what it held locally.
  if (ledger_.merged().contains(dir)) {
    merged_removals_.insert(dir);
    admit_merged_removals();
    return;
  }
  // The folder's removal is stored before the work it replaces is dropped: a crash between the two leaves
  // both, and the removals stored inside it play before it.
  const Plan removal = Plan::Remove{dir, true};
  std::vector<std::pair<Seq, Plan>> stored = ledger_.journal_swap({}, {}, std::span<const Plan>(&removal, 1));
  // In one transaction: a tree removed file by file has a row for each file removed in it.
  ledger_.transaction([&] { drop_inside(dir); });
  journal_.admit(stored, now());
  refresh();
}

void State::drop_inside(const RelPath& dir) {
  auto inside = [&](const RelPath& p) { return p.is_within(dir); };
  // What is journaled inside the directory goes with it; a move into it from outside becomes a removal of its
  // source, and a move out of it stays.
  std::deque<std::pair<Instant, Operation>> kept;
  std::deque<Seq> kept_rows;
  std::vector<std::size_t> rewritten;
  for (std::size_t i = 0; i < journal_.ops.size(); ++i) {
    auto& [instant, op] = journal_.ops[i];
    const Seq row = journal_.rows[i];
    bool all_inside = true;
    for_each_op_path(op, [&](const RelPath& p) { all_inside = all_inside && inside(p); });
    if (all_inside) {
      if (row != ledger::kUnstored) ledger_.journal_retire(row);
      continue;
    }
    if (op.is_move() && inside(op.to)) {
      rewritten.push_back(kept.size());
      kept.emplace_back(instant, Operation::remove(std::move(op.path)));
    } else {
      kept.emplace_back(instant, std::move(op));
    }
    kept_rows.push_back(row);
  }
  journal_.ops = std::move(kept);
  journal_.rows = std::move(kept_rows);
  for (std::size_t i : rewritten) restore_row(i);
  op_paths_.reset();

  // Pending plans inside it are dropped, except running ones (left to finish) and moves.
  std::vector<Seq> dropped;
  journal_.each([&](Seq seq, const Entry& entry) {
    if (journal_.running.contains(seq) || entry.plan.move()) return;
    bool all_inside = true;
    for (const RelPath* p : entry.plan.paths()) all_inside = all_inside && inside(*p);
    if (all_inside) dropped.push_back(seq);
  });
  for (Seq seq : dropped) {
    journal_.drop(seq);
    ledger_.journal_retire(seq);
  }

  std::vector<RelPath> unmarked;
  for (const RelPath& p : journal_.marked) {
    if (inside(p)) unmarked.push_back(p);
  }
  for (const RelPath& p : unmarked) {
    journal_.marked.erase(p);
    ledger_.unmark(p);
  }
}

void State::admit_merged_removals() {
  for (auto it = merged_removals_.begin(); it != merged_removals_.end();) {
    const RelPath& dir = *it;
    bool waits = std::any_of(journal_.ops.begin(), journal_.ops.end(), [&](const auto& entry) {
      bool touches = false;
      for_each_op_path(entry.second, [&](const RelPath& p) { touches = touches || p.is_within(dir); });
      return touches;
    });
    if (waits) {
      ++it;
      continue;
    }
    const Plan removal = Plan::Remove{dir, true};
    journal_.admit(ledger_.journal_swap({}, {}, std::span<const Plan>(&removal, 1)), now());
    it = merged_removals_.erase(it);
  }
}

void State::reset() {
  ledger_.reset();
  journal_ = Journal{};
  merged_removals_.clear();
  op_paths_.reset();
  moved_aside_.clear();
  spared_.clear();
  pending_exact_ = true;  // nothing pending, nothing journaled
  subtree_changes_seen_ = ledger_.subtree_changes();
  ++generation_;
}

}  // namespace ombrix_core::engine::state
