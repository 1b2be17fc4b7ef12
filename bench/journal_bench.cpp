// The journal-to-ledger path: 100,000 local changes over 10,000 paths are journaled, stepped into plans and
// stored, against raw SQLite inserting the same rows (the write marks, the stored removals and moves, and the
// plans the path stored) with one prepared statement in one transaction; and against one row per journaled
// change, inserted the same way. Counters: raw_ms / ratio for the first baseline, raw_ops_ms / ratio_ops for
// the second, record_ms for the share of journaling (each newly marked path, mark move and unmark, and each
// removal or move of a file the server holds, is its own durable write).
// Coalescing alone is measured at growing batch sizes to show how it scales. The batched run feeds the same
// changes 64 at a time, as the platform reports them (one read of change records), each batch's marks in one
// transaction, against raw SQLite inserting the same rows with one transaction per batch, and against raw
// SQLite running the statements the journal must run (the marks of moved and removed files changed in place,
// the stored removals and moves inserted and dropped by the step).

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "ombrix-core/config/sync.hpp"
#include "ombrix-core/engine/state.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "testing/local_store.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace ombrix_core;
using namespace std::chrono_literals;

constexpr int kPaths = 10'000;
constexpr int kOps = 100'000;

// A day of work over `paths` files in folders of 100: mostly writes, with moves (renames within the folder)
// and removals mixed in; a removed file that is written again is created anew.
std::vector<Operation> workload(int ops, int paths, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> name(paths);
  std::vector<bool> exists(paths, true);
  for (int i = 0; i < paths; ++i) name[i] = fmt::format("d{:03}/f{:05}.txt", i / 100, i);
  std::vector<Operation> out;
  out.reserve(ops);
  for (int k = 0; k < ops; ++k) {
    int i = static_cast<int>(rng() % paths);
    unsigned roll = rng() % 100;
    if (!exists[i]) {
      out.push_back(Operation::create(RelPath(name[i])));
      exists[i] = true;
    } else if (roll < 6) {
      std::string to = fmt::format("d{:03}/f{:05}-{}.txt", i / 100, i, k);
      out.push_back(Operation::move(RelPath(name[i]), RelPath(to)));
      name[i] = std::move(to);
    } else if (roll < 10) {
      out.push_back(Operation::remove(RelPath(name[i])));
      exists[i] = false;
    } else {
      out.push_back(Operation::write(RelPath(name[i])));
    }
  }
  return out;
}

