/*
 * Connects the engine's transfer port to the real transfers: each of `LiveTransfers`' three
 * overrides forwards its arguments unchanged to the upload, download or cache module and returns
 * that module's task, and `live_transfers` hands out an instance.
 */
#include "ombrix-core/engine/transfer_port.hpp"

#include "ombrix-core/engine/cache.hpp"
#include "ombrix-core/engine/download.hpp"
#include "ombrix-core/engine/upload.hpp"

namespace ombrix_core::engine {

namespace {

class LiveTransfers final : public TransferPort {
 public:
  Task<play::Outcome> replay_save(Engine& engine, RelPath path, std::optional<RelPath> base,
                                  std::optional<model::Observation> expected) override {
    return upload::replay_save(engine, std::move(path), std::move(base), expected);
  }
  Task<void> stream(std::shared_ptr<Engine> engine, StreamRequest request) override {
    return download::stream(std::move(engine), std::move(request));
  }
  Task<void> sweep_pins(std::shared_ptr<Engine> engine) override { return cache::sweep_pins(std::move(engine)); }
};

}  // namespace

// Each call makes a new instance; it holds no fields, so any two behave alike.
std::shared_ptr<TransferPort> live_transfers() { return std::make_shared<LiveTransfers>(); }

}  // namespace ombrix_core::engine
