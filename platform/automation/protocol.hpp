#pragma once
// The automation socket's protocol: one request per line, one answer line per request.
//
// A line is fields separated by tabs and ended by LF. A request's first field is the operation, the others
// its arguments; an answer is "ok" and the result's fields, or "error", a code and a text. Inside a field,
// backslash escapes stand for what cannot appear raw: \\ \t \n \r and \xHH (any byte); no other control
// character may appear raw, and any other escape is malformed. Paths are relative to the sync root, written
// canonically with '/' (the root is the empty field; no empty, "." or ".." component).
//
//   ping                       -> ok
//   read PATH                  -> ok CONTENT
//   write PATH CONTENT         -> ok
//   list DIR                   -> ok NAME...            (a folder's name ends with '/')
//   mkdir DIR | remove PATH | recycle PATH | pin PATH | unpin PATH -> ok
//   rename FROM TO             -> ok
//   state PATH                 -> ok BITS                (the placeholder state, decimal)
//   show DIR                   -> ok WINDOW              (an Explorer window on the folder)
//   windows                    -> ok WINDOW LOCATION ... (the open Explorer windows, two fields each)
//   close WINDOW               -> ok
//   verbs PATH                 -> ok NAME TEXT ...        (the Explorer verbs offered, two fields each)
//   verb PATH NAME             -> ok COMMAND-LINE         (recorded, not run)
//   search CONNECTOR QUERY     -> ok PATH...             (CONNECTOR: an absolute connector file path)
//
// The parser reads outside input: it is strict and refuses lines longer than kMaxLine. Pure functions:
// safe from any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix_platform::automation::protocol {

inline constexpr std::size_t kMaxLine = 16 << 20;  // bytes, LF excluded

enum class Op { Ping, Read, Write, List, Mkdir, Remove, Recycle, Pin, Unpin, Rename, State, Show, Windows,
                Close, Verbs, Verb, Search };

struct Request {
  Op op = Op::Ping;
  std::vector<std::string> args;  // unescaped
  friend bool operator==(const Request&, const Request&) = default;
};

struct Answer {
  bool ok = true;
  std::vector<std::string> fields;  // an error: its code and its text
  friend bool operator==(const Answer&, const Answer&) = default;
  static Answer error(std::string code, std::string text) { return Answer{false, {std::move(code), std::move(text)}}; }
};

std::string_view op_name(Op op);

std::string escape(std::string_view field);
std::optional<std::string> unescape(std::string_view field);

// `line` without its LF.
std::expected<Request, std::string> parse_request(std::string_view line);
// The unescaped fields of a line without its LF (for command groups, group.hpp).
std::expected<std::vector<std::string>, std::string> split_fields(std::string_view line);
std::expected<Answer, std::string> parse_answer(std::string_view line);
// With the LF.
std::string format_request(const Request& request);
std::string format_answer(const Answer& answer);

}  // namespace ombrix_platform::automation::protocol
