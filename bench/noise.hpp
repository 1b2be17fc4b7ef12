#pragma once
// Pseudo-random file content for the transfer benchmarks: bytes that never repeat a block (a repeating
// pattern would fill a signature with equal sums), written a block at a time so that no file sits in the
// benchmark's memory.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace ombrix_bench {

// The block `write_noise` writes at a time.
inline constexpr std::uint64_t kNoiseBlock = 1 << 20;

// A stream of pseudo-random 8-byte words from `seed`.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : x_(seed) {}
  void fill(std::vector<char>& block) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      std::uint64_t z = (x_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      std::memcpy(block.data() + i, &z, 8);
    }
  }

 private:
  std::uint64_t x_;
};

// Writes `size` bytes of noise to `path`, the bytes [edit_at, edit_at + edit_len) from another stream.
inline void write_noise(const std::filesystem::path& path, std::uint64_t size, std::uint64_t edit_at,
                        std::uint64_t edit_len) {
  std::vector<char> block(kNoiseBlock);
  Noise base(1);
  Noise other(2);
  std::vector<char> changed(kNoiseBlock);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    base.fill(block);
    for (std::uint64_t i = 0; i < block.size(); ++i) {
      const std::uint64_t pos = at + i;
      if (pos >= edit_at && pos < edit_at + edit_len) {
        if ((pos - edit_at) % kNoiseBlock == 0) other.fill(changed);
        block[i] = changed[(pos - edit_at) % kNoiseBlock];
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }
}

}  // namespace ombrix_bench
