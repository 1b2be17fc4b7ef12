// The RelPath of a callback's platform path, on arbitrary UTF-16: what it gives is canonical text, and the
// local path made of it maps back to it, through the callback mapping and the component-wise one alike. The
// first byte picks the root.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/check.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/paths.hpp"

using namespace ombrix_windows::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::u16string_view kRoots[] = {u"C:\\Users\\ann\\Quillmere", u"\\home\\ann\\Quillmere",
                                               u"\\\\?\\D:\\q\\", u"\\r"};
  fuzz::Input in(data, size);
  std::u16string_view root = kRoots[in.byte() % 4];
  std::string_view rest = in.rest();
  std::u16string platform(rest.size() / 2, u'\0');
  std::memcpy(platform.data(), rest.data(), platform.size() * 2);

  auto rel = rel_path(context_root(root), platform);
  if (!rel) return 0;
  FUZZ_CHECK(RelPath(rel->str()) == *rel, "a callback's path maps to a canonical RelPath");
  FUZZ_CHECK(ombrix_core::text::is_utf8(rel->str()), "and to text");
  FUZZ_CHECK(rel->str().find('\\') == std::string::npos, "with '/' separators only");
  PlatformPath local = abs_of(root, *rel);
  FUZZ_CHECK(rel_path(context_root(root), local) == rel, "its local path maps back to it");
  FUZZ_CHECK(below(root, local) == rel, "and lies below the root where it says");
  return 0;
}
