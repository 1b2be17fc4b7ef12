#pragma once
// The logging facade: `log(target, level, text)` with a filter and one replaceable sink.
//
// The target is the module path of the writer ("ombrix_core::engine::ledger"). The filter has the
// environment-filter syntax "info,ombrix_windows=debug": a bare level sets the default, "target=level" sets
// the level of every target that starts with that text, and the longest matching target wins. Until the
// program installs its file sink, records go to standard error; tests capture them with `Capture`.
// Never put a secret (token, cookie, password) into a record. Safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ombrix_core::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "off" too

struct Record {
  std::string target;
  Level level;
  std::string message;
};

class Filter {
 public:
  // Directives separated by commas; unknown or malformed directives are skipped.
  static Filter parse(std::string_view spec);
  bool enabled(std::string_view target, Level level) const;
  Level max_level() const;

 private:
  Level default_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;  // sorted longest target first
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  // Writes the record only if that needs no wait for a lock that another thread may hold (see `try_log`);
  // true when it was written. A sink that cannot promise that drops the record: the default.
  virtual bool try_write(const Record&) { return false; }
};

void set_filter(Filter filter);
// Replaces the sink; nullptr restores standard error. Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

bool enabled(std::string_view target, Level level);
void log(std::string_view target, Level level, std::string_view text);
// `log` for a thread that must not wait for anything another thread may hold, the forced end of the process:
// the record is written when neither the facade's lock nor the sink's is taken at this moment (without a sink,
// with one write to standard error), and dropped otherwise. True when it was written.
bool try_log(std::string_view target, Level level, std::string_view text);

template <class... Args>
void write(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, level)) log(target, level, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(target, Level::Error, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(target, Level::Warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(target, Level::Info, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(target, Level::Debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(target, Level::Trace, f, std::forward<Args>(args)...);
}

// Test helper: while alive, every record (at every level, whatever the filter) is kept in memory.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some record has this level and exactly this message.
  bool contains(Level level, std::string_view message) const;
  // True when some record's message contains `needle`.
  bool mentions(std::string_view needle) const;

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace ombrix_core::log
