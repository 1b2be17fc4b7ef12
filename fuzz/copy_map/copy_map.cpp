// Delta COPY commands from arbitrary bytes, then the ranges they leave to fetch. The first byte picks the
// piece size in which the streaming reader is fed, the next two the file length and the bridging gap.
// Checks: the streaming reader agrees with the one-shot read; every copy sits where the commands before it
// put it; the missing ranges are ordered, apart by more than the gap, inside the file, and together with
// the copies they cover every byte of it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "ombrix-core/engine/delta.hpp"

using ombrix_core::engine::delta::Copy;
using ombrix_core::engine::delta::CopyReader;
using ombrix_core::engine::delta::Range;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.byte() % 64;
  const std::uint64_t length = std::uint64_t{in.byte()} * 37;
  const std::uint64_t gap = in.byte() % 16;
  const std::string_view delta = in.rest();

  const std::optional<std::vector<Copy>> whole = ombrix_core::engine::delta::copy_map(delta);
  CopyReader reader;
  for (std::size_t at = 0; at < delta.size(); at += piece) reader.feed(delta.substr(at, piece));
  FUZZ_CHECK(std::move(reader).finish() == whole, "fed in pieces, the reader reads the same copies");
  if (!whole) return 0;

  std::uint64_t position = 0;
  for (const Copy& c : *whole) {
    FUZZ_CHECK(c.target >= position, "copies come in the order of the content they rebuild");
    FUZZ_CHECK(c.length <= UINT64_MAX - c.target, "a copy's end fits in 64 bits");
    position = c.target + c.length;
  }

  // Copies made to fit a small file, so that the ranges meet them.
  std::vector<Copy> small;
  for (const Copy& c : *whole) small.push_back({c.source % 4096, 0, c.length % 512});
  const std::vector<Range> missing = ombrix_core::engine::delta::missing_ranges(small, length, gap);
  std::vector<bool> covered(length, false);
  for (const Copy& c : small) {
    for (std::uint64_t i = c.source; i < std::min(length, c.source + c.length); ++i) covered[i] = true;
  }
  std::vector<bool> fetched(length, false);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const Range& r = missing[i];
    FUZZ_CHECK(r.start < r.end && r.end <= length, "a range is not empty and lies inside the file");
    if (i > 0) FUZZ_CHECK(r.start > missing[i - 1].end + gap, "ranges closer than the gap are merged");
    FUZZ_CHECK(!covered[r.start] && !covered[r.end - 1], "a range starts and ends on bytes no copy holds");
    for (std::uint64_t b = r.start; b < r.end; ++b) fetched[b] = true;
  }
  for (std::uint64_t b = 0; b < length; ++b) FUZZ_CHECK(covered[b] || fetched[b], "every byte is copied or fetched");
  return 0;
}
