#include "platform/automation/protocol.hpp"

#include <fmt/format.h>

namespace ombrix_platform::automation::protocol {

namespace {

enum class Arg { Path, Text, Number, Absolute };

struct Shape {
  Op op;
  std::string_view name;
  std::vector<Arg> args;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kShapes = {
      {Op::Ping, "ping", {}},
      {Op::Read, "read", {Arg::Path}},
      {Op::Write, "write", {Arg::Path, Arg::Text}},
      {Op::List, "list", {Arg::Path}},
      {Op::Mkdir, "mkdir", {Arg::Path}},
      {Op::Remove, "remove", {Arg::Path}},
      {Op::Recycle, "recycle", {Arg::Path}},
      {Op::Pin, "pin", {Arg::Path}},
      {Op::Unpin, "unpin", {Arg::Path}},
      {Op::Rename, "rename", {Arg::Path, Arg::Path}},
      {Op::State, "state", {Arg::Path}},
      {Op::Show, "show", {Arg::Path}},
      {Op::Windows, "windows", {}},
      {Op::Close, "close", {Arg::Number}},
      {Op::Verbs, "verbs", {Arg::Path}},
      {Op::Verb, "verb", {Arg::Path, Arg::Text}},
      {Op::Search, "search", {Arg::Absolute, Arg::Text}},
  };
  return kShapes;
}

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

bool absolute_path(std::string_view p) {
  return p.size() > 1 && p.front() == '/' && p.find('\0') == std::string_view::npos && canonical_path(p.substr(1));
}

bool number(std::string_view n) {
  if (n.empty() || n.size() > 9 || (n.size() > 1 && n.front() == '0')) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string_view op_name(Op op) {
  for (const auto& s : shapes())
    if (s.op == op) return s.name;
  return "?";
}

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
        int hi = i + 1 < field.size() ? hex(field[i + 1]) : -1, lo = i + 2 < field.size() ? hex(field[i + 2]) : -1;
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

std::expected<std::vector<std::string>, std::string> split_fields(std::string_view line) { return fields(line); }

std::expected<Request, std::string> parse_request(std::string_view line) {
  auto parts = fields(line);
  if (!parts) return std::unexpected(parts.error());
  const Shape* shape = nullptr;
  for (const auto& s : shapes())
    if (s.name == (*parts)[0]) shape = &s;
  if (!shape) return std::unexpected(fmt::format("unknown operation \"{}\"", escape((*parts)[0].substr(0, 32))));
  if (parts->size() != shape->args.size() + 1)
    return std::unexpected(fmt::format("{} takes {} argument(s)", shape->name, shape->args.size()));
  Request out{shape->op, {}};
  for (std::size_t i = 0; i < shape->args.size(); ++i) {
    std::string& arg = (*parts)[i + 1];
    bool good = true;
    switch (shape->args[i]) {
      case Arg::Path: good = canonical_path(arg); break;
      case Arg::Number: good = number(arg); break;
      case Arg::Absolute: good = absolute_path(arg); break;
      case Arg::Text: break;
    }
    if (!good) return std::unexpected(fmt::format("argument {} of {} is malformed", i + 1, shape->name));
    out.args.push_back(std::move(arg));
  }
  return out;
}

std::expected<Answer, std::string> parse_answer(std::string_view line) {
  auto parts = fields(line);
  if (!parts) return std::unexpected(parts.error());
  if ((*parts)[0] == "ok") return Answer{true, {parts->begin() + 1, parts->end()}};
  if ((*parts)[0] == "error" && parts->size() == 3) return Answer{false, {(*parts)[1], (*parts)[2]}};
  return std::unexpected("neither ok nor error");
}

std::string format_request(const Request& request) {
  std::vector<std::string_view> parts{op_name(request.op)};
  for (const auto& a : request.args) parts.push_back(a);
  return join(parts);
}

std::string format_answer(const Answer& answer) {
  std::vector<std::string_view> parts{answer.ok ? "ok" : "error"};
  for (const auto& f : answer.fields) parts.push_back(f);
  return join(parts);
}

}  // namespace ombrix_platform::automation::protocol
