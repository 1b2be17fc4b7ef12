#include "platform/com/guid.hpp"

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::com {

namespace {

int hex_digit(char32_t c) { return c < 0x80 ? ombrix_core::text::hex_value(static_cast<char>(c)) : -1; }

template <class Char>
std::optional<Guid> parse(std::basic_string_view<Char> text) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;
  for (std::size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int hi = hex_digit(static_cast<char32_t>(text[i])), lo = hex_digit(static_cast<char32_t>(text[i + 1]));
    if (hi < 0 || lo < 0 || i + 1 == 9 || i + 1 == 14 || i + 1 == 19 || i + 1 == 24) return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    ++i;
  }
  Guid g;
  g.data1 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
  g.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

}  // namespace

std::optional<Guid> parse_guid(std::string_view text) { return parse(text); }
std::optional<Guid> parse_guid(std::u16string_view text) { return parse(text); }

std::string format_guid(const Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

std::u16string format_guid_wide(const Guid& g) {
  std::string narrow = format_guid(g);
  return std::u16string(narrow.begin(), narrow.end());
}

}  // namespace ombrix_platform::com
