#pragma once
// `System`: the face through which the session's sign-in and sign-out steps reset, recover and drain the
// engine. Borrows the engine; safe from any thread.

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {

class System {
 public:
  explicit System(Engine& engine) : engine_(engine) {}

  // Empties the ledger and the journal (sign-out that forgets the sign-in). The scheduler is not told.
  void reset() const;
  // Kicks the scheduler and starts a pinned-file sweep.
  void recover() const;
  // Waits until nothing is pending, the scheduler is gone, or `limit` passed. No result.
  Task<void> flush(runtime::Duration limit) const;

 private:
  Engine& engine_;
};

}  // namespace ombrix_core::engine
