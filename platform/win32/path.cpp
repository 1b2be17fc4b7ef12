/*
 * Converts between local paths and the platform's backslash form, normalising lexically through
 * std::filesystem in each direction.
 */
#include "platform/win32/path.hpp"

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::win32 {

std::u16string platform_path(const std::filesystem::path& local) {
  std::u16string out = ombrix_core::text::utf16_from_utf8(local.lexically_normal().string());
  for (auto& c : out)
    if (c == u'/') c = u'\\';
  while (out.size() > 1 && out.back() == u'\\') out.pop_back();
  // An empty or relative path gets a root here, so "" gives "\" and "a/b" gives "\a\b".
  if (out.empty() || out.front() != u'\\') out.insert(out.begin(), u'\\');
  return out;
}

std::filesystem::path local_path(std::u16string_view platform) {
  if (platform.starts_with(u"\\\\?\\")) platform.remove_prefix(4);
  if (platform.size() >= 2 && platform[1] == u':') platform.remove_prefix(2);
  std::string text = ombrix_core::text::utf8_from_utf16(platform);
  for (auto& c : text)
    if (c == '\\') c = '/';
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  return std::filesystem::path(text).lexically_normal();
}

}  // namespace ombrix_platform::win32
