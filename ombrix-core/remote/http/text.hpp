#pragma once
// The small HTTP helpers that the transport, the Quillmere client and their callers share: the response
// header map, the reader of a response head, HTTP dates, form encoding, the header-value check and the
// standard reason phrases. Pure values and functions: safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix_core::remote::http {

using SystemTime = std::chrono::system_clock::time_point;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Response headers in the order received; names compared without regard to case. Plain value.
class HeaderMap {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, as received.
  const std::string* first(std::string_view name) const;
  // The first value of `name` when every byte of it is a TAB or lies in 0x20..0x7E; none when the header is
  // missing or its first value fails that test.
  std::optional<std::string_view> readable(std::string_view name) const;
  const HeaderList& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The value of the last header added (which must exist), for continuing a folded line.
  std::string& last_value() { return entries_.back().second; }

 private:
  HeaderList entries_;
};

// Reads one response head from its raw lines, one line at a time as the transport receives them: the status
// line, header lines, obsolete folded continuations (a line beginning with SP or HTAB, kept inside the previous
// value after a LF, so that value no longer reads as a clean one), and the empty line that ends the head.
// Interim heads (1xx) are read and dropped; the head is done at the empty line after a final status (>= 200).
// A line may still carry its CR LF. Lines of neither kind (no colon) are skipped. Once the head is done,
// later lines (trailers) change nothing. Folded lines cost their own length. Plain value.
class HeadReader {
 public:
  void line(std::string_view raw);
  bool done() const { return done_; }
  // The status of the head being read (0 before any status line); that of the final head once done.
  int status() const { return status_; }
  // The headers of the head being read; those of the final head once done.
  const HeaderMap& headers() const { return headers_; }

 private:
  int status_ = 0;
  HeaderMap headers_;
  bool done_ = false;
};

// An HTTP date (RFC 9110): IMF-fixdate, or the obsolete RFC 850 and asctime forms. None when it does not parse.
std::optional<SystemTime> parse_date(std::string_view text);
// The IMF-fixdate of `time` to the whole second ("Sun, 06 Nov 1994 08:49:37 GMT"); a fraction is dropped.
// None before 1970 or from the year 10000 on.
std::optional<std::string> format_date(SystemTime time);

// application/x-www-form-urlencoded serialisation of one name or value: letters, digits and "*-._" stay, a
// space becomes '+', every other byte becomes %XX (upper-case hex).
std::string form_encode(std::string_view text);

// True when `value` may go out as a header value: no byte below 0x20 but TAB, and no DEL.
bool valid_header_value(std::string_view value);

// The standard reason phrase of a registered status code (the IANA registry: RFC 9110, 6585, ...), or empty
// when the code has none.
std::string_view reason_phrase(int status);
// "500 Internal Server Error", or "599 <unknown status code>".
std::string status_text(int status);

}  // namespace ombrix_core::remote::http
