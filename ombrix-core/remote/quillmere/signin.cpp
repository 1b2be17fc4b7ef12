/*
 * Builds the address of a server's sign-in page, and joins the values of the numbered "auth"
 * cookies into one token. cookie_number reads a cookie name's number, and assemble_token keeps,
 * orders and joins the values by it. login_url uses the URL parser only for the path it puts after
 * next=.
 */
#include "ombrix-core/remote/quillmere/signin.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ombrix-core/remote/url.hpp"

namespace ombrix_core::remote::quillmere {

namespace {

std::optional<std::uint32_t> cookie_number(std::string_view name) {
  if (!name.starts_with("auth")) return std::nullopt;
  std::string_view rest = name.substr(4);
  // A plain "auth" counts as number 0, so it sorts together with "auth0".
  if (rest.empty()) return 0;
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum never overflows: "auth4294967296" is dropped at
    // its last digit.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string login_url(std::string_view server) {
  std::string server_text(server);
  std::string path = "/api/session/token";
  // If the text does not parse, the literal path stays; otherwise the parser's percent-encoded
  // form is used, e.g. "/sub/api/session/token".
  if (auto parsed = url::Url::parse(server_text + path)) path = url::canonical(parsed->path().value_or(path));
  return server_text + "/login?next=" + path;
}

std::string assemble_token(const std::vector<std::pair<std::string, std::string>>& cookies) {
  std::vector<std::pair<std::uint32_t, const std::string*>> kept;
  for (const auto& [name, value] : cookies) {
    if (auto n = cookie_number(name)) kept.emplace_back(*n, &value);
  }
  // Stable, so "auth01" and "auth1" (both number 1) keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string token;
  for (const auto& [n, value] : kept) token += *value;
  return token;
}

}  // namespace ombrix_core::remote::quillmere
