#include "ombrix-core/config/toml.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::config {
namespace {

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A float that reads back as the same double. The shortest form can look like an integer ("1", "-0",
// "1e+20" is fine), so a dot is added where neither a dot nor an exponent is present.
std::string float_text(double d) {
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  return t;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const toml::time& t) {
  std::string text = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    text += '.';
    text += frac;
  }
  return text;
}

std::string offset_text(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  int m = o.minutes;
  char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

bool is_section(const toml::node& node) {
  if (node.is_table()) return true;
  const toml::array* arr = node.as_array();
  if (arr == nullptr || arr->empty()) return false;
  for (const toml::node& e : *arr) {
    if (!e.is_table()) return false;
  }
  return true;
}

std::optional<std::string> header_name(const std::vector<std::string>& path) {
  std::string name;
  for (const std::string& part : path) {
    auto key = toml_key(part);
    if (!key) return std::nullopt;
    if (!name.empty()) name += '.';
    name += *key;
  }
  return name;
}

std::optional<std::string> entry_line(std::string_view key, const toml::node& value) {
  auto k = toml_key(key);
  if (!k) return std::nullopt;
  auto v = toml_value(value, true);
  if (!v) return std::nullopt;
  return *k + " = " + *v + "\n";
}

}  // namespace

std::size_t nesting_depth(std::string_view s) {
  struct Frame {
    bool inline_table;  // else an array
    std::size_t depth;  // the depth of the container itself
  };
  std::vector<Frame> stack;
  std::size_t header_depth = 0;
  std::size_t deepest = 0;
  bool in_key = true;      // reading a key (at the start of a line, or in an inline table after '{' or ',')
  bool line_start = true;  // nothing but white space yet on this line, outside any container
  std::size_t dots = 0;    // dots of the key being read
  const std::size_t n = s.size();
  // A byte-order mark before the first line is skipped, as the parser skips it: the line still starts there.
  std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;

  auto key_base = [&]() { return stack.empty() ? header_depth : stack.back().depth; };
  auto value_depth = [&]() {
    if (stack.empty() || stack.back().inline_table) return key_base() + dots + 1;
    return stack.back().depth + 1;  // an array element
  };
  // s[i] is a quote: skips the string it opens, as the parser reads it. A basic ("...") or literal ('...')
  // string ends at its closing quote, or unterminated at the line's end, where the parser stops. A multi-line
  // string ends at the first run of three or more of its quotes, and the run's fourth and fifth quotes still
  // belong to it (`"""x""""` holds `x"`); a sixth is a stray quote after the string, where the parser stops.
  // Backslash escapes exist only in basic strings.
  auto skip_string = [&]() {
    const char q = s[i];
    const bool basic = q == '"';
    if (i + 2 < n && s[i + 1] == q && s[i + 2] == q) {
      i += 3;
      while (i < n) {
        if (basic && s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] != q) {
          ++i;
          continue;
        }
        std::size_t run = 1;  // counted up to the five quotes that can end the string, so each byte is read once
        while (run < 5 && i + run < n && s[i + run] == q) ++run;
        i += run;
        if (run >= 3) return;
      }
      return;
    }
    ++i;
    while (i < n && s[i] != '\n') {
      if (basic && s[i] == '\\' && i + 1 < n && s[i + 1] != '\n') {
        i += 2;
        continue;
      }
      if (s[i++] == q) return;
    }
  };

