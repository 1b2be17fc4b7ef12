/*
 * Implements the text helpers over UTF-8 byte strings. decode_utf8 is the single UTF-8 validator:
 * is_utf8, the UTF-8-to-UTF-16 conversion and the white-space helpers all step through text by the
 * lengths it returns. Two private loops, one per direction, serve both the lossy and strict UTF-16
 * forms, and a flag chooses between failing and substituting U+FFFD. Unicode lower-casing cleans
 * its input through the lossy conversions before handing it to ICU.
 */
#include "ombrix-core/text/text.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace ombrix_core::text {

Decoded decode_utf8(std::string_view s, std::size_t i) {
  // Length 1 on failure lets every caller resume at the next byte, so each byte of a broken
  // sequence yields its own U+FFFD.
  constexpr Decoded kInvalid{0xFFFD, 1, false};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = byte(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t n;
  char32_t code;
  char32_t min;
  // The lead byte fixes the length, its payload bits and the smallest code that length may encode;
  // E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, code = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, code = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, code = c & 0x07, min = 0x10000;
  } else {
    return kInvalid;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  // A sequence cut off by the end of the input, such as E2 82 alone, is refused before any byte
  // past the end is read.
  if (s.size() - i < n) return kInvalid;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return kInvalid;
    // Six payload bits per continuation byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    code = (code << 6) | (byte(k) & 0x3F);
  }
  // Catches what the lead byte cannot: F4 90 80 80 exceeds U+10FFFF and ED A0 80 is a surrogate.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kInvalid;
  return {code, n, true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // U+1F600 minus 0x10000 is 0xF600, whose top ten bits 0x3D and low ten bits 0x200 give the
    // pair D83D DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// Both directions share one loop each; `strict` stops at the first thing that does not convert.
bool to_utf16(std::string_view utf8, std::u16string& out, bool strict) {
  // Each UTF-8 byte yields at most one UTF-16 unit, so the input size bounds the output.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    Decoded d = decode_utf8(utf8, i);
    // On failure `out` is left partly filled; the strict wrapper discards it.
    if (!d.valid && strict) return false;
    append_utf16(out, d.code);
    i += d.length;
  }
  return true;
}

bool to_utf8(std::u16string_view utf16, std::string& out, bool strict) {
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // A high surrogate followed by a low one combines, e.g. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = U+1F600, and the low unit is consumed.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      if (strict) return false;
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return true;
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view utf8) {
  std::u16string out;
  to_utf16(utf8, out, false);
  return out;
}

std::string utf8_from_utf16(std::u16string_view utf16) {
  std::string out;
  to_utf8(utf16, out, false);
  return out;
}

std::optional<std::u16string> utf16_from_utf8_strict(std::string_view utf8) {
  std::u16string out;
  if (!to_utf16(utf8, out, true)) return std::nullopt;
  return out;
}

std::optional<std::string> utf8_from_utf16_strict(std::u16string_view utf16) {
  std::string out;
  if (!to_utf8(utf16, out, true)) return std::nullopt;
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_utf8(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
// `length` is set either way, because trim_start advances past spaces by it and first_word past
// non-spaces; an invalid byte has length 1 and is never a space.
bool space_at(std::string_view s, std::size_t i, std::size_t& length) {
  Decoded d = decode_utf8(s, i);
  length = d.length;
  return d.valid && is_white_space(d.code);
}
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0, length = 0;
  while (i < s.size() && space_at(s, i, length)) i += length;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The character ending at `end` starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    // Trimming stops unless a valid space spans exactly start to end; C2 A0 followed by a stray 80
    // decodes with length 2, falls short of end, and is kept whole.
    if (!space_at(s, start, length) || start + length != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0, length = 0;
  while (i < s.size() && !space_at(s, i, length)) i += length;
  return s.substr(0, i);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::u16string unicode_lower(std::u16string_view utf16) {
  // Unpaired surrogates first become U+FFFD, as the UTF-8 form does.
  std::u16string clean = utf16_from_utf8(utf8_from_utf16(utf16));
  icu::UnicodeString text(false, clean.data(), static_cast<int32_t>(clean.size()));  // read-only alias
  // The root locale applies no language-specific rules, so U+0130 becomes i plus U+0307.
  text.toLower(icu::Locale::getRoot());
  // length() counts UTF-16 units of the result, which may exceed the input's, as for U+0130.
  return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

std::string unicode_lower(std::string_view utf8) {
  // Invalid bytes become U+FFFD on the way in: "a" FF gives "a" EF BF BD.
  return utf8_from_utf16(unicode_lower(utf16_from_utf8(utf8)));
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string percent_encode(std::string_view bytes, bool (*keep)(unsigned char)) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Odd lengths are refused first, so hex[i + 1] is always in range.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = hex_value(text[i + 1]);
      lo = hex_value(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      // Together with the loop's ++i this skips the '%' and both digits; in "%%41" the first '%'
      // stays because the next character is no digit, and the second decodes to 'A'.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace ombrix_core::text
