#pragma once
// The headless browser's cookie store: the Netscape cookie file that libcurl's cookie engine reads and
// writes (one cookie a line: domain, include-subdomains flag, path, secure flag, expiry in Unix seconds or 0
// for a session cookie, name, value; "#HttpOnly_" before the domain of an HttpOnly cookie; other lines
// starting with '#' are comments), and which of its cookies a request to an address carries. Pure functions;
// safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.hpp"

namespace ombrix_platform::webview::cookie_jar {

struct Line {
  std::string domain;  // without "#HttpOnly_"
  bool subdomains = false;
  std::string path;
  bool secure = false;
  std::int64_t expires = 0;
  std::string name;
  std::string value;
};

// One line of the file; none for a comment, a blank line or a line that is not a cookie.
std::optional<Line> parse(std::string_view line);

// Whether a request to `address` (an absolute http or https URL) at Unix time `now` carries the cookie: its
// domain is the host, or with the subdomain flag a domain the host lies in; its path is the request's path or
// a folder above it; a secure cookie only over https; not expired. An address that does not parse carries
// none.
bool carries(const Line& cookie, std::string_view address, std::int64_t now);

// The cookies of a file's text that a request to `address` carries, in file order.
std::vector<Cookie> cookies_for(std::string_view file, std::string_view address, std::int64_t now);
// The file's text without the cookies that a request to `address` would carry, expired ones too (every other
// line kept as it was).
std::string without(std::string_view file, std::string_view address);

}  // namespace ombrix_platform::webview::cookie_jar
