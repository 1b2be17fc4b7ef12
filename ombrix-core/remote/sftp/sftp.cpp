#include "ombrix-core/remote/sftp/sftp.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "ombrix-core/remote/url.hpp"

namespace ombrix_core::remote::sftp {

Error from_io(IoError error) {
  switch (error.kind) {
    case IoKind::NotFound: return Error::not_found();
    case IoKind::PermissionDenied: return Error::permission_denied();
    default: return Error::api(std::move(error.text));
  }
}

Error from_ssh(SshError error) { return Error::api("ssh: " + error.text); }

Error from_sftp(SftpError error) {
  if (error.status == kFxNoSuchFile) return Error::not_found();
  if (error.status == kFxPermissionDenied) return Error::permission_denied();
  return Error::api("sftp: " + error.message);
}

FileInfo info(std::string_view name, const Attributes& attributes) {
  while (name.ends_with('/')) name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  FileInfo f;
  f.name = std::string(name);
  f.is_dir = attributes.permissions && (*attributes.permissions & 0170000) == 0040000;
  if (!f.is_dir) f.size = attributes.size.value_or(0);
  if (attributes.mtime) f.mtime = SystemTime(std::chrono::seconds(*attributes.mtime));
  return f;
}

namespace {
std::optional<std::filesystem::path> home_folder() {
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return std::filesystem::path(profile);
  // The profile folder of the account that runs the process.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

Error not_connected() { return Error::api("ssh: not connected"); }
}  // namespace

Result<std::shared_ptr<Sftp>> Sftp::create(std::string_view url, bool insecure) {
  std::string text(url);
  // "sftp:///x" names no host (curl would read "x" as one).
  if (auto sep = text.find("://"); sep != std::string::npos && text.compare(sep + 3, 1, "/") == 0) {
    return std::unexpected(Error::api("missing host"));
  }
  auto u = url::Url::parse(text);
  if (!u && u.error().no_host) return std::unexpected(Error::api("missing host"));
  if (!u) return std::unexpected(Error::url(UrlError{u.error().text}));
  auto host = u->host();
  if (!host || host->empty()) return std::unexpected(Error::api("missing host"));
  std::shared_ptr<Sftp> s(new Sftp());
  s->host_ = std::move(*host);
  if (auto port = u->port()) s->port_ = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
  s->user_ = u->user().value_or("");
  std::string_view path;
  std::string path_text = u->path().value_or("");
  path = path_text;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.starts_with("~/")) path.remove_prefix(2);
  while (path.ends_with('/')) path.remove_suffix(1);
  s->root_ = std::string(path);
  if (auto home = home_folder()) s->ssh_dir_ = *home / ".ssh";
  s->insecure_ = insecure;
  return s;
}

std::string Sftp::remote(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out = root_;
  if (!path.empty()) {
    if (!out.empty()) out += '/';
    out += path;
  }
  return out.empty() ? std::string(".") : out;
}

Task<Result<std::string>> Sftp::probe() const { co_return std::unexpected(not_connected()); }

Task<Result<void>> Sftp::logout() const {
  auto guard = co_await connection_lock_.lock();
  [[maybe_unused]] std::optional<Connection> taken = std::exchange(connection_, std::nullopt);
  // Without a connection nothing is sent. (Closing a live one belongs with the SSH transport.)
  co_return Result<void>();
}

Task<Result<std::vector<FileInfo>>> Sftp::ls(std::string) const { co_return std::unexpected(not_connected()); }
Task<Result<FileInfo>> Sftp::stat(std::string) const { co_return std::unexpected(not_connected()); }
Task<Result<std::pair<FileInfo, ByteStream>>> Sftp::cat(std::string) const { co_return std::unexpected(not_connected()); }
Task<Result<Bytes>> Sftp::cat_range(std::string, std::uint64_t, std::uint64_t) const {
  co_return std::unexpected(not_connected());
}
Task<Result<std::optional<SystemTime>>> Sftp::save(std::string, ByteStream, std::optional<SystemTime>) const {
  co_return std::unexpected(not_connected());
}
Task<Result<void>> Sftp::mkdir(std::string) const { co_return std::unexpected(not_connected()); }
Task<Result<void>> Sftp::rm(std::string) const { co_return std::unexpected(not_connected()); }
Task<Result<void>> Sftp::mv(std::string, std::string) const { co_return std::unexpected(not_connected()); }

}  // namespace ombrix_core::remote::sftp
