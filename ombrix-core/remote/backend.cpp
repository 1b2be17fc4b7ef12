#include "ombrix-core/remote/backend.hpp"

namespace ombrix_core::remote {

Task<Result<std::vector<std::pair<std::string, FileInfo>>>> Backend::search(std::string, std::string) const {
  co_return std::unexpected(Error::unsupported());
}

Task<bool> Backend::delta_supported() const { co_return false; }

Task<Result<DeltaAnswer>> Backend::cat_delta(std::string, std::uint64_t) const {
  co_return std::unexpected(Error::unsupported());
}

Task<Result<std::optional<SystemTime>>> Backend::save_delta(std::string, ByteStream, SystemTime,
                                                            std::optional<std::string>) const {
  co_return std::unexpected(Error::unsupported());
}

Task<Result<WatchStream>> Backend::watch(std::optional<std::string>) const {
  co_return std::unexpected(Error::unsupported());
}

}  // namespace ombrix_core::remote