  while (i < n) {
    if (deepest > kMaxNesting || stack.size() > kMaxNesting) return deepest + stack.size();
    char c = s[i];
    if (c == '"' || c == '\'') {
      line_start = false;
      skip_string();
      continue;
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      if (stack.empty()) {
        in_key = true;
        line_start = true;
        dots = 0;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (line_start && c == '[') {
      // A table header: "[a.b]" or "[[a.b]]"; its components set the depth of what follows.
      std::size_t header_dots = 0;
      ++i;
      while (i < n && s[i] != '\n' && s[i] != ']') {
        if (s[i] == '"' || s[i] == '\'') {
          skip_string();
          continue;
        }
        if (s[i] == '.') ++header_dots;
        ++i;
      }
      header_depth = header_dots + 1;
      deepest = std::max(deepest, header_depth);
      line_start = false;
      in_key = false;  // nothing but a comment may follow on this line
      continue;
    }
    line_start = false;
    if (in_key) {
      if (c == '.') {
        ++dots;
        deepest = std::max(deepest, key_base() + dots + 1);
      } else if (c == '=') {
        deepest = std::max(deepest, key_base() + dots + 1);
        in_key = false;
      } else if (c == '}') {
        if (!stack.empty() && stack.back().inline_table) stack.pop_back();  // "{}" or a trailing comma
        dots = 0;
        in_key = false;
      }
      ++i;
      continue;
    }
    // In a value.
    if (c == '[' || c == '{') {
      std::size_t depth = value_depth();
      stack.push_back(Frame{c == '{', depth});
      deepest = std::max(deepest, depth);
      dots = 0;
      in_key = c == '{';
    } else if (c == ']' || c == '}') {
      if (!stack.empty()) stack.pop_back();
      dots = 0;
    } else if (c == ',') {
      dots = 0;
      in_key = !stack.empty() && stack.back().inline_table;
    }
    ++i;
  }
  return deepest + stack.size();
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "value";
}

std::string position(const toml::node& node) {
  const toml::source_position& pos = node.source().begin;
  if (pos.line == 0) return {};
  return fmt::format(" at line {}, column {}", pos.line, pos.column);
}

IoResult<std::string> read_text(const std::filesystem::path& file) {
  auto text = os::read_file(file);
  if (text && !text::is_utf8(*text)) {
    return std::unexpected(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8", 0, {}});
  }
  return text;
}

std::expected<toml::table, std::string> parse_document(std::string_view text) {
  if (!text::is_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (nesting_depth(text) > kMaxNesting) {
    return std::unexpected(fmt::format("document nested deeper than {} levels", kMaxNesting));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return std::unexpected(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<toml::table> read_document(const std::filesystem::path& dir) {
  auto text = read_text(dir / kFileName);
  if (!text) return std::nullopt;
  auto doc = parse_document(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<std::string> toml_string(std::string_view text) {
  if (!text::is_utf8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> toml_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  return toml_string(key);
}

namespace {

// `toml_value`, `depth` levels down in the value being written: an in-memory tree may be deeper than any
// file that reads, so the recursion ends at the limit.
std::optional<std::string> value_text(const toml::node& node, bool multiline_array, std::size_t depth) {
  if (depth > kMaxNesting) return std::nullopt;
  switch (node.type()) {
    case toml::node_type::string: return toml_string(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("{}", node.as_integer()->get());
    case toml::node_type::floating_point: return float_text(node.as_floating_point()->get());
    case toml::node_type::boolean: return std::string(node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::date: return date_text(node.as_date()->get());
    case toml::node_type::time: return time_text(node.as_time()->get());
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      std::string text = date_text(dt.date) + "T" + time_text(dt.time);
      if (dt.offset) text += offset_text(*dt.offset);
      return text;
    }
    case toml::node_type::array: {
      const toml::array& arr = *node.as_array();
      std::vector<std::string> items;
      items.reserve(arr.size());
      for (const toml::node& e : arr) {
        auto v = value_text(e, false, depth + 1);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      std::string out = "[";
      if (multiline_array && items.size() >= 2) {
        for (const std::string& item : items) out += "\n    " + item + ",";
        out += "\n";
      } else {
        for (std::size_t k = 0; k < items.size(); ++k) {
          if (k > 0) out += ", ";
          out += items[k];
        }
      }
      out += "]";
      return out;
    }
    case toml::node_type::table: {
      const toml::table& table = *node.as_table();
      if (table.empty()) return std::string("{}");
      std::string out = "{ ";
      bool first = true;
      for (const auto& [key, value] : table) {
        auto k = toml_key(key.str());
        auto v = value_text(value, false, depth + 1);
        if (!k || !v) return std::nullopt;
        if (!first) out += ", ";
        first = false;
        out += *k + " = " + *v;
      }
      out += " }";
      return out;
    }
    case toml::node_type::none: break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> toml_value(const toml::node& node, bool multiline_array) {
  return value_text(node, multiline_array, 0);
}

bool TomlWriter::write_plain_entries(const toml::table& table) {
  std::string lines;
  for (const auto& [key, value] : table) {
    if (is_section(value)) continue;
    auto line = entry_line(key.str(), value);
    if (!line) return false;
    lines += *line;
  }
  if (!lines.empty()) sections_.push_back(std::move(lines));
  return true;
}

bool TomlWriter::write_sub_sections(const toml::table& table, const std::vector<std::string>& path) {
  for (const auto& [key, value] : table) {
    if (!is_section(value)) continue;
    std::vector<std::string> sub = path;
    sub.emplace_back(key.str());
    if (const toml::table* t = value.as_table()) {
      if (!write_table(sub, *t, false)) return false;
    } else {
      for (const toml::node& element : *value.as_array()) {
        if (!write_table(sub, *element.as_table(), true)) return false;
      }
    }
  }
  return true;
}

bool TomlWriter::write_table(const std::vector<std::string>& path, const toml::table& table, bool array_element) {
  if (path.size() > kMaxNesting) return false;  // ends the recursion over an in-memory tree of any depth
  std::string lines;
  bool has_sections = false;
  for (const auto& [key, value] : table) {
    if (is_section(value)) {
      has_sections = true;
      continue;
    }
    auto line = entry_line(key.str(), value);
    if (!line) return false;
    lines += *line;
  }
  // An element of an array of tables always needs its header: without it, its contents would merge into
  // the previous element. A plain table that holds only sub-tables is implied by their headers.
  if (array_element || !lines.empty() || !has_sections) {
    auto name = header_name(path);
    if (!name) return false;
    std::string header = array_element ? "[[" + *name + "]]\n" : "[" + *name + "]\n";
    sections_.push_back(header + lines);
  }
  return write_sub_sections(table, path);
}

std::optional<std::string> TomlWriter::text() const {
  std::string out;
  for (std::size_t k = 0; k < sections_.size(); ++k) {
    if (k > 0) out += '\n';
    out += sections_[k];
  }
  // The reader's own measure on the writer's own output: one limit on both sides. The parser has limits of
  // its own (at most 256 nested arrays and inline tables, which a table inside an array is written as), so
  // the text is also read back: nothing is written that its reader refuses.
  if (nesting_depth(out) > kMaxNesting || !parse_document(out)) return std::nullopt;
  return out;
}

std::optional<std::string> emit_document(const toml::table& table) {
  TomlWriter writer;
  if (!writer.write_plain_entries(table) || !writer.write_sub_sections(table)) return std::nullopt;
  return writer.text();
}

}  // namespace ombrix_core::config
