/*
 * Shared HTTP text helpers. HeaderMap looks up the first header that matches a name without regard
 * to case, and can filter that value to printable bytes. HeadReader is fed one raw line at a time:
 * it rebuilds its headers at each status line and freezes them at the empty line after a final
 * status. parse_date tries three fixed layouts in turn, built on one digit reader, one clock
 * reader and one month lookup. make_time then checks the calendar and the range that system_clock
 * can hold. format_date, form_encode, valid_header_value and the reason-phrase table are separate
 * pure functions.
 */
#include "ombrix-core/remote/http/text.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_core::remote::http {

namespace {
}  // namespace

// ---- helpers --------------------------------------------------------------------------------------------

const std::string* HeaderMap::first(std::string_view name) const {
  // A linear scan in the order received. The returned pointer refers into entries_, so a later add
  // may invalidate it.
  for (const auto& [n, v] : entries_) {
    if (text::iequals(n, name)) return &v;
  }
  return nullptr;
}

// Only the first value is tested: if it fails, a later header of the same name is not consulted.
std::optional<std::string_view> HeaderMap::readable(std::string_view name) const {
  const std::string* v = first(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    // TAB passes; every other control byte, DEL and every byte of 0x80 or more fails. Reading
    // through unsigned char makes high bytes compare as large values rather than negative ones.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string_view(*v);
}

namespace {
// The order matches weekday::c_encoding, with Sunday at 0, which format_date uses as the index.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// A month's index plus one is its number, as month_of returns it.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The bounds check comes first, so no layout can read past the end. `out` may hold a partial
  // value after a failure. The widest use is four digits, so the value cannot overflow.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// An exact, case-sensitive match on the three-letter name. 0 means no match, and callers test it
// as false.
int month_of(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::optional<SystemTime> make_time(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  // Only upper limits are checked because callers pass unsigned digit runs. A second of 60 is
  // accepted and carries into the next minute when added.
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Rejects impossible dates such as 31 February.
  if (!ymd.ok()) return std::nullopt;
  sys_seconds t = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2261): a date outside that is no date
  // to it, rather than one that wrapped around.
  constexpr sys_seconds kFirst = ceil<seconds>(SystemTime::min());
  constexpr sys_seconds kLast = floor<seconds>(SystemTime::max());
  if (t < kFirst || t > kLast) return std::nullopt;
  return time_point_cast<SystemTime::duration>(t);
}

// "HH:MM:SS" at pos.
bool clock_of(std::string_view s, std::size_t pos, int& h, int& m, int& sec) {
  return digits(s, pos, 2, h) && pos + 2 < s.size() && s[pos + 2] == ':' && digits(s, pos + 3, 2, m) &&
         pos + 5 < s.size() && s[pos + 5] == ':' && digits(s, pos + 6, 2, sec);
}
}  // namespace

// The layouts are tried in order. Once the first or second layout's shape matches, a bad field
// returns none instead of trying the next layout. The weekday name is checked against the list but
// not against the date.
std::optional<SystemTime> parse_date(std::string_view s) {
  int day, month, year, h, m, sec;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT" (29 bytes)
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s.substr(25) == " GMT" &&
      std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) != kDays.end()) {
    // In the 29-byte layout the day is at 5-6, the month at 8-10, the year at 12-15 and the time
    // at 17-24.
    month = month_of(s.substr(8, 3));
    if (month && digits(s, 5, 2, day) && digits(s, 12, 4, year) && clock_of(s, 17, h, m, sec)) {
      return make_time(year, month, day, h, m, sec);
    }
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (auto comma = s.find(", "); comma != std::string_view::npos &&
      std::find(kLongDays.begin(), kLongDays.end(), s.substr(0, comma)) != kLongDays.end()) {
    // The remainder after the comma and space.
    std::string_view r = s.substr(comma + 2);  // "06-Nov-94 08:49:37 GMT"
    // The 22-byte remainder holds the day at 0-1, the month at 3-5, the two-digit year at 7-8 and
    // the time at 10-17, then " GMT".
    if (r.size() == 22 && r[2] == '-' && r[6] == '-' && r[9] == ' ' && r.substr(18) == " GMT") {
      month = month_of(r.substr(3, 3));
      if (month && digits(r, 0, 2, day) && digits(r, 7, 2, year) && clock_of(r, 10, h, m, sec)) {
        // Two-digit years from 70 to 99 become 19xx and those from 00 to 69 become 20xx: "94"
        // gives 1994 and "05" gives 2005.
        year += year < 70 ? 2000 : 1900;
        return make_time(year, month, day, h, m, sec);
      }
    }
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' &&
      std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) != kDays.end()) {
    month = month_of(s.substr(4, 3));
    // The day is either a space and one digit ("Nov  6" has a space at 8 and "6" at 9) or two
    // digits at 8.
    bool day_ok = (s[8] == ' ' && digits(s, 9, 1, day)) || digits(s, 8, 2, day);
    if (month && day_ok && clock_of(s, 11, h, m, sec) && digits(s, 20, 4, year)) {
      return make_time(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

std::optional<std::string> format_date(SystemTime time) {
  using namespace std::chrono;
  // Flooring drops any fraction, so 08:49:37.900 is written as 08:49:37.
  auto secs = floor<seconds>(time);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  int y = static_cast<int>(ymd.year());
  // Times before 1970 and years of five digits are refused, so the "{:04}" year is always exactly
  // four digits.
  if (secs < sys_seconds{} || y >= 10000) return std::nullopt;
  // The time of day, from the whole seconds minus the start of their day.
  hh_mm_ss hms{secs - days};
  weekday wd{days};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], y, hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string form_encode(std::string_view value) {
  // Spaces are kept by the encoder and then written as '+'.
  std::string out = text::percent_encode(value, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_' || c == ' ';
  });
  // A '+' in the input was already encoded above, so every '+' in the result stands for a space.
  // For example, "/a b" gives "%2Fa+b".
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// Unlike HeaderMap::readable, this accepts bytes of 0x80 and above. Only control bytes other than
// TAB, and DEL, are refused.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

void HeadReader::line(std::string_view raw) {
  // The head was handed over at its empty line; what follows (trailers of a chunked body, or anything a
  // peer sends that looks like a status line) changes neither its status nor its headers.
  if (done_) return;
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  // A status line starts a new head, so the headers of a 1xx head are dropped here. If no three
  // digits follow the first space, status_ keeps its previous value.
  if (raw.starts_with("HTTP/")) {
    headers_ = HeaderMap();
    auto sp = raw.find(' ');
    int status = 0;
    if (sp != std::string_view::npos && digits(raw, sp + 1, 3, status)) status_ = status;
  } else if (raw.empty()) {
    // An empty line ends the head only after a final status. After a 1xx head, the reader waits
    // for the next status line.
    if (status_ >= 200) {
      done_ = true;
    }
  } else if ((raw.front() == ' ' || raw.front() == '\t') && !headers_.empty()) {
    // An obsolete folded line: kept inside the previous value, which no longer reads as a clean value.
    // Appended in place: a head of many folded lines costs its own length, not its square.
    std::string& value = headers_.last_value();
    // The LF makes the value fail both HeaderMap::readable and valid_header_value. For example,
    // "a", " b" and "\tc" become "a\n b\n\tc".
    value += '\n';
    value += raw;
  } else if (auto colon = raw.find(':'); colon != std::string_view::npos) {
    // The name is kept as received. The value loses leading and trailing SP and HTAB, and an empty
    // value such as "X-Empty:" is kept as "".
    std::string_view name = raw.substr(0, colon);
    std::string_view value = raw.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers_.add(std::string(name), std::string(value));
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty view marks a code with no registered phrase.
    default: return {};
  }
}

std::string status_text(int status) {
  std::string_view reason = reason_phrase(status);
  // An unknown code still shows its number: 599 gives "599 <unknown status code>".
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace ombrix_core::remote::http
