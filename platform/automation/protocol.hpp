#pragma once
// The automation socket's protocol: one request per line, one answer line per request.
//
// A line is fields separated by tabs and ended by LF. A request's first field is the command's name, the
// others its arguments; an answer is "ok" and the result's fields, or "error", a code and a text. Inside a
// field, backslash escapes stand for what cannot appear raw: \\ \t \n \r and \xHH (any byte); no other
// control character may appear raw, and any other escape is malformed. The commands and the shape of their
// arguments come from the groups of commands a program serves (commands.hpp); the parser checks every
// argument against its shape before any command runs. A path inside the sync root is written canonically
// with '/' (the root is the empty field; no empty, "." or ".." component).
//
// The parser reads outside input: it is strict and refuses lines longer than kMaxLine. Pure functions:
// safe from any thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix_platform::automation::protocol {

inline constexpr std::size_t kMaxLine = 16 << 20;  // bytes, LF excluded

// What one argument must look like.
enum class Arg {
  Path,      // a canonical path inside the sync root
  Text,      // any bytes
  Number,    // a decimal number of at most 9 digits, no leading zero
  Absolute,  // an absolute local path without empty, "." or ".." components
};

// A command's arguments: `args` in order, of which the last `optional` may be left out.
struct Shape {
  std::vector<Arg> args;
  std::size_t optional = 0;
};
// The shape of the command of a name; none for a name no group knows.
using ShapeOf = std::function<std::optional<Shape>(std::string_view name)>;

struct Request {
  std::string name;
  std::vector<std::string> args;  // unescaped
  friend bool operator==(const Request&, const Request&) = default;
};

struct Answer {
  bool ok = true;
  std::vector<std::string> fields;  // an error: its code and its text
  friend bool operator==(const Answer&, const Answer&) = default;
  static Answer error(std::string code, std::string text) { return Answer{false, {std::move(code), std::move(text)}}; }
};

std::string escape(std::string_view field);
std::optional<std::string> unescape(std::string_view field);

// `line` without its LF.
std::expected<Request, std::string> parse_request(std::string_view line, const ShapeOf& shape_of);
std::expected<Answer, std::string> parse_answer(std::string_view line);
// With the LF.
std::string format_request(const Request& request);
std::string format_answer(const Answer& answer);

}  // namespace ombrix_platform::automation::protocol
