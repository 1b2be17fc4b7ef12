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

  // Empties the ledger and the journal (sign-out that forgets the sign-in), and ends the session's hold on the
  // ledger's database: what the session's work still under way journals or records afterwards stays in memory
  // and is dropped with the engine. The scheduler is not told.
  void reset() const;
  // Lets the scheduler play the plans. It starts without: the plans recovered from the ledger, and what is
  // journaled meanwhile, are planned but not played until this call, which the session makes once the local
  // files are there for the plays (its sync root served and connected). Later calls do nothing more.
  void release() const;
  // Kicks the scheduler and starts a pinned-file sweep.
  void recover() const;
  // Plays at once every plan that waits for the retry of a failed play, keeping its count of failures: what
  // made them fail is gone (the server accepts the sign-in again).
  void retry() const;
  // Waits until nothing is pending, the scheduler is gone, or `limit` passed. No result.
  Task<void> flush(runtime::Duration limit) const;
  // Ends the scheduler at the end of a session and waits until its tasks have ended: uploads and downloads
  // under way are cancelled, and the plans of cancelled uploads stay in the journal (and the ledger) for the
  // next session. Nothing is played afterwards; the engine itself stays for the faces until it is released.
  Task<void> stop() const;

 private:
  Engine& engine_;
};

}  // namespace ombrix_core::engine
