#pragma once
// Text as the platform takes it: every text and path handed to the platform's calls is UTF-16. Pure
// functions; safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix_windows::utils {

// A UTF-16 copy (invalid UTF-8 becomes U+FFFD); std::u16string keeps its terminating NUL for the platform.
std::u16string wstr(std::string_view text);
inline std::u16string wstr(const std::string& text) { return wstr(std::string_view(text)); }
inline std::u16string wstr(const char* text) { return wstr(std::string_view(text)); }
// A path in the platform's form ('\' separators).
std::u16string wstr(const std::filesystem::path& path);
// UTF-8 text of UTF-16 from the platform; unpaired surrogates become U+FFFD.
std::string from_wide(std::u16string_view wide);

}  // namespace ombrix_windows::utils
