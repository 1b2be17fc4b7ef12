#pragma once
// Unicode white space (the White_Space property) over UTF-8 text, for the server text and version word.
// Pure functions; bytes that are not valid UTF-8 count as non-space.

#include <string_view>

namespace ombrix_core::remote::unicode {

bool is_white_space(char32_t c);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
// The leading run of non-space characters of `s` (which begins with a non-space character).
std::string_view first_word(std::string_view s);

}  // namespace ombrix_core::remote::unicode
