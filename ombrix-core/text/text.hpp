#pragma once
// Small text helpers shared by every module: UTF-8 validation and decoding, Unicode white space, ASCII case
// rules, hex and percent encoding. Pure functions; safe from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ombrix_core::text {

// ---- UTF-8 ----

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool is_utf8(std::string_view bytes);

// One character decoded at a byte offset.
struct Decoded {
  char32_t code;       // U+FFFD when not valid
  std::size_t length;  // bytes taken; 1 when not valid, so a scan always moves on
  bool valid;
};
// Decodes the character that starts at `s[i]` (`i < s.size()`). Anything that is not a well-formed sequence
// (including overlong forms such as C0 A0) is {U+FFFD, 1, false}.
Decoded decode_utf8(std::string_view s, std::size_t i);

// ---- White space ----

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Trimming of Unicode white space over UTF-8. Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
// The leading run of non-space characters of `s`.
std::string_view first_word(std::string_view s);

// ---- ASCII case rules (bytes outside A-Z are left as they are) ----

constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

// ---- Hex and percent encoding ----

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);
std::string to_hex(std::string_view bytes);

// Every byte for which `keep(byte)` is false becomes "%XX" with upper-case hex digits (as URL producers
// should write them); the others are copied.
std::string percent_encode(std::string_view bytes, bool (*keep)(unsigned char));
// RFC 3986 unreserved: ALPHA, DIGIT, '-', '.', '_', '~'.
constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace ombrix_core::text
