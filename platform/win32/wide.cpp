/*
 * Converts between UTF-16 and UTF-8 one code point at a time, putting U+FFFD in place of each bad
 * unit or byte. The platform and local path forms are built on these conversions.
 */
#include "platform/win32/wide.hpp"

namespace ombrix_platform::win32 {

namespace {

// Picks one to four bytes by the code point's range; for example, U+00FC becomes C3 BC and U+1F600
// becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t c) {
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

// Code points above 0xFFFF split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
// gives D83D and DE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

std::string narrow(std::u16string_view wide) {
  std::string out;
  // The UTF-16 length is only a lower bound on the UTF-8 size; the string grows as needed.
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    // A high surrogate pairs only with a low surrogate that immediately follows it. For example,
    // D83D DE00 gives 0x1F600, and the second unit is skipped.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string widen(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte sets how many continuation bytes follow; -1 marks a stray continuation byte or
    // a byte of 0xF8 and above.
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // The last continuation byte needed, at i + extra, must lie inside the input.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size();
    for (int k = 1; ok && k <= extra; ++k) {
      auto n = static_cast<unsigned char>(utf8[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (n & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
               (c >= 0xD800 && c < 0xE000)))
      ok = false;
    // Only the lead byte is skipped, so the bytes after it are examined again. C0 AF therefore
    // gives two U+FFFD: one for the overlong lead and one for the lone AF.
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    append_utf16(out, c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::u16string platform_path(const std::filesystem::path& local) {
  std::u16string out = widen(local.lexically_normal().string());
  for (auto& c : out)
    if (c == u'/') c = u'\\';
  while (out.size() > 1 && out.back() == u'\\') out.pop_back();
  if (out.empty() || out.front() != u'\\') out.insert(out.begin(), u'\\');
  return out;
}

std::filesystem::path local_path(std::u16string_view platform) {
  if (platform.starts_with(u"\\\\?\\")) platform.remove_prefix(4);
  if (platform.size() >= 2 && platform[1] == u':') platform.remove_prefix(2);
  std::string text = narrow(platform);
  for (auto& c : text)
    if (c == '\\') c = '/';
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  return std::filesystem::path(text).lexically_normal();
}

}  // namespace ombrix_platform::win32
