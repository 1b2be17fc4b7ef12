#pragma once
// The program's log file: every record of the process, from any thread, as one line of "ombrix.log" in the
// data folder.
//
// A line is "time={} level={} origin={} message={}\n": the UTC time to the second ("2026-01-31T08:05:09Z"),
// the level name, the record's target as it is, and the message as a quoted literal in which nothing can
// start a new line or hide a character (see `append_quoted`). The file is rotated once, at start, to
// "ombrix.log.1" when it is larger than 5 MiB, and is not limited while the program runs. It is private to
// its owner (0600) and never inherited by programs the client starts.
//
// `init` is called once per process by start-up, right after the data folder exists; everything else only
// emits records through the logging facade (ombrix-core/log).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"

namespace ombrix_windows::log {

inline constexpr std::string_view kTarget = "ombrix_windows::log";
inline constexpr std::string_view kFileName = "ombrix.log";
inline constexpr std::string_view kPreviousFileName = "ombrix.log.1";
// A log larger than this at start becomes "ombrix.log.1"; one of exactly this size is appended to.
inline constexpr std::uint64_t kRotateAbove = 5 * 1024 * 1024;

// The environment variable whose value, when set, replaces the default filter entirely (the facade's
// syntax: "warn", "info,ombrix_core::engine=debug").
inline constexpr const char* kFilterVariable = "OMBRIX_LOG";
inline constexpr std::string_view kDefaultFilter = "info,ombrix_windows=debug";

// The filter text for the value of `kFilterVariable` (none when it is not set).
std::string_view filter_text(std::optional<std::string_view> variable);

// Appends `message` as a quoted literal: '"' before and after; inside, '\' and '"' escaped with '\', tab,
// carriage return, line feed and NUL as \t \r \n \0, every other character that is not printable (controls,
// format characters such as the bidirectional overrides, separators other than the space, private-use
// characters and non-characters) as \u{hex code point}, and a byte that is not part of valid UTF-8 as
// \x and two hex digits. Everything else, non-ASCII letters included, is copied unchanged. The result is valid
// UTF-8 without a line break.
void append_quoted(std::string& out, std::string_view message);

// The record's line, ended by '\n', for a record written at `time`.
std::string line(const ombrix_core::log::Record& record, std::chrono::system_clock::time_point time);

// Renames "ombrix.log" in `data` over "ombrix.log.1" when its size is above `kRotateAbove`. Failures are
// ignored: the log then goes on growing.
void rotate(const std::filesystem::path& data);

// The facade's sink over the open log file. Each record is formatted whole on the writer's thread, then
// appended with one write under the sink's lock, so lines of different threads never interleave. A record
// that cannot be written is lost silently. Safe from any thread.
class FileSink final : public ombrix_core::log::Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit FileSink(ombrix_core::os::Fd file, Clock clock = [] { return std::chrono::system_clock::now(); });
  void write(const ombrix_core::log::Record& record) override;
  // Without the sink's lock, which a writer keeps while the system takes its line: the line goes out in one
  // append, which the system keeps whole beside the others; what a short write left out is dropped.
  bool try_write(const ombrix_core::log::Record& record) override;

 private:
  std::mutex mutex_;
  ombrix_core::os::Fd file_;
  Clock clock_;
};

// Rotates the log of `data` and opens "ombrix.log" for appending (created when missing, 0600,
// close-on-exec). The system's error when the file cannot be opened.
ombrix_core::IoResult<std::shared_ptr<FileSink>> open(const std::filesystem::path& data);

// The process's log set-up: `open`, then the filter from the environment and the file as the facade's only
// sink, then `panic` as the runtime's panic hook (every panic a task, a blocking job or a guard reports), and
// the handler of unrecoverable errors that escape every catch (`panic` for the record, then the process
// aborts as it would have; nothing is written to standard error). Once per process, before any
// other thread of the program exists.
ombrix_core::IoResult<void> init(const std::filesystem::path& data);

// The record of an unrecoverable internal error: ERROR, target `kTarget`, "panic: {description}". For the
// runtime's panic hook and the terminate handler; safe from any thread.
void panic(std::string_view description);

}  // namespace ombrix_windows::log
