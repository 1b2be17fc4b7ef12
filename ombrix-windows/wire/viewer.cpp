#include "ombrix-windows/wire/viewer.hpp"

#include <string>

#include "ombrix-core/text/text.hpp"
#include "platform/win32/wide.hpp"

namespace ombrix_windows::wire::viewer {

namespace {

namespace win32 = ombrix_platform::win32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<RelPath> shown_folder(std::u16string_view root, std::u16string_view location_url) {
  constexpr std::string_view kScheme = "file:///";
  std::string url = win32::narrow(location_url);
  if (!url.starts_with(kScheme)) return std::nullopt;
  // Invalid UTF-8 replaced: widening reads it that way.
  std::u16string path = win32::widen(percent_decoded(std::string_view(url).substr(kScheme.size())));
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  bool drive = path.size() >= 2 && path[1] == u':';
  if (!drive) path.insert(path.begin(), u'\\');
  return below(root, path);
}

bool report(std::set<RelPath> shown, std::set<RelPath>& previous, const Sender& sender) {
  for (const RelPath& folder : shown)
    if (!sender.send({folder, !previous.contains(folder)})) return false;
  previous = std::move(shown);
  return true;
}

}  // namespace ombrix_windows::wire::viewer
