#pragma once
// `Panic`: the one exception type of the project, for an unrecoverable internal error (a broken invariant).
// It is caught only at task boundaries (`spawn` logs it as "panic: {}"), platform-callback boundaries and
// `main`. Everything else reports failure as a value.

#include <stdexcept>
#include <string>

namespace ombrix_core {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what) : std::logic_error(what) {}
};

}  // namespace ombrix_core

namespace ombrix_core::runtime {
using ombrix_core::Panic;
}
