// A search hit's server path, on arbitrary bytes: nothing, or a local path below the root whose every name is
// a plain name, never a path elsewhere.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-windows/wire/paths.hpp"

using namespace ombrix_windows::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::u16string_view kRoot = u"C:\\Users\\ann\\Quillmere";
  std::string_view server_path(reinterpret_cast<const char*>(data), size);
  auto hit = hit_path(kRoot, server_path);
  if (!hit) return 0;
  auto rel = below(kRoot, *hit);
  FUZZ_CHECK(rel.has_value(), "a hit lies below the root");
  for (std::string_view rest = rel->view(); !rest.empty();) {
    std::size_t slash = rest.find('/');
    FUZZ_CHECK(plain_name(rest.substr(0, slash)), "every name of a hit is a plain name");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  FUZZ_CHECK(*rel == RelPath(server_path), "and names the server's path");
  return 0;
}
