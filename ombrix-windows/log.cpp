#include "ombrix-windows/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "ombrix-core/runtime/panic.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_windows::log {
namespace {

namespace core_log = ombrix_core::log;
namespace os = ombrix_core::os;

struct Range {
  char32_t first, last;
};

// Characters that are valid Unicode but not printable: a reader of the log would not see them, or they
// would move or hide the text around them (the bidirectional overrides) or break the line (U+0085, U+2028).
// Controls, format characters, separators other than the space, private-use characters and
// non-characters; unassigned code points are not listed (the table would change with every Unicode
// version). Sorted, for the binary search.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
    {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  const Range* end = std::end(kNotPrintable);
  const Range* r = std::lower_bound(std::begin(kNotPrintable), end, c,
                                    [](const Range& range, char32_t v) { return range.last < v; });
  return r == end || c < r->first;
}

[[noreturn]] void on_terminate() {
  std::exception_ptr error = std::current_exception();
  panic(error ? ombrix_core::runtime::panic_text(error) : "terminate called without an active exception");
  std::abort();
}

}  // namespace

std::string_view filter_text(std::optional<std::string_view> variable) {
  return variable ? *variable : kDefaultFilter;
}

void append_quoted(std::string& out, std::string_view message) {
  out += '"';
  for (std::size_t i = 0; i < message.size();) {
    auto d = ombrix_core::text::decode_utf8(message, i);
    if (!d.valid) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(message[i]));
    } else if (d.code == '\\' || d.code == '"') {
      out += '\\';
      out += static_cast<char>(d.code);
    } else if (d.code == '\t') {
      out += "\\t";
    } else if (d.code == '\r') {
      out += "\\r";
    } else if (d.code == '\n') {
      out += "\\n";
    } else if (d.code == 0) {
      out += "\\0";
    } else if (!printable(d.code)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(d.code));
    } else {
      out.append(message.substr(i, d.length));
    }
    i += d.length;
  }
  out += '"';
}

std::string line(const core_log::Record& record, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto seconds_since_epoch = floor<seconds>(time);
  auto day = floor<days>(seconds_since_epoch);
  year_month_day date{day};
  hh_mm_ss clock{seconds_since_epoch - day};
  std::string out = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z level={} origin={} message=",
                                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count(), core_log::level_name(record.level), record.target);
  append_quoted(out, record.message);
  out += '\n';
  return out;
}

void rotate(const std::filesystem::path& data) {
  std::filesystem::path current = data / kFileName;
  auto size = os::file_size(current);
  if (!size || *size <= kRotateAbove) return;
  std::filesystem::path previous = data / kPreviousFileName;
  std::error_code ignored;
  std::filesystem::remove(previous, ignored);
  (void)os::rename(current, previous);
}

FileSink::FileSink(os::Fd file, Clock clock) : file_(std::move(file)), clock_(std::move(clock)) {}

void FileSink::write(const core_log::Record& record) {
  std::string text = line(record, clock_());
  std::lock_guard lock(mutex_);
  (void)os::write_all(file_.get(), text);
}

bool FileSink::try_write(const core_log::Record& record) {
  std::string text = line(record, clock_());
  return ::write(file_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

ombrix_core::IoResult<std::shared_ptr<FileSink>> open(const std::filesystem::path& data) {
  rotate(data);
  auto file = os::open_append_private(data / kFileName);
  if (!file) return std::unexpected(file.error());
  return std::make_shared<FileSink>(std::move(*file));
}

ombrix_core::IoResult<void> init(const std::filesystem::path& data) {
  auto sink = open(data);
  if (!sink) return std::unexpected(sink.error());
  const char* variable = std::getenv(kFilterVariable);
  core_log::set_filter(
      core_log::Filter::parse(filter_text(variable ? std::optional<std::string_view>(variable) : std::nullopt)));
  core_log::set_sink(std::move(*sink));
  ombrix_core::runtime::set_panic_hook(panic);
  std::set_terminate(on_terminate);
  return {};
}

void panic(std::string_view description) { core_log::error(kTarget, "panic: {}", description); }

}  // namespace ombrix_windows::log
