// Compiled into every test program of the platform and of the program: the default test machine is in force
// before the first test (testing/platform/machine.hpp).

#include "testing/platform/machine.hpp"

namespace {
const bool installed = [] {
  ombrix_platform::testing::TestMachine::install_default();
  return true;
}();
}  // namespace
