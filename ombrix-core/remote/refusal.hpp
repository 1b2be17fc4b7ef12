#pragma once
// `RefusalWatch`: a back-end over another that remembers whether the server refuses the sign-in, so that a
// revoked or wrong token shows as a sync error while every request fails, rather than as a healthy session.
//
// Every operation goes to the inner back-end unchanged and its answer comes back unchanged. An answer
// NotAuthenticated marks the sign-in refused. PermissionDenied is also what a server answers a token it no
// longer takes (an HTTP 401 and a 403 are one error): while the sign-in is not marked, such an answer costs
// a look at the root (its listing, which every signed-in user may read), and the sign-in is refused when that
// is refused too. Denials that come while a look is under way wait for that one, and none looks again within
// `kLookFresh` of the server's last word on the sign-in (a look's answer, or an answer that refused it): a
// walk over folders the user may not read costs one listing of the root, not one per folder. Over SFTP (an
// inner `sftp::Sftp`) a refused key is NotAuthenticated and a denial is a file's own permission: no look.
// A success, or an answer the server gives only to a request it let in (NotFound, PreconditionFailed), clears
// the mark. Other failures (the network, an unexpected answer) and `probe`, which carries no sign-in, leave
// it as it is. Nothing here signs out: the session goes on, and the mark clears once the server accepts the
// token again, which `look_again` finds out also while nothing else asks the server anything; then what failed
// because of the refusal can go at once (`on_accepted`). Each turn of the mark is logged once (target
// ombrix_core::remote::refusal): warn "the server refuses the sign-in" as it is marked, info "the server accepts
// the sign-in again" as it clears; the requests in between log nothing here. A watch made for a new sign-in
// after one the server refused carries that refusal in the log: its first answer that lets a request in logs
// the turn, and a refusal logs nothing new.
//
// Safe from any thread, as the inner back-end is.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ombrix-core/remote/backend.hpp"
#include "ombrix-core/runtime/clock.hpp"

namespace ombrix_core::remote {

class RefusalWatch final : public Backend {
 public:
  // How long the server's last word on the sign-in stands for every denial that follows.
  static constexpr std::chrono::seconds kLookFresh{5};
  // While refused, how long `look_again` lets pass after the server's last word before it looks: a restored
  // token shows within about this, and a look the server refuses costs it little (the one that succeeds
  // clears the mark, and no look follows).
  static constexpr std::chrono::seconds kLookAgain{15};

  // `inner` must not be null; `clock` times the looks. `refused_before`: the sign-in this one follows was
  // refused as far as the log says (`logged_refused` of its watch).
  RefusalWatch(std::shared_ptr<const Backend> inner, std::shared_ptr<runtime::Clock> clock,
               bool refused_before = false);

  // Whether the server's last word on the sign-in was a refusal.
  bool refused() const;
  // Whether the log's last word on the sign-in is a refusal: `refused`, or the refusal this watch was made
  // after while nothing has turned it.
  bool logged_refused() const;
  // `accepted` is called each time the mark clears, right after the turn is logged, on the thread whose
  // answer cleared it; it must return without waiting. Replaces the one given before.
  void on_accepted(std::function<void()> accepted);
  // While refused, no look under way and `kLookAgain` after the server's last word on the sign-in: a look at
  // the root, for the caller to run in a task of its own; none otherwise. Returns at once, for a periodic
  // caller that must not wait for the server (the status tick); also over SFTP, where the look finds a key
  // accepted again.
  std::optional<Task<void>> look_again() const;

  Task<Result<std::string>> probe() const override;
  Task<Result<void>> logout() const override;
  Task<Result<std::vector<FileInfo>>> ls(std::string dir) const override;
  Task<Result<std::vector<std::pair<std::string, FileInfo>>>> search(std::string dir, std::string query) const override;
  Task<Result<FileInfo>> stat(std::string path) const override;
  Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const override;
  Task<Result<Bytes>> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const override;
  Task<Result<std::optional<SystemTime>>> save(std::string path, ByteStream body,
                                               std::optional<SystemTime> expected) const override;
  Task<Result<void>> mkdir(std::string dir) const override;
  Task<Result<void>> rm(std::string path) const override;
  Task<Result<void>> mv(std::string from, std::string to) const override;
  Task<bool> delta_supported() const override;
  Task<Result<DeltaAnswer>> cat_delta(std::string path, std::uint64_t size) const override;
  Task<Result<std::optional<SystemTime>>> save_delta(std::string path, ByteStream body, SystemTime expected,
                                                     std::optional<std::string> copy_source) const override;
  Task<Result<WatchStream>> watch(std::optional<std::string> last_event_id) const override;

  struct State;

 private:
  std::shared_ptr<const Backend> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace ombrix_core::remote
