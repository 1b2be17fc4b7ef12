#include "ombrix-core/remote/remote.hpp"

#include "ombrix-core/config/config.hpp"
#include "ombrix-core/remote/unicode.hpp"

namespace ombrix_core::remote {

RemoteBuilder Remote::builder(const std::filesystem::path& dir) {
  config::Session session = config::load(dir);
  return RemoteBuilder(std::move(session.url), std::move(session.token), session.insecure);
}

Task<Result<std::string>> Remote::probe() const {
  if (http_) co_return co_await http_->probe();
  co_return co_await sftp_->probe();
}

Task<Result<void>> Remote::logout() const {
  if (http_) co_return co_await http_->logout();
  co_return co_await sftp_->logout();
}

Task<Result<std::vector<FileInfo>>> Remote::ls(std::string dir) const {
  if (http_) co_return co_await http_->ls(std::move(dir));
  co_return co_await sftp_->ls(std::move(dir));
}

Task<Result<std::vector<std::pair<std::string, FileInfo>>>> Remote::search(std::string dir, std::string query) const {
  if (http_) co_return co_await http_->search(std::move(dir), std::move(query));
  co_return std::unexpected(Error::unsupported());
}

Task<Result<FileInfo>> Remote::stat(std::string path) const {
  if (http_) co_return co_await http_->stat(std::move(path));
  co_return co_await sftp_->stat(std::move(path));
}

Task<Result<std::pair<FileInfo, ByteStream>>> Remote::cat(std::string path) const {
  if (http_) co_return co_await http_->cat(std::move(path));
  co_return co_await sftp_->cat(std::move(path));
}

Task<Result<Bytes>> Remote::cat_range(std::string path, std::uint64_t first, std::uint64_t last) const {
  if (http_) co_return co_await http_->cat_range(std::move(path), first, last);
  co_return co_await sftp_->cat_range(std::move(path), first, last);
}

Task<Result<std::optional<SystemTime>>> Remote::save(std::string path, ByteStream body,
                                                     std::optional<SystemTime> expected) const {
  if (http_) co_return co_await http_->save(std::move(path), std::move(body), expected);
  co_return co_await sftp_->save(std::move(path), std::move(body), expected);
}

Task<Result<void>> Remote::mkdir(std::string dir) const {
  if (http_) co_return co_await http_->mkdir(std::move(dir));
  co_return co_await sftp_->mkdir(std::move(dir));
}

Task<Result<void>> Remote::rm(std::string path) const {
  if (http_) co_return co_await http_->rm(std::move(path));
  co_return co_await sftp_->rm(std::move(path));
}

Task<Result<void>> Remote::mv(std::string from, std::string to) const {
  if (http_) co_return co_await http_->mv(std::move(from), std::move(to));
  co_return co_await sftp_->mv(std::move(from), std::move(to));
}

Task<bool> Remote::delta_supported() const {
  if (http_) co_return co_await http_->delta_supported();
  co_return false;
}

Task<Result<DeltaAnswer>> Remote::cat_delta(std::string path) const {
  if (http_) co_return co_await http_->cat_delta(std::move(path));
  co_return std::unexpected(Error::unsupported());
}

Task<Result<std::optional<SystemTime>>> Remote::save_delta(std::string path, Bytes delta, SystemTime expected,
                                                           std::optional<std::string> copy_source) const {
  if (http_) co_return co_await http_->save_delta(std::move(path), std::move(delta), expected, std::move(copy_source));
  co_return std::unexpected(Error::unsupported());
}

Task<Result<WatchStream>> Remote::watch(std::optional<std::string> last_event_id) const {
  if (http_) co_return co_await http_->watch(std::move(last_event_id));
  co_return std::unexpected(Error::unsupported());
}

RemoteBuilder RemoteBuilder::url(std::string url) && {
  if (url != url_) token_.clear();
  url_ = std::move(url);
  return std::move(*this);
}

RemoteBuilder RemoteBuilder::token(std::string token) && {
  token_ = std::move(token);
  return std::move(*this);
}

Result<Remote> RemoteBuilder::build() && {
  auto sep = url_.find("://");
  if (sep != std::string::npos && std::string_view(url_).substr(0, sep) == "sftp") {
    auto s = sftp::Sftp::create(url_, insecure_);
    if (!s) return std::unexpected(s.error());
    return Remote(std::move(*s));
  }
  auto q = quillmere::Quillmere::create(url_, std::move(token_), insecure_);
  if (!q) return std::unexpected(q.error());
  return Remote(std::move(*q));
}

std::string normalize_server(std::string_view text) {
  std::string out(unicode::trim(text));
  if (out.find("://") == std::string::npos) out = "https://" + out;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace ombrix_core::remote
