#pragma once
// `Url`: an absolute URL as curl's URL API parses it (one owned handle), and the remote store's one way of
// writing URL text. Written URLs use the canonical percent-encoding: "%XX" with upper-case hex digits, and
// every byte that may not stand raw in its part encoded ('{' and '}' included). curl's own writer would put
// lower-case hex digits and leave braces raw, so the client assembles its URLs from the parts itself.
//
// A `Url` is used by one thread at a time; the free functions are pure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;  // curl's CURLU

namespace ombrix_core::remote::url {

struct ParseError {
  std::string text;      // curl's description
  bool no_host = false;  // the URL names no host
};

class Url {
 public:
  // Parses an absolute URL of any scheme. Bytes a URL cannot hold raw (a space, non-ASCII) are
  // percent-encoded on the way in.
  static std::expected<Url, ParseError> parse(std::string_view text);

  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  ~Url();

  // The parts as they stand in the URL (percent-encoded); none when absent. `port` only when the URL gives
  // one. `path` is "/" for a URL without one.
  std::optional<std::string> scheme() const;
  std::optional<std::string> host() const;
  std::optional<std::string> port() const;
  std::optional<std::string> user() const;
  std::optional<std::string> path() const;
  std::optional<std::string> query() const;

  // "scheme://host[:port]": no user information.
  std::string origin() const;

 private:
  explicit Url(Curl_URL* handle) : handle_(handle) {}
  std::optional<std::string> get(int part) const;
  Curl_URL* handle_ = nullptr;
};

// The canonical form of an encoded path or query: existing "%xx" escapes with upper-case hex digits, and
// every other byte outside RFC 3986's unreserved and sub-delims, ':', '@', '/' and '?' percent-encoded.
std::string canonical(std::string_view encoded);

// One path segment: every byte outside unreserved, sub-delims, ':' and '@' percent-encoded ('/' and '%'
// included, so the segment stays one segment with its bytes as given).
std::string encode_segment(std::string_view segment);

}  // namespace ombrix_core::remote::url
