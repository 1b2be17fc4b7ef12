#pragma once
// `RefusalWatch`: a back-end over another that remembers whether the server refuses the sign-in, so that a
// revoked or wrong token shows as a sync error while every request fails, rather than as a healthy session.
//
// Every operation goes to the inner back-end unchanged and its answer comes back unchanged. An answer
// NotAuthenticated marks the sign-in refused. PermissionDenied is also what a server answers a token it no
// longer takes (an HTTP 401 and a 403 are one error): while the sign-in is not marked, such an answer costs
// one listing of the root, which every signed-in user may read, and the sign-in is refused when that is
// refused too. A success, or an answer the server gives only to a request it let in (NotFound,
// PreconditionFailed), clears the mark. Other failures (the network, an unexpected answer) and `probe`, which
// carries no sign-in, leave it as it is. Nothing here signs out or retries: the session goes on, and the mark
// clears once the server accepts the token again.
//
// Safe from any thread, as the inner back-end is; the mark is one atomic flag.

#include <atomic>
#include <memory>

#include "ombrix-core/remote/backend.hpp"

namespace ombrix_core::remote {

class RefusalWatch final : public Backend {
 public:
  // `inner` must not be null.
  explicit RefusalWatch(std::shared_ptr<const Backend> inner);

  // Whether the server's last word on the sign-in was a refusal.
  bool refused() const { return refused_->load(std::memory_order_relaxed); }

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

 private:
  std::shared_ptr<const Backend> inner_;
  std::shared_ptr<std::atomic<bool>> refused_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ombrix_core::remote
