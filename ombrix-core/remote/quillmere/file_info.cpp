/*
 * Turns a path and a list of response headers into a FileInfo. The headers are copied into an
 * http::HeaderMap so that each field is read through a case-insensitive, first-value,
 * printable-only lookup. The name comes from the path alone; the directory flag, size and
 * modification time come from the headers.
 */
#include "ombrix-core/remote/quillmere/file_info.hpp"

#include <cstdint>

#include "ombrix-core/remote/http/text.hpp"

namespace ombrix_core::remote::quillmere {

namespace {
// Only an optional '+' and then decimal digits are accepted. A sign of '-', spaces or an empty
// string give none.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The overflow check runs before multiplying. With n = 1844674407370955161 and d = 6, the
    // limit (UINT64_MAX - 6) / 10 is 1844674407370955160, so the value is refused. With d = 5 the
    // limit is 1844674407370955161 and UINT64_MAX is returned.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Trailing slashes go first, so "/a/b//" gives "b", "/" gives "" and a path without a slash is
// returned whole.
std::string last_component(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
}  // namespace

FileInfo file_info_of(std::string_view path, const std::vector<std::pair<std::string, std::string>>& headers) {
  http::HeaderMap map;
  for (const auto& [n, v] : headers) map.add(n, v);
  FileInfo info;
  info.name = last_component(path);
  auto type = map.readable("content-type");
  // An exact, case-sensitive comparison, so "inode/directory; charset=utf-8" is not a directory.
  info.is_dir = type && *type == "inode/directory";
  if (auto len = map.readable("content-length")) info.size = parse_length(*len);
  // A missing, unreadable or unparsable date leaves mtime absent.
  if (auto lm = map.readable("last-modified")) info.mtime = http::parse_date(*lm);
  return info;
}

}  // namespace ombrix_core::remote::quillmere
