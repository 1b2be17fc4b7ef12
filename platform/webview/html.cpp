/*
 * Scans HTML text for the first title and for the forms with their named inputs and buttons,
 * tolerating broken markup rather than building a tree. read hops from '<' to '<', letting tag
 * parse each tag and its attributes, decode resolve character references, and closing skip the
 * contents of raw-text elements. A form is kept when </form>, the next <form> or the end of the
 * text closes it.
 */
#include "platform/webview/html.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::webview::html {

namespace {

using ombrix_core::text::iequals;
using ombrix_core::text::to_lower;

// The HTML whitespace set: space, tab, line feed, carriage return and form feed.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The UTF-8 of a code point; U+FFFD for none (0, a surrogate, beyond U+10FFFF).
std::string utf8_of(std::uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string out;
  ombrix_core::text::append_utf8(out, c);
  return out;
}

// A character reference at `s[i]` ('&'): its text and length, or none (the '&' then stands for itself).
std::optional<std::pair<std::string, std::size_t>> reference(std::string_view s, std::size_t i) {
  std::size_t end = s.find(';', i);
  // A reference must reach its ';' within 12 characters of the '&', so "&amp" without ';' stays
  // literal text.
  if (end == std::string_view::npos || end - i > 12) return std::nullopt;
  std::string_view body = s.substr(i + 1, end - i - 1);
  // Only these six names are known; any other named reference stays as written.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  for (auto [name, text] : kNamed)
    if (body == name) return std::pair{std::string(text), end - i + 1};
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  bool hex = body[1] == 'x' || body[1] == 'X';
  std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t c = 0;
  for (char d : digits) {
    int v = (d >= '0' && d <= '9') ? d - '0'
            : hex && (d >= 'a' && d <= 'f') ? d - 'a' + 10
            : hex && (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                            : -1;
    if (v < 0) return std::nullopt;
    c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    // Clamping keeps a long number from wrapping back into range, so utf8_of turns it into U+FFFD.
    if (c > 0x10FFFF) c = 0x110000;  // stays out of range, however long
  }
  return std::pair{utf8_of(c), end - i + 1};
}

std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&')
      if (auto r = reference(s, i)) {
        out += r->first;
        i += r->second;
        continue;
      }
    out += s[i++];
  }
  return out;
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower case, values decoded
  // The first attribute of a name wins; a missing one reads as empty, so has() tells it from an
  // empty value.
  std::string attribute(std::string_view name) const {
    for (const auto& [n, v] : attributes)
      if (n == name) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : attributes)
      if (n == name) return true;
    return false;
  }
};

// The tag that starts at `s[i]` ('<'); `i` is left after it. None when no tag starts there.
std::optional<Tag> tag(std::string_view s, std::size_t& i) {
  std::size_t p = i + 1;
  Tag t;
  if (p < s.size() && s[p] == '/') {
    t.closing = true;
    ++p;
  }
  std::size_t start = p;
  while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])))) ++p;
  if (p == start) return std::nullopt;
  t.name = to_lower(s.substr(start, p - start));
  for (;;) {
    while (p < s.size() && (space(s[p]) || s[p] == '/')) ++p;
    // A tag left open runs to the end of the text.
    if (p >= s.size()) break;
    if (s[p] == '>') {
      ++p;
      break;
    }
    start = p;
    while (p < s.size() && !space(s[p]) && s[p] != '=' && s[p] != '>' && s[p] != '/') ++p;
    // Steps past a lone '=' so the loop always advances; the empty name is then dropped.
    if (p == start) ++p;  // a lone '=': passed over
    std::string name = to_lower(s.substr(start, p - start));
    while (p < s.size() && space(s[p])) ++p;
    std::string value;
    if (p < s.size() && s[p] == '=') {
      ++p;
      while (p < s.size() && space(s[p])) ++p;
      if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
        char quote = s[p++];
        std::size_t close = s.find(quote, p);
        // An unclosed quote takes the value to the end of the text.
        if (close == std::string_view::npos) close = s.size();
        value = decode(s.substr(p, close - p));
        p = close < s.size() ? close + 1 : close;
      } else {
        start = p;
        while (p < s.size() && !space(s[p]) && s[p] != '>') ++p;
        value = decode(s.substr(start, p - start));
      }
    }
    if (!name.empty()) t.attributes.emplace_back(std::move(name), std::move(value));
  }
  i = p;
  return t;
}

// The position of the closing tag `</name` from `i` (case-insensitive), or the end.
std::size_t closing(std::string_view s, std::size_t i, std::string_view name) {
  // Matches "</" followed by the name in any case; later text is not checked.
  for (std::size_t p = s.find("</", i); p != std::string_view::npos; p = s.find("</", p + 2))
    if (p + 2 + name.size() <= s.size() && iequals(s.substr(p + 2, name.size()), name)) return p;
  return s.size();
}

std::string collapse(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (space(c)) {
      // A gap is recorded only after text, so leading and trailing whitespace vanish: "  A \n B  "
      // becomes "A B".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

}  // namespace

Page read(std::string_view s) {
  Page page;
  std::optional<Form> form;
  bool titled = false;
  for (std::size_t i = s.find('<'); i != std::string_view::npos && i < s.size(); i = s.find('<', i)) {
    // A comment is skipped whole; one without "-->" ends the scan.
    if (s.substr(i, 4) == "<!--") {
      std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    auto t = tag(s, i);
    if (!t) {
      ++i;
      continue;
    }
    // Closing tags other than </form> are ignored.
    if (t->closing) {
      if (t->name == "form" && form) {
        page.forms.push_back(std::move(*form));
        form.reset();
      }
      continue;
    }
    // Raw-text contents are skipped to their closing tag, so a "<form>" inside a script is never
    // seen; only the first title is kept.
    if (t->name == "script" || t->name == "style" || t->name == "textarea" || t->name == "title") {
      std::size_t end = closing(s, i, t->name);
      if (t->name == "title" && !titled) {
        page.title = collapse(decode(s.substr(i, end - i)));
        titled = true;
      }
      // The scan resumes at the closing tag, which is read next and ignored.
      i = end;
    } else if (t->name == "form") {
      // A form opened inside another closes the earlier one.
      if (form) page.forms.push_back(std::move(*form));
      std::string method = to_lower(t->attribute("method"));
      form = Form{t->attribute("action"), method.empty() ? "get" : method, {}};
    } else if ((t->name == "input" || t->name == "button") && form && t->has("name")) {
      std::string type = to_lower(t->attribute("type"));
      // A button without a type submits, and an input without one is text.
      if (type.empty()) type = t->name == "button" ? "submit" : "text";
      form->inputs.push_back(Input{t->attribute("name"), std::move(type), t->attribute("value")});
    }
  }
  // A form still open at the end of the text is kept.
  if (form) page.forms.push_back(std::move(*form));
  return page;
}

}  // namespace ombrix_platform::webview::html
