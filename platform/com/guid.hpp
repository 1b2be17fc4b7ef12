#pragma once
// GUIDs as the platform writes them: "{8FAF9629-1980-46FF-8023-9DCEAB9C3EE3}", 32 hexadecimal digits in
// groups of 8-4-4-4-12 inside braces. Reading takes either case; writing uses upper case.
// Plain values and pure functions: safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix_platform::com {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

// Exactly the braced form (no surrounding white space); none for anything else.
std::optional<Guid> parse_guid(std::string_view text);
std::optional<Guid> parse_guid(std::u16string_view text);
// The braced upper-case form.
std::string format_guid(const Guid& guid);
std::u16string format_guid_wide(const Guid& guid);

// For constants in headers: a braced GUID literal, checked when compiled.
consteval Guid guid(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "not a hexadecimal digit";
  };
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    throw "not a braced GUID";
  auto field = [&](std::size_t at, std::size_t digits) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) v = v * 16 + static_cast<std::uint64_t>(hex(text[at + i]));
    return v;
  };
  Guid g;
  g.data1 = static_cast<std::uint32_t>(field(1, 8));
  g.data2 = static_cast<std::uint16_t>(field(10, 4));
  g.data3 = static_cast<std::uint16_t>(field(15, 4));
  g.data4[0] = static_cast<std::uint8_t>(field(20, 2));
  g.data4[1] = static_cast<std::uint8_t>(field(22, 2));
  for (std::size_t i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(field(25 + 2 * i, 2));
  return g;
}

}  // namespace ombrix_platform::com
