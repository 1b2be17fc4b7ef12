#include "ombrix-windows/wire/watcher.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "ombrix-core/log/log.hpp"
#include "platform/win32/wide.hpp"

namespace ombrix_windows::wire::watcher {

namespace {

namespace log = ombrix_core::log;
namespace win32 = ombrix_platform::win32;

constexpr std::string_view kTarget = "ombrix_windows::wire::watcher";
constexpr std::size_t kHeader = 12;  // next entry offset, action, name length: three 32-bit values

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// UTF-8 of a name, or none when it holds an unpaired surrogate.
std::optional<std::string> strict_text(std::u16string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      return std::nullopt;
    }
  }
  return win32::narrow(name);
}

}  // namespace

std::vector<RelPath> changed_paths(std::span<const std::uint8_t> records) {
  std::vector<RelPath> out;
  for (std::size_t at = 0;;) {
    if (records.size() < kHeader || at > records.size() - kHeader) break;
    std::uint32_t next = u32_at(records, at), action = u32_at(records, at + 4), length = u32_at(records, at + 8);
    if (length % 2 != 0 || length > records.size() - at - kHeader) break;
    if (action != win32::notify_action::kRenamedOldName) {
      std::u16string name(length / 2, u'\0');
      std::memcpy(name.data(), records.data() + at + kHeader, length);
      if (auto text = strict_text(name)) {
        for (char& c : *text)
          if (c == '\\') c = '/';
        out.emplace_back(*text);
      } else {
        log::debug(kTarget, "passed over a changed name that is not valid UTF-16");
      }
    }
    if (next == 0) break;
    at += next;
  }
  return out;
}

}  // namespace ombrix_windows::wire::watcher
