// The folder an Explorer window's location shows, on arbitrary UTF-16: nothing, or a canonical RelPath whose
// local path lies below the root where it says. The first byte picks the root.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/check.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/paths.hpp"

using namespace ombrix_windows::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::u16string_view kRoots[] = {u"C:\\Users\\ann\\Quillmere", u"\\home\\ann\\Quillmere"};
  fuzz::Input in(data, size);
  std::u16string_view root = kRoots[in.byte() % 2];
  std::string_view rest = in.rest();
  std::u16string url(rest.size() / 2, u'\0');
  std::memcpy(url.data(), rest.data(), url.size() * 2);

  auto folder = location_folder(root, url);
  if (!folder) return 0;
  FUZZ_CHECK(RelPath(folder->str()) == *folder, "a shown folder is canonical");
  FUZZ_CHECK(ombrix_core::text::is_utf8(folder->str()), "a shown folder is text");
  FUZZ_CHECK(below(root, abs_of(root, *folder)) == folder, "its local path lies below the root where it says");
  return 0;
}
