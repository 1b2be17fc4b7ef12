#pragma once
// A relative path written as a literal in a test.

#include <string_view>

#include "ombrix-core/path.hpp"

namespace ombrix_testing {

inline ombrix_core::path::RelPath P(std::string_view s) { return ombrix_core::path::RelPath(s); }

}  // namespace ombrix_testing
