#include "ombrix-windows/wire/shell.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_windows::wire::shell {

namespace {

std::string bangs_made_underscores(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '!') c = '_';
  return out;
}

// The low 32 bits of the 64-bit FNV-1a hash.
std::uint32_t root_hash(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3u;
  }
  return static_cast<std::uint32_t>(h);
}

}  // namespace

std::string without_password(std::string_view account) {
  std::size_t at = account.rfind('@');
  if (at == std::string_view::npos) return std::string(account);
  std::size_t colon = account.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(account);
  return fmt::format("{}{}", account.substr(0, colon), account.substr(at));
}

std::string id_of(std::string_view provider_name, std::string_view sid, std::string_view account,
                  std::string_view lowered_root) {
  return fmt::format("{}!{}!{}.{:08x}", bangs_made_underscores(provider_name), sid,
                     bangs_made_underscores(without_password(account)), root_hash(lowered_root));
}

std::string default_icon() {
  const char* root = std::getenv("SystemRoot");
  std::string_view folder = root && ombrix_core::text::is_utf8(root) ? std::string_view(root) : "C:\\Windows";
  return fmt::format("{}\\system32\\imageres.dll,-3", folder);
}

std::u16string autostart_command(std::u16string_view executable) { return u"\"" + std::u16string(executable) + u"\""; }

}  // namespace ombrix_windows::wire::shell
