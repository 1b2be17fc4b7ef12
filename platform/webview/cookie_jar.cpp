/*
 * Reads the lines of a Netscape cookie file into their seven fields, decides whether a request to
 * an address carries a cookie, and filters whole file text. each_line walks the text once for both
 * cookies_for and without, handing each line with and without its newline. That lets without copy
 * the lines it keeps byte for byte.
 */
#include "platform/webview/cookie_jar.hpp"

#include <charconv>

#include "ombrix-core/remote/url.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::webview::cookie_jar {

namespace {

// Lines with this prefix are cookies, though they start with '#'.
constexpr std::string_view kHttpOnly = "#HttpOnly_";

template <class F>
void each_line(std::string_view file, F&& f) {
  while (!file.empty()) {
    std::size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    // The first view has no newline; the second keeps it, so "a\nb" gives ("a", "a\n") then ("b",
    // "b").
    f(line, end == std::string_view::npos ? line : file.substr(0, end + 1));
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<Line> parse(std::string_view line) {
  // Strips the carriage return of a CRLF line before the fields are split.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with(kHttpOnly)) {
    line.remove_prefix(kHttpOnly.size());
  } else if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  std::vector<std::string_view> f;
  // Splits at every tab and keeps empty fields, so "a\t\tb" gives three fields.
  for (std::size_t start = 0;;) {
    std::size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() != 7) return std::nullopt;
  Line out;
  out.domain = ombrix_core::text::to_lower(f[0]);
  // Only the exact text "TRUE" sets a flag; anything else reads as false.
  out.subdomains = f[1] == "TRUE";
  out.path = std::string(f[2]);
  out.secure = f[3] == "TRUE";
  auto [end, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), out.expires);
  // The whole expiry field must be a number, so "soon" or "12x" rejects the line, as does an empty
  // domain.
  if (ec != std::errc{} || end != f[4].data() + f[4].size() || out.domain.empty()) return std::nullopt;
  out.name = std::string(f[5]);
  out.value = std::string(f[6]);
  return out;
}

bool carries(const Line& cookie, std::string_view address, std::int64_t now) {
  auto url = ombrix_core::remote::url::Url::parse(address);
  if (!url) return false;
  std::string scheme = ombrix_core::text::to_lower(url->scheme().value_or(""));
  std::string host = ombrix_core::text::to_lower(url->host().value_or(""));
  std::string path = url->path().value_or("/");
  if ((scheme != "http" && scheme != "https") || host.empty()) return false;
  if (cookie.secure && scheme != "https") return false;
  // An expiry of 0 is a session cookie and never expires here; otherwise expiry 1000 at now 1000
  // is already expired.
  if (cookie.expires != 0 && cookie.expires <= now) return false;
  std::string_view domain = cookie.domain;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  bool in_domain = host == domain || (cookie.subdomains && host.size() > domain.size() &&
                                      host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
  if (!in_domain) return false;
  std::string_view cpath = cookie.path.empty() ? "/" : std::string_view(cookie.path);
  // The cookie path must end at a segment: "/api" matches "/api/session" but not "/apiary", while
  // "/api/" matches "/api/x".
  return path == cpath ||
         (path.starts_with(cpath) && (cpath.back() == '/' || path[cpath.size()] == '/'));
}

std::vector<Cookie> cookies_for(std::string_view file, std::string_view address, std::int64_t now) {
  std::vector<Cookie> out;
  each_line(file, [&](std::string_view line, std::string_view) {
    if (auto c = parse(line); c && carries(*c, address, now)) out.push_back(Cookie{c->name, c->value});
  });
  return out;
}

std::string without(std::string_view file, std::string_view address) {
  std::string out;
  each_line(file, [&](std::string_view line, std::string_view whole) {
    auto c = parse(line);
    // Expiry is set to 0 so expired cookies also count as carried and are removed with the rest.
    if (c) c->expires = 0;
    // Comments, unparsable lines and cookies for other addresses are copied with their original
    // line endings.
    if (!c || !carries(*c, address, 0)) out += whole;
  });
  return out;
}

}  // namespace ombrix_platform::webview::cookie_jar
