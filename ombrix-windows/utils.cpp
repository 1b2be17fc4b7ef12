#include "ombrix-windows/utils.hpp"

#include "platform/win32/wide.hpp"

namespace ombrix_windows::utils {

namespace win32 = ombrix_platform::win32;

std::u16string wstr(std::string_view text) { return win32::widen(text); }
std::u16string wstr(const std::filesystem::path& path) { return win32::platform_path(path); }
std::string from_wide(std::u16string_view wide) { return win32::narrow(wide); }

}  // namespace ombrix_windows::utils