// What the server is known to hold before the batch: every other file.
model::Known known_files(int paths) {
  model::Known known;
  for (int i = 0; i < paths; i += 2) known.insert_or_assign(RelPath(fmt::format("d{:03}/f{:05}.txt", i / 100, i)), Observation{1000, 1'700'000'000});
  return known;
}

struct Row {
  std::string op, path, dest, base;
  bool has_expected = false;
  Observation expected;
  int batch = -1;  // the operation batch whose journaling wrote it; -1 for plans (written by the step)
};

constexpr int kBatch = 64;

// One write of the journal's rows while journaling: a mark stored, carried to a new name, or dropped; or the
// stored form of a removal or move (`to` empty for a removal), which the step drops.
struct MarkWrite {
  enum Kind { Insert, Move, Delete, Store } kind;
  std::string path, to;
  int batch;
};

struct Run {
  double seconds = 0;
  double record_seconds = 0;  // of which journaling the operations
  std::size_t record_writes = 0;  // ledger writes (each its own transaction) while journaling
  std::size_t plans = 0;
  std::vector<Row> rows;  // every row the run inserted: write marks, then plans
  std::vector<MarkWrite> mark_writes;  // every write of a mark row while journaling, in order
};

// Journals `ops` into a fresh state, steps once after the debounce and stores the plans.
// `batch` 0 journals the operations one by one.
Run journal_to_ledger(const std::vector<Operation>& ops, const model::Known& known, bool on_disk = true,
                      int batch = 0) {
  ombrix_testing::ScratchDir dir("ombrix-bench");
  ombrix_testing::FakeLocalStore store(dir / "root", dir / "ombrix.db");
  auto clock = std::make_shared<runtime::ManualClock>();
  engine::State state = on_disk ? engine::State::open(store.ledger(), clock)
                                : engine::State(engine::Ledger::memory_only(), clock);
  // Seeding the observations is setup, not part of the measured path.
  for (const auto& [path, seen] : known) state.ledger().observe(path, seen);
  config::Ignore ignore;

  auto start = std::chrono::steady_clock::now();
  if (batch == 0) {
    for (const Operation& op : ops) state.record(op);
  } else {
    for (std::size_t i = 0; i < ops.size(); i += batch) {
      state.record(std::span<const Operation>(ops).subspan(i, std::min<std::size_t>(batch, ops.size() - i)));
    }
  }
  auto recorded = std::chrono::steady_clock::now();
  clock->advance(250ms);
  engine::state::StepResult result = state.step(4, false, ignore, store);
  auto end = std::chrono::steady_clock::now();
  if (!state.journal().ops.empty() || result.start.empty()) std::abort();

  Run run;
  run.seconds = std::chrono::duration<double>(end - start).count();
  run.record_seconds = std::chrono::duration<double>(recorded - start).count();
  // A write mark row is inserted whenever a path enters the marked set; moving or removing a marked path
  // changes its row; a removal or move of a file the server holds (or will, by a stored move) is stored as
  // a row of its own. Each of these is one write of its own while journaling.
  std::set<RelPath> marked;
  std::set<RelPath> served;  // known, or brought by a stored move
  for (const auto& [path, seen] : known) served.insert(path);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const Operation& op = ops[k];
    if (k > 0 && ops[k - 1] == op) continue;  // a repeat only restarts the debounce
    const bool away = op.kind == Operation::Kind::Remove || (op.is_move() && op.path != op.to);
    if (away && served.contains(op.path)) {
      Row stored{op.is_move() ? "m" : "r", op.path.str(), op.is_move() ? op.to.str() : "", {}, op.is_move(),
                 Observation{1000, 1'700'000'000}, batch == 0 ? 0 : int(k) / batch};
      run.rows.push_back(stored);
      run.mark_writes.push_back(MarkWrite{MarkWrite::Store, stored.path, stored.dest, stored.batch});
      ++run.record_writes;
      if (op.is_move()) served.insert(op.to);
    }
    if (op.kind == Operation::Kind::Write || op.kind == Operation::Kind::Create) {
      if (marked.insert(op.path).second) {
        run.rows.push_back(Row{"w", op.path.str(), {}, {}, false, {}, batch == 0 ? 0 : int(k) / batch});
        run.mark_writes.push_back(MarkWrite{MarkWrite::Insert, op.path.str(), {}, run.rows.back().batch});
        ++run.record_writes;
      }
    } else if (op.kind == Operation::Kind::Move) {
      if (marked.erase(op.path) > 0) {
        marked.insert(op.to), ++run.record_writes;
        run.mark_writes.push_back(MarkWrite{MarkWrite::Move, op.path.str(), op.to.str(), batch == 0 ? 0 : int(k) / batch});
      }
    } else {
      if (marked.erase(op.path) > 0) {
        ++run.record_writes;
        run.mark_writes.push_back(MarkWrite{MarkWrite::Delete, op.path.str(), {}, batch == 0 ? 0 : int(k) / batch});
      }
    }
  }
  run.plans = state.journal().entries.size();
  state.journal().each([&](Seq, const engine::state::Entry& entry) {
    const Plan& plan = entry.plan;
    Row row{std::string(1, plan.letter()), plan.path().str(), {}, {}, false, {}};
    if (const Plan::Save* s = plan.save()) {
      if (s->base) row.base = s->base->str();
      if (s->expected) row.has_expected = true, row.expected = *s->expected;
    } else if (const Plan::Move* m = plan.move()) {
      row.dest = m->dest.str();
      row.has_expected = true, row.expected = m->expected;
    }
    run.rows.push_back(std::move(row));
  });
  return run;
}

// A database with the ledger's journal table and journal mode, for the raw baselines.
sqlite3* open_raw_journal(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.string().c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL;"
               "CREATE TABLE journal(seq INTEGER PRIMARY KEY, op TEXT NOT NULL, path TEXT NOT NULL, dest TEXT, "
               "base TEXT, size INTEGER, time INTEGER);",
               nullptr, nullptr, nullptr);
  return db;
}

// Binds a row to ?1..?6 of "INSERT INTO journal(op, path, dest, base, size, time)", runs it and resets it.
void insert_row(sqlite3_stmt* st, const Row& r) {
  auto text = [&](int i, const std::string& s, bool present) {
    if (present) {
      sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(st, i);
    }
  };
  text(1, r.op, true);
  text(2, r.path, true);
  text(3, r.dest, !r.dest.empty());
  text(4, r.base, !r.base.empty());
  if (r.has_expected) {
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(r.expected.size));
    sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(r.expected.time));
  } else {
    sqlite3_bind_null(st, 5);
    sqlite3_bind_null(st, 6);
  }
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_reset(st);
}

