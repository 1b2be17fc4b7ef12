#include "ombrix-core/remote/remote.hpp"

#include "ombrix-core/config/config.hpp"
#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/remote/sftp/sftp.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::remote {

RemoteBuilder Remote::builder(const std::filesystem::path& dir) {
  config::Session session = config::load(dir);
  return RemoteBuilder(std::move(session.url), std::move(session.token), session.insecure);
}

RemoteBuilder RemoteBuilder::url(std::string url) && {
  if (url != url_) token_.clear();
  // The flag was saved for one server: any other is checked, from its sign-in on.
  if (!config::same_server(url, url_)) insecure_ = false;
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
  std::string out(text::trim(text));
  if (out.find("://") == std::string::npos) out = "https://" + out;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace ombrix_core::remote
