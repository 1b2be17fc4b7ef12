// A batch of directory-change records from arbitrary bytes: the walk ends whatever the offsets and lengths
// say, and every path it reports is canonical text with '/' separators.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/paths.hpp"

using namespace ombrix_windows::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const RelPath& p : changed_paths(std::span(data, size))) {
    FUZZ_CHECK(RelPath(p.str()) == p, "a changed path is canonical");
    FUZZ_CHECK(ombrix_core::text::is_utf8(p.str()), "a changed path is text");
    FUZZ_CHECK(p.str().find('\\') == std::string::npos, "with '/' separators only");
  }
  return 0;
}
