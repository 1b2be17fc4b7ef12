/*
 * Holds the process-wide logging state (one filter, one sink and a capture flag) behind a mutex,
 * plus an atomic ceiling that lets a disabled record return before locking. `Filter` turns
 * comma-separated directives into a default level and prefix rules sorted longest first. `log` and
 * `try_log` check the ceiling, then the filter under the lock, copy the sink pointer and write
 * after the lock is released. `Capture` swaps in an in-memory sink and lets every level through
 * until it is destroyed.
 */
#include "ombrix-core/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "ombrix-core/text/text.hpp"

namespace ombrix_core::log {
namespace {

struct Global {
  std::mutex mutex;
  // Until `set_filter` is called, records at Info and more severe pass; `Filter`'s own Error
  // default is overridden by this parse.
  Filter filter = Filter::parse("info");
  std::shared_ptr<Sink> sink;
  bool capture_all = false;
  // The most verbose level any target may log at, kept equal to the filter and the capture under `mutex`:
  // a record above it is refused without taking the mutex, which is what almost every debug and trace
  // call meets.
  std::atomic<Level> most_verbose = Level::Info;

  // Called with `mutex` held after each change to the filter or the capture flag; with capture on
  // the ceiling is Trace, so every record passes the quick check.
  void refresh() { most_verbose.store(capture_all ? Level::Trace : filter.max_level(), std::memory_order_relaxed); }
};

// Never destroyed: a detached thread (a watcher, a viewer, a window's) may log while the process exits.
Global& global() {
  static Global* g = new Global;
  return *g;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  // Lowercased first, so "WARN" and "Warn" parse like "warn".
  std::string lower = text::to_lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t start = 0;
  // `<=` lets the piece after the last comma run too. For "info," the pieces are "info" and an
  // empty one, which is skipped; an empty spec yields one empty piece and leaves the default at
  // Error.
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view d = text::trim(spec.substr(start, end - start));
    start = end + 1;
    if (d.empty()) continue;
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) {
        f.default_ = *level;
      } else {
        f.directives_.emplace_back(std::string(d), Level::Trace);  // a bare target enables everything
      }
      continue;
    }
    std::string_view target = text::trim(d.substr(0, eq));
    auto level = parse_level(text::trim(d.substr(eq + 1)));
    // " bogus=loud" is dropped because "loud" is no level, and "=debug" because its target is
    // empty.
    if (target.empty() || !level) continue;
    f.directives_.emplace_back(std::string(target), *level);
  }
  // Longest first, so the first prefix that `enabled` meets is the longest match. The sort is
  // stable, so with "a=warn,a=debug" the earlier directive, warn, wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::Off) return false;
  for (const auto& [prefix, max] : directives_) {
    // A plain text prefix, not a module boundary: "ombrix_core=warn" also governs
    // "ombrix_coreX::y".
    if (target.starts_with(prefix)) return level <= max;
  }
  return level <= default_;
}

// For "warn,x=debug" this gives Debug; it becomes the ceiling that `refresh` stores.
Level Filter::max_level() const {
  Level m = default_;
  for (const auto& d : directives_) m = std::max(m, d.second);
  return m;
}

void set_filter(Filter filter) {
  std::lock_guard lock(global().mutex);
  global().filter = std::move(filter);
  global().refresh();
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(global().mutex);
  std::swap(global().sink, sink);
  return sink;
}

bool enabled(std::string_view target, Level level) {
  if (level > global().most_verbose.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(global().mutex);
  return global().capture_all || global().filter.enabled(target, level);
}

void log(std::string_view target, Level level, std::string_view text) {
  std::shared_ptr<Sink> sink;
  {
    if (level > global().most_verbose.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(global().mutex);
    if (!global().capture_all && !global().filter.enabled(target, level)) return;
    // The sink is copied under the lock and used after it is released, so a slow sink never holds
    // the facade's mutex and a sink replaced meanwhile stays alive through this copy.
    sink = global().sink;
  }
  Record record{std::string(target), level, std::string(text)};
  if (sink) {
    sink->write(record);
  } else {
    // The level names are string literals, so `data()` ends with a NUL as `%s` needs.
    std::fprintf(stderr, "%s %s: %s\n", level_name(level).data(), record.target.c_str(), record.message.c_str());
  }
}

bool try_log(std::string_view target, Level level, std::string_view text) {
  std::shared_ptr<Sink> sink;
  {
    if (level > global().most_verbose.load(std::memory_order_relaxed)) return false;
    // Gives up at once instead of waiting for another thread's hold on the facade.
    std::unique_lock lock(global().mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!global().capture_all && !global().filter.enabled(target, level)) return false;
    sink = global().sink;
  }
  Record record{std::string(target), level, std::string(text)};
  if (sink) return sink->try_write(record);
  // Not through stdio, whose stream lock another thread may hold.
  std::string line = std::string(level_name(level)) + " " + record.target + ": " + record.message + "\n";
  // A short write counts as not written.
  return ::write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

struct Capture::Store : Sink {
  mutable std::mutex mutex;
  std::vector<Record> records;
  void write(const Record& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  bool try_write(const Record& record) override {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    records.push_back(record);
    return true;
  }
};

Capture::Capture() : store_(std::make_shared<Store>()) {
  // The replaced sink is kept so the destructor can put it back; a null one means standard error
  // again.
  previous_ = set_sink(store_);
  std::lock_guard lock(global().mutex);
  global().capture_all = true;
  global().refresh();
}

Capture::~Capture() {
  set_sink(previous_);
  std::lock_guard lock(global().mutex);
  global().capture_all = false;
  global().refresh();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

bool Capture::contains(Level level, std::string_view message) const {
  std::lock_guard lock(store_->mutex);
  return std::any_of(store_->records.begin(), store_->records.end(),
                     [&](const Record& r) { return r.level == level && r.message == message; });
}

bool Capture::mentions(std::string_view needle) const {
  std::lock_guard lock(store_->mutex);
  return std::any_of(store_->records.begin(), store_->records.end(),
                     [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
}

}  // namespace ombrix_core::log
