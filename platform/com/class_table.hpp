#pragma once
// What the class table holds, for the tests: the program itself only registers and reaches classes (com.hpp).

#include <vector>

#include "platform/com/guid.hpp"

namespace ombrix_platform::com {

// The registered classes in view: one entry per registration, oldest first.
std::vector<Guid> registered_classes();

}  // namespace ombrix_platform::com
