#include "ombrix-core/engine/system.hpp"

namespace ombrix_core::engine {

void System::reset() const {
  engine_.with_state([](State& s) { s.reset(); });
}

void System::recover() const {
  engine_.scheduler().kick();
  engine_.scheduler().sweep();
}

Task<void> System::flush(runtime::Duration limit) const { return engine_.scheduler().flush(limit); }

}  // namespace ombrix_core::engine