// The same rows inserted by hand: one prepared statement, the ledger's own schema and journal mode; one
// transaction, or (`batched`) one per operation batch and one for the plans.
double raw_inserts(const std::vector<Row>& rows, bool batched = false) {
  ombrix_testing::ScratchDir dir("ombrix-bench");
  sqlite3* db = open_raw_journal(dir / "raw.db");
  auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO journal(op, path, dest, base, size, time) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1,
                     &st, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  int open_batch = rows.empty() ? -1 : rows.front().batch;
  for (const Row& r : rows) {
    if (batched && r.batch != open_batch) {
      sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
      open_batch = r.batch;
    }
    insert_row(st, r);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(st);
  auto end = std::chrono::steady_clock::now();
  sqlite3_close(db);
  return std::chrono::duration<double>(end - start).count();
}

// What SQLite alone costs for the statements the journal has to run: each batch's mark rows inserted, carried
// to a moved file's new name and dropped for a removed file, by row id as the ledger addresses them, in one
// transaction per batch; then, in one transaction, every mark row dropped and the plans inserted. The rows a
// move or removal changes lie anywhere in the table, so a batch's commit writes several pages where an
// insert-only batch writes one or two.
double raw_same_statements(const Run& run) {
  ombrix_testing::ScratchDir dir("ombrix-bench");
  sqlite3* db = open_raw_journal(dir / "raw.db");
  auto start = std::chrono::steady_clock::now();
  sqlite3_stmt *insert = nullptr, *move = nullptr, *drop = nullptr, *plan = nullptr, *retire = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO journal(op, path) VALUES ('w', ?1)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "UPDATE journal SET path = ?3 WHERE seq = ?1 AND op = 'w' AND path = ?2", -1, &move, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM journal WHERE seq = ?1 AND op = 'w' AND path = ?2", -1, &drop, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM journal WHERE seq = ?1", -1, &retire, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO journal(op, path, dest, base, size, time) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1,
                     &plan, nullptr);
  auto text = [](sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  auto done = [](sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  };
  std::map<std::string, sqlite3_int64> rows;  // path -> row id of its mark
  std::vector<sqlite3_int64> stored;        // row ids of the stored removals and moves
  int open_batch = -1;
  for (const MarkWrite& w : run.mark_writes) {
    if (w.batch != open_batch) {
      sqlite3_exec(db, open_batch == -1 ? "BEGIN" : "COMMIT; BEGIN", nullptr, nullptr, nullptr);
      open_batch = w.batch;
    }
    if (w.kind == MarkWrite::Insert) {
      text(insert, 1, w.path);
      done(insert);
      rows[w.path] = sqlite3_last_insert_rowid(db);
    } else if (w.kind == MarkWrite::Store) {
      insert_row(plan, Row{w.to.empty() ? "r" : "m", w.path, w.to, {}, !w.to.empty(), Observation{1000, 1'700'000'000}});
      stored.push_back(sqlite3_last_insert_rowid(db));
    } else {
      auto it = rows.find(w.path);
      sqlite3_stmt* st = w.kind == MarkWrite::Move ? move : drop;
      sqlite3_bind_int64(st, 1, it->second);
      text(st, 2, w.path);
      if (w.kind == MarkWrite::Move) text(st, 3, w.to);
      done(st);
      if (w.kind == MarkWrite::Move) rows[w.to] = it->second;
      rows.erase(it);
    }
  }
  if (open_batch != -1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& [path, seq] : rows) {
    sqlite3_bind_int64(drop, 1, seq);
    text(drop, 2, path);
    done(drop);
  }
  for (sqlite3_int64 seq : stored) {
    sqlite3_bind_int64(retire, 1, seq);
    done(retire);
  }
  for (const Row& r : run.rows) {
    if (r.batch == -1) insert_row(plan, r);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  for (sqlite3_stmt* st : {insert, move, drop, plan, retire}) sqlite3_finalize(st);
  auto end = std::chrono::steady_clock::now();
  sqlite3_close(db);
  return std::chrono::duration<double>(end - start).count();
}

void BM_JournalToLedger(benchmark::State& bench) {
  log::set_filter(log::Filter::parse("error"));
  const std::vector<Operation> ops = workload(kOps, kPaths, 7);
  const model::Known known = known_files(kPaths);
  // The second baseline: one row per journaled operation, as a journal that stored every change would.
  std::vector<Row> per_op;
  for (const Operation& op : ops) {
    per_op.push_back(Row{fmt::format("{}", static_cast<int>(op.kind)), op.path.str(), op.is_move() ? op.to.str() : "", {}, false, {}});
  }
  double journal = 0, raw = 0, record = 0, raw_ops = 0;
  std::size_t rows = 0, plans = 0, record_writes = 0;
  for (auto _ : bench) {
    Run run = journal_to_ledger(ops, known);
    double baseline = raw_inserts(run.rows);
    raw_ops += raw_inserts(per_op);
    bench.SetIterationTime(run.seconds);
    journal += run.seconds;
    record += run.record_seconds;
    raw += baseline;
    rows = run.rows.size();
    plans = run.plans;
    record_writes = run.record_writes;
  }
  bench.counters["rows"] = static_cast<double>(rows);
  bench.counters["plans"] = static_cast<double>(plans);
  bench.counters["record_writes"] = static_cast<double>(record_writes);
  bench.counters["record_ms"] = record * 1000 / static_cast<double>(bench.iterations());
  bench.counters["raw_ms"] = raw * 1000 / static_cast<double>(bench.iterations());
  bench.counters["ratio"] = journal / raw;
  bench.counters["raw_ops_ms"] = raw_ops * 1000 / static_cast<double>(bench.iterations());
  bench.counters["ratio_ops"] = journal / raw_ops;
}
BENCHMARK(BM_JournalToLedger)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same changes journaled 64 at a time, against raw SQLite with one transaction per batch.
void BM_JournalBatched(benchmark::State& bench) {
  log::set_filter(log::Filter::parse("error"));
  const std::vector<Operation> ops = workload(kOps, kPaths, 7);
  const model::Known known = known_files(kPaths);
  double journal = 0, raw = 0, record = 0, same = 0;
  for (auto _ : bench) {
    Run run = journal_to_ledger(ops, known, true, kBatch);
    double baseline = raw_inserts(run.rows, true);
    same += raw_same_statements(run);
    bench.SetIterationTime(run.seconds);
    journal += run.seconds;
    record += run.record_seconds;
    raw += baseline;
  }
  bench.counters["record_ms"] = record * 1000 / static_cast<double>(bench.iterations());
  bench.counters["raw_ms"] = raw * 1000 / static_cast<double>(bench.iterations());
  bench.counters["ratio"] = journal / raw;
  // Against SQLite running the same statements: what the journal costs beyond its SQL.
  bench.counters["same_sql_ms"] = same * 1000 / static_cast<double>(bench.iterations());
  bench.counters["ratio_same_sql"] = journal / same;
}
BENCHMARK(BM_JournalBatched)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same path with a memory-only ledger: what the engine's own bookkeeping costs without SQLite.
void BM_JournalInMemory(benchmark::State& bench) {
  log::set_filter(log::Filter::parse("error"));
  const std::vector<Operation> ops = workload(kOps, kPaths, 7);
  const model::Known known = known_files(kPaths);
  double record = 0;
  for (auto _ : bench) {
    Run run = journal_to_ledger(ops, known, false);
    bench.SetIterationTime(run.seconds);
    record += run.record_seconds;
  }
  bench.counters["record_ms"] = record * 1000 / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_JournalInMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Coalescing alone, from 4k to 1M operations. `per_op` shows the cost of one operation at each size; the
// fit below the table is against n log n (its RMS is how far the sizes stray from that curve).
void coalesce_at(benchmark::State& bench, int paths) {
  const int n = static_cast<int>(bench.range(0));
  const std::vector<Operation> ops = workload(n, paths, 11);
  const model::Known known = known_files(paths);
  for (auto _ : bench) benchmark::DoNotOptimize(model::coalesce({}, ops, known));
  bench.SetComplexityN(n);
  // Seconds per operation, shown with its SI prefix ("250n" is 250 ns).
  bench.counters["per_op"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
}

// Over the same 10,000 paths (moves add a new name each).
void BM_Coalesce(benchmark::State& bench) { coalesce_at(bench, kPaths); }
BENCHMARK(BM_Coalesce)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

// With one path per ten operations: the paths grow with the batch.
void BM_CoalesceManyPaths(benchmark::State& bench) { coalesce_at(bench, static_cast<int>(bench.range(0)) / 10); }
BENCHMARK(BM_CoalesceManyPaths)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
