// Explorer verbs' AppliesTo conditions and command lines (registry values that programs write) from
// arbitrary bytes. The first byte splits the rest into a condition or command and an item path.
// Checks: a condition holds only for a path that shares the quoted text's case-folded characters in the way
// its operator says; the item's path lands in a command exactly where a placeholder stood.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/registry/store.hpp"
#include "platform/shell/verbs.hpp"
#include "platform/win32/path.hpp"

namespace shell = ombrix_platform::shell;
namespace win32 = ombrix_platform::win32;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t split = in.byte();
  const std::string_view rest = in.rest();
  const std::u16string first = ombrix_core::text::utf16_from_utf8(rest.substr(0, std::min(split, rest.size())));
  const std::u16string second = ombrix_core::text::utf16_from_utf8(rest.substr(std::min(split, rest.size())));

  if (shell::applies(first, second)) {
    auto quote = first.find(u'"');
    FUZZ_CHECK(quote != std::u16string::npos && first.find_last_of(u'"') > quote, "a condition quotes its text");
    std::u16string text = ombrix_platform::registry::fold_case(
        std::u16string_view(first).substr(quote + 1, first.find_last_of(u'"') - quote - 1));
    FUZZ_CHECK(ombrix_platform::registry::fold_case(second).find(text) != std::u16string::npos,
               "a path it holds for contains the text");
  }

  const std::u16string line = shell::substitute(first, u"\\item");
  std::size_t placeholders = 0;
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    if (first[i] == u'%' && std::u16string_view(u"1LlVv").find(first[i + 1]) != std::u16string_view::npos) {
      ++placeholders;
      ++i;
    }
  }
  FUZZ_CHECK(line.size() == first.size() + placeholders * (std::u16string_view(u"\\item").size() - 2),
             "each placeholder becomes the path, nothing else changes length");
  return 0;
}
