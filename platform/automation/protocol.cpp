/*
 * Encodes the automation protocol's lines. A line is tab-separated fields, each escaped so that it
 * holds no tab, LF or other control byte. A request is a command name plus arguments, checked
 * against the Shape that the caller's lookup gives for that name. An answer is "ok" plus any
 * fields, or "error" plus a kind and a message. format_request and format_answer end the line with
 * LF. The parsers take a line without it, since a raw LF fails to unescape.
 */
#include "platform/automation/protocol.hpp"

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::automation::protocol {

namespace {

namespace text = ombrix_core::text;

// The empty string is the root. Otherwise the path is names separated by single '/', none empty,
// "." or "..". So "a//b", "/a" and "a/" are refused.
bool canonical_path(std::string_view p) {
  if (p.empty()) return true;
  if (p.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = p.find('/', start);
    std::string_view part = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A leading '/' followed by a canonical relative path. "/" alone is refused by the size check.
bool absolute_path(std::string_view p) {
  return p.size() > 1 && p.front() == '/' && p.find('\0') == std::string_view::npos && canonical_path(p.substr(1));
}

// One to nine digits with no leading zero except "0" itself. Nine digits keep the value below
// 10^9.
bool number(std::string_view n) {
  if (n.empty() || n.size() > 9 || (n.size() > 1 && n.front() == '0')) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits on every tab, so an empty line gives one empty field and "a<tab>" gives "a" and "".
// Errors count fields from 1.
std::expected<std::vector<std::string>, std::string> fields(std::string_view line) {
  if (line.size() > kMaxLine) return std::unexpected(fmt::format("a line of more than {} bytes", kMaxLine));
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = line.find('\t', start);
    auto field = unescape(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!field) return std::unexpected(fmt::format("field {} is malformed", out.size() + 1));
    out.push_back(std::move(*field));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string join(std::vector<std::string_view> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\t';
    out += escape(parts[i]);
  }
  out += '\n';
  return out;
}

}  // namespace

// Bytes from 0x80 up pass unchanged. Example: a tab becomes the two characters \t and the byte
// 0x01 becomes \x01.
std::string escape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02X}", b);
    else out += c;
  }
  return out;
}

// Accepts only what escape produces. A raw control byte, a lone trailing backslash, an unknown
// escape, or \x without two hex digits each give nullopt.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto b = static_cast<unsigned char>(field[i]);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i >= field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        int hi = i + 1 < field.size() ? text::hex_value(field[i + 1]) : -1;
        int lo = i + 2 < field.size() ? text::hex_value(field[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

std::expected<Request, std::string> parse_request(std::string_view line, const ShapeOf& shape_of) {
  auto parts = fields(line);
  if (!parts) return std::unexpected(parts.error());
  const std::string& name = (*parts)[0];
  auto shape = shape_of(name);
  // The name is cut to 32 bytes and escaped before it goes into the message.
  if (!shape) return std::unexpected(fmt::format("unknown command \"{}\"", escape(name.substr(0, 32))));
  // Optional arguments are the last ones. With 3 arguments of which 1 is optional, least is 2, so
  // 2 or 3 arguments pass.
  std::size_t given = parts->size() - 1, most = shape->args.size(), least = most - shape->optional;
  if (given < least || given > most)
    return std::unexpected(least == most ? fmt::format("{} takes {} argument(s)", name, most)
                                         : fmt::format("{} takes {} to {} arguments", name, least, most));
  Request out{name, {}};
  for (std::size_t i = 0; i < given; ++i) {
    std::string& arg = (*parts)[i + 1];
    bool good = true;
    switch (shape->args[i]) {
      case Arg::Path: good = canonical_path(arg); break;
      case Arg::Number: good = number(arg); break;
      case Arg::Absolute: good = absolute_path(arg); break;
      case Arg::Text: break;
    }
    if (!good) return std::unexpected(fmt::format("argument {} of {} is malformed", i + 1, name));
    out.args.push_back(std::move(arg));
  }
  return out;
}

std::expected<Answer, std::string> parse_answer(std::string_view line) {
  auto parts = fields(line);
  if (!parts) return std::unexpected(parts.error());
  if ((*parts)[0] == "ok") return Answer{true, {parts->begin() + 1, parts->end()}};
  // An error answer must have exactly its kind and its message after "error".
  if ((*parts)[0] == "error" && parts->size() == 3) return Answer{false, {(*parts)[1], (*parts)[2]}};
  return std::unexpected("neither ok nor error");
}

std::string format_request(const Request& request) {
  std::vector<std::string_view> parts{request.name};
  for (const auto& a : request.args) parts.push_back(a);
  return join(parts);
}

std::string format_answer(const Answer& answer) {
  std::vector<std::string_view> parts{answer.ok ? "ok" : "error"};
  for (const auto& f : answer.fields) parts.push_back(f);
  return join(parts);
}

}  // namespace ombrix_platform::automation::protocol
