#include "platform/search/xml.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::search::xml {

namespace {

namespace text = ombrix_core::text;

bool allowed_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether `s` is UTF-8 (shortest forms, no surrogates) of characters XML allows; `at` gets the first bad byte.
bool valid_text(std::string_view s, std::size_t* at) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = text::decode_utf8(s, i);
    if (!d.valid || !allowed_char(d.code)) return *at = i, false;
    i += d.length;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

class Reader {
 public:
  Reader(std::string_view s, const Limits& limits) : s_(s), limits_(limits) {}

  std::expected<Element, std::string> document() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (s_.substr(pos_).starts_with("<?xml") && pos_ + 5 < s_.size() && is_space(s_[pos_ + 5])) {
      pos_ += 5;
      if (!declaration()) return std::unexpected(error_);
    }
    if (!misc()) return std::unexpected(error_);
    if (!at("<")) return fail_with("no root element");
    Element root;
    std::vector<std::pair<std::string, std::string>> scope;
    if (!element(root, scope, 1)) return std::unexpected(error_);
    if (!misc()) return std::unexpected(error_);
    if (pos_ != s_.size()) return fail_with("content after the root element");
    return root;
  }

 private:
  std::unexpected<std::string> fail_with(std::string_view why) {
    fail(why);
    return std::unexpected(error_);
  }
  bool fail(std::string_view why) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", why, pos_);
    return false;
  }
  bool at(std::string_view token) const { return s_.substr(pos_).starts_with(token); }
  bool eat(std::string_view token) {
    if (!at(token)) return false;
    pos_ += token.size();
    return true;
  }
  bool skip_space() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool name(std::string& out) {
    if (pos_ >= s_.size() || !name_start(s_[pos_])) return fail("a name expected");
    std::size_t start = pos_, colons = 0;
    while (pos_ < s_.size() && (name_char(s_[pos_]) || s_[pos_] == ':')) {
      if (s_[pos_] == ':') {
        if (++colons > 1 || pos_ + 1 >= s_.size() || !name_start(s_[pos_ + 1])) return fail("a malformed name");
      }
      ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // After '&': a predefined entity or a character reference, appended to `out`.
  bool reference(std::string& out) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    for (auto [text, c] : kEntities) {
      if (eat(text)) {
        out += c;
        return true;
      }
    }
    if (!eat("#")) return fail("an unknown entity");
    bool hex = eat("x");
    std::uint32_t c = 0;
    std::size_t digits = 0;
    for (; pos_ < s_.size() && s_[pos_] != ';'; ++pos_, ++digits) {
      char d = s_[pos_];
      int v = hex ? text::hex_value(d) : d >= '0' && d <= '9' ? d - '0' : -1;
      if (v < 0 || digits >= 8) return fail("a malformed character reference");
      c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    if (digits == 0 || !eat(";")) return fail("a malformed character reference");
    if (!allowed_char(c) || (c >= 0xD800 && c <= 0xDFFF)) return fail("a reference to a character XML forbids");
    text::append_utf8(out, c);
    return true;
  }

  bool quoted(std::string& out) {
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("a quoted value expected");
    char quote = s_[pos_++];
    for (;;) {
      if (pos_ >= s_.size()) return fail("an unterminated value");
      char c = s_[pos_++];
      if (c == quote) return true;
      if (c == '<') return fail("'<' in a value");
      if (c == '&') {
        if (!reference(out)) return false;
      } else {
        out += is_space(c) ? ' ' : c;  // attribute values carry white space as spaces
      }
    }
  }

  // After "<?xml": version, then optionally encoding and standalone, in that order.
  bool declaration() {
    int last = -1;
    for (;;) {
      bool spaced = skip_space();
      if (eat("?>")) break;
      std::string key, value;
      if (!spaced) return fail("a malformed XML declaration");
      if (!name(key)) return false;
      skip_space();
      if (!eat("=")) return fail("a malformed XML declaration");
      skip_space();
      if (!quoted(value)) return false;
      static constexpr std::string_view kOrder[] = {"version", "encoding", "standalone"};
      int rank = 0;
      while (rank < 3 && kOrder[rank] != key) ++rank;
      if (rank == 3 || rank <= last || (last < 0 && rank != 0)) return fail("a malformed XML declaration");
      last = rank;
      if (rank == 0 && value != "1.0") return fail("an XML version other than 1.0");
      if (rank == 1 && !text::iequals(value, "utf-8")) return fail("an encoding other than UTF-8");
      if (rank == 2 && value != "yes" && value != "no") return fail("a malformed XML declaration");
    }
    if (last < 0) return fail("an XML declaration without a version");
    return true;
  }

  bool comment() {  // after "<!--"
    auto end = s_.find("--", pos_);
    if (end == std::string_view::npos) return fail("an unterminated comment");
    if (end + 2 >= s_.size() || s_[end + 2] != '>') return fail("\"--\" inside a comment");
    pos_ = end + 3;
    return true;
  }

  // White space and comments outside the root element.
  bool misc() {
    for (;;) {
      skip_space();
      if (eat("<!--")) {
        if (!comment()) return false;
      } else if (at("<!")) {
        return fail("a document type declaration");
      } else if (at("<?")) {
        return fail("a processing instruction");
      } else {
        return true;
      }
    }
  }

  static bool split(const std::string& qualified, std::string* prefix, std::string* local) {
    auto colon = qualified.find(':');
    *prefix = colon == std::string::npos ? "" : qualified.substr(0, colon);
    *local = colon == std::string::npos ? qualified : qualified.substr(colon + 1);
    return true;
  }

  static const std::string* lookup(const std::vector<std::pair<std::string, std::string>>& scope,
                                   const std::string& prefix) {
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
      if (it->first == prefix) return &it->second;
    return nullptr;
  }

  bool element(Element& out, std::vector<std::pair<std::string, std::string>>& scope, std::size_t depth) {
    if (depth > limits_.depth) return fail("elements nested too deeply");
    if (++elements_ > limits_.elements) return fail("too many elements");
    ++pos_;  // '<'
    std::string qualified;
    if (!name(qualified)) return false;
    std::size_t scope_size = scope.size();
    std::vector<std::string> seen;
    bool empty = false;
    for (;;) {
      bool spaced = skip_space();
      if (eat("/>")) {
        empty = true;
        break;
      }
      if (eat(">")) break;
      if (!spaced) return fail("attributes run together");
      std::string key, value;
      if (!name(key)) return false;
      skip_space();
      if (!eat("=")) return fail("'=' expected");
      skip_space();
      if (!quoted(value)) return false;
      for (const auto& k : seen)
        if (k == key) return fail("a repeated attribute");
      seen.push_back(key);
      if (key == "xmlns") {
        scope.emplace_back("", value);
      } else if (key.starts_with("xmlns:")) {
        if (value.empty()) return fail("an empty namespace for a prefix");
        scope.emplace_back(key.substr(6), value);
      } else {
        out.attributes.emplace_back(key, value);
      }
    }
    std::string prefix;
    split(qualified, &prefix, &out.name);
    if (prefix == "xmlns") return fail("an element in the xmlns namespace");
    if (const std::string* ns = lookup(scope, prefix)) {
      out.ns = *ns;
    } else if (!prefix.empty()) {
      return fail("an undeclared namespace prefix");
    }
    for (const auto& [key, value] : out.attributes) {
      std::string p, l;
      split(key, &p, &l);
      if (!p.empty() && p != "xml" && !lookup(scope, p)) return fail("an undeclared namespace prefix");
    }
    if (!empty && !content(out, qualified, scope, depth)) return false;
    scope.resize(scope_size);
    return true;
  }

  bool content(Element& out, const std::string& qualified, std::vector<std::pair<std::string, std::string>>& scope,
               std::size_t depth) {
    for (;;) {
      if (pos_ >= s_.size()) return fail("an unterminated element");
      char c = s_[pos_];
      if (c == '<') {
        if (eat("</")) {
          std::string closing;
          if (!name(closing)) return false;
          skip_space();
          if (closing != qualified || !eat(">")) return fail("a mismatched end tag");
          return true;
        }
        if (eat("<!--")) {
          if (!comment()) return false;
        } else if (eat("<![CDATA[")) {
          auto end = s_.find("]]>", pos_);
          if (end == std::string_view::npos) return fail("an unterminated CDATA section");
          out.text.append(s_.substr(pos_, end - pos_));
          pos_ = end + 3;
        } else if (at("<!") || at("<?")) {
          return fail("markup these documents never hold");
        } else {
          out.children.emplace_back();
          if (!element(out.children.back(), scope, depth + 1)) return false;
        }
      } else if (c == '&') {
        ++pos_;
        if (!reference(out.text)) return false;
      } else {
        if (at("]]>")) return fail("\"]]>\" in text");
        out.text += c;
        ++pos_;
      }
    }
  }

  std::string_view s_;
  Limits limits_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
  std::string error_;
};

}  // namespace

const std::string* Element::attribute(std::string_view qualified) const {
  for (const auto& [key, value] : attributes)
    if (key == qualified) return &value;
  return nullptr;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::expected<Element, std::string> parse(std::string_view document, const Limits& limits) {
  if (document.size() > limits.bytes) return std::unexpected(fmt::format("more than {} bytes", limits.bytes));
  std::size_t bad = 0;
  if (!valid_text(document, &bad)) return std::unexpected(fmt::format("not UTF-8 text of XML at byte {}", bad));
  // Line ends are read as LF, as XML prescribes.
  std::string normal;
  normal.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (document[i] == '\r') {
      normal += '\n';
      if (i + 1 < document.size() && document[i + 1] == '\n') ++i;
    } else {
      normal += document[i];
    }
  }
  return Reader(normal, limits).document();
}

}  // namespace ombrix_platform::search::xml
