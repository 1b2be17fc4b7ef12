/*
 * Converts UTF-8 text and filesystem paths to UTF-16 for platform calls, and platform UTF-16 back
 * to UTF-8, through the core text and win32 path helpers.
 */
#include "ombrix-windows/utils.hpp"

#include "ombrix-core/text/text.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows::utils {

namespace win32 = ombrix_platform::win32;

std::u16string wstr(std::string_view text) { return ombrix_core::text::utf16_from_utf8(text); }
std::u16string wstr(const std::filesystem::path& path) { return win32::platform_path(path); }
std::string from_wide(std::u16string_view wide) { return ombrix_core::text::utf8_from_utf16(wide); }

}  // namespace ombrix_windows::utils
