#include "ombrix-core/remote/unicode.hpp"

#include <cstdint>

namespace ombrix_core::remote::unicode {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
// Decodes the character at `i`; its length in `len` (1 for an invalid byte, with a non-space value).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (d & 0x3F);
  }
  len = n;
  return cp;
}

// The start of the character that ends at `end` (exclusive).
std::size_t char_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  return i;
}
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t c = decode(s, i, len);
    if (!is_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = char_start(s, end);
    std::size_t len;
    char32_t c = decode(s, start, len);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t c = decode(s, i, len);
    if (is_white_space(c)) break;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace ombrix_core::remote::unicode
