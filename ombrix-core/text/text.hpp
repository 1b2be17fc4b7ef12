#pragma once
// Small text helpers shared by every module: UTF-8 validation, decoding and encoding, UTF-16 both ways,
// Unicode white space, ASCII case rules and full Unicode lower-casing, hex and percent encoding and decoding.
// Pure functions; safe from any thread.

#include <cstddef>
#include <optional>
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

// Appends the UTF-8 form of `c`; a value that is no Unicode scalar value (a surrogate, above U+10FFFF) is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// ---- UTF-16 ----
// The lossy forms replace what cannot be converted with U+FFFD (an invalid UTF-8 sequence, byte by byte as
// `decode_utf8` reads it; an unpaired surrogate), so that text can always be shown. The strict forms give none
// instead: for names that must be passed over rather than mangled into another name.

std::u16string utf16_from_utf8(std::string_view utf8);
std::string utf8_from_utf16(std::u16string_view utf16);
std::optional<std::u16string> utf16_from_utf8_strict(std::string_view utf8);
std::optional<std::string> utf8_from_utf16_strict(std::u16string_view utf16);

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

// ---- Full Unicode lower-casing ----
// Every character lower-cased as the Unicode data says, without language-specific rules (U+0130 "İ" becomes
// "i" followed by U+0307; "ΣΑΣ" becomes "σας", with the final form of sigma at the end). Invalid UTF-8 and unpaired surrogates are replaced with U+FFFD
// first. Lower-cased texts compare equal for names that differ only in case.
std::string unicode_lower(std::string_view utf8);
std::u16string unicode_lower(std::u16string_view utf16);

// ---- Hex and percent encoding ----

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);
std::string to_hex(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The bytes of pairs of hex digits (either case); none for an odd length or anything else.
std::optional<std::string> from_hex(std::string_view hex);

// Every byte for which `keep(byte)` is false becomes "%XX" with upper-case hex digits (as URL producers
// should write them); the others are copied.
std::string percent_encode(std::string_view bytes, bool (*keep)(unsigned char));
// Each '%' followed by two hexadecimal digits (either case) becomes that byte; any other '%' stays as it is.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);
// RFC 3986 unreserved: ALPHA, DIGIT, '-', '.', '_', '~'.
constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace ombrix_core::text
