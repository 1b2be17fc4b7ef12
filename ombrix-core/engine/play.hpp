#pragma once
// `play::Outcome`: how playing one plan went. Made by playback and by the upload; applied to the schedule and
// the ledger only by `State::settle`. Plain value: copy and move freely between threads.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"

namespace ombrix_core::engine::play {

struct Outcome {
  // The save is finished. `observed`: what the server now holds at the plan's path (absent when nothing was
  // uploaded, e.g. the local file is gone); `sig`: the delta signature of the uploaded content, when made;
  // `changed`: the local file changed or vanished during the upload, so another upload is needed; `digest`:
  // the SHA-256 digest of the uploaded content, when it was read back unchanged (kept with `observed`).
  struct Saved {
    std::optional<model::Observation> observed;
    std::optional<model::Bytes> sig;
    bool changed = false;
    std::optional<model::Bytes> digest;
  };
  // The server's copy had changed; the local content went to the conflicted copy `copy` instead.
  struct Conflicted {
    std::optional<model::Observation> observed;
    RelPath copy;
    std::optional<model::Observation> copy_observed;
    std::optional<model::Bytes> copy_sig;
    std::optional<model::Bytes> copy_digest;
  };
  // The remote move was done.
  struct Moved {};
  // The move was not made: its source is missing on the server or is no longer what the plan expected.
  // `local_dest`: the destination, when a local file exists there; `conflict`: no local file there, or the
  // server still holds the source.
  struct Lost {
    std::optional<model::Observation> source_observed;
    std::optional<RelPath> local_dest;
    bool conflict = false;
  };
  // The remote removal was done, or the target is gone anyway. `kept`: the server's copy was left where it is,
  // since it holds what the folder never showed (a file changed there since it was last synced, a merged
  // folder with entries never placed); the folder is due a look to show it.
  struct Removed {
    bool kept = false;
  };
  // A path of the plan is frozen; nothing was done.
  struct Deferred {};
  // The play failed; `error` carries the cause.
  struct Failed {
    IoError error;
  };

  std::variant<Saved, Conflicted, Moved, Lost, Removed, Deferred, Failed> value;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Outcome> && std::is_constructible_v<decltype(value), T &&>)
  Outcome(T&& v) : value(std::forward<T>(v)) {}
};

}  // namespace ombrix_core::engine::play
