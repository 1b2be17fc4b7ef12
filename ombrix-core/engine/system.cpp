#include "ombrix-core/engine/system.hpp"

namespace ombrix_core::engine {

void System::reset() const {
  engine_.with_state([](State& s) {
    s.reset();
    s.close_ledger();
  });
}

void System::release() const { engine_.scheduler().release(); }

void System::recover() const {
  engine_.scheduler().kick();
  engine_.scheduler().sweep();
}

void System::retry() const {
  engine_.rush();
  engine_.kick();
}

Task<void> System::flush(runtime::Duration limit) const { return engine_.scheduler().flush(limit); }

Task<void> System::stop() const {
  // The scheduler drops its status sender last, once everything it started has ended.
  auto status = engine_.scheduler().status();
  engine_.scheduler().end();
  while (co_await status.changed()) {
  }
}

}  // namespace ombrix_core::engine
