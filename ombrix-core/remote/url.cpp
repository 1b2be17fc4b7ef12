#include "ombrix-core/remote/url.hpp"

#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_core::remote::url {

namespace {
bool is_sub_delim(unsigned char c) { return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }
bool is_pchar(unsigned char c) { return text::is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }
bool is_path_or_query(unsigned char c) { return is_pchar(c) || c == '/' || c == '?'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char upper(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::expected<Url, ParseError> Url::parse(std::string_view text) {
  // curl_url() may run curl's global initialisation, which is not safe to race with another.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLU* handle = curl_url();
  if (!handle) return std::unexpected(ParseError{"out of memory"});
  Url url(handle);
  std::string owned(text);
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return std::unexpected(ParseError{curl_url_strerror(rc), rc == CURLUE_NO_HOST});
  return url;
}

Url::Url(Url&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_url_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Url::~Url() {
  if (handle_) curl_url_cleanup(handle_);
}

std::optional<std::string> Url::get(int part) const {
  char* out = nullptr;
  if (curl_url_get(handle_, static_cast<CURLUPart>(part), &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<std::string> Url::scheme() const { return get(CURLUPART_SCHEME); }
std::optional<std::string> Url::host() const { return get(CURLUPART_HOST); }
std::optional<std::string> Url::port() const { return get(CURLUPART_PORT); }
std::optional<std::string> Url::user() const { return get(CURLUPART_USER); }
std::optional<std::string> Url::path() const { return get(CURLUPART_PATH); }
std::optional<std::string> Url::query() const { return get(CURLUPART_QUERY); }

std::string Url::origin() const {
  std::string out = scheme().value_or("") + "://" + host().value_or("");
  if (auto p = port()) out += ":" + *p;
  return out;
}

std::string canonical(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%' && i + 2 < encoded.size() && is_hex(encoded[i + 1]) && is_hex(encoded[i + 2])) {
      out += '%';
      out += upper(encoded[i + 1]);
      out += upper(encoded[i + 2]);
      i += 2;
    } else {
      out += text::percent_encode(encoded.substr(i, 1), is_path_or_query);
    }
  }
  return out;
}

std::string encode_segment(std::string_view segment) { return text::percent_encode(segment, is_pchar); }

}  // namespace ombrix_core::remote::url
