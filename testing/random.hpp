#pragma once
// Reproducible random test data.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrix_testing {

// `n` pseudo-random bytes, the same for the same seed on every machine.
std::string random_bytes(std::size_t n, std::uint64_t seed);

}  // namespace ombrix_testing
