#pragma once
// `Sftp`: the SFTP back-end record of `Remote` for a server URL whose scheme is "sftp": where to connect
// (host, port, user), the server folder of the sync root, the local key folder, the host-key policy, and the
// one cached connection behind an async lock. Also the server paths (`Sftp::remote`), the conversion of SFTP
// attributes into `FileInfo` (`info`) and the conversions of I/O, SSH and SFTP errors into the remote `Error`.
//
// The SSH transport and the SFTP client are not part of this build yet: every operation that needs the
// network answers Api "ssh: not connected"; `logout` without a connection succeeds and sends nothing. The
// operations that only a Quillmere server offers keep the `Backend` defaults (Unsupported, delta false).
//
// Every field but the connection slot is immutable after creation: safe from any thread. The slot is touched
// only under its async lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/remote/backend.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/runtime/async_mutex.hpp"

namespace ombrix_core::remote::sftp {

// The file attributes of SFTP version 3 that matter here.
struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;  // POSIX mode bits
  std::optional<std::uint32_t> mtime;        // seconds since 1970
};

// An error of the SSH client: its display text.
struct SshError {
  std::string text;
};

// An error of the SFTP client: a status reply of the server (code and message), or another failure (no reply:
// a lost channel, a time-out, an unexpected reply, a local I/O failure) with its display text.
struct SftpError {
  std::optional<std::uint32_t> status;  // the status code when the server replied with one
  std::string message;                  // the reply's error message, or the failure's text
};

inline constexpr std::uint32_t kFxNoSuchFile = 2;
inline constexpr std::uint32_t kFxPermissionDenied = 3;

// not-found -> NotFound, permission-denied -> PermissionDenied, any other kind -> Api with the I/O text.
Error from_io(IoError error);
// Always Api "ssh: {text}".
Error from_ssh(SshError error);
// Status 2 -> NotFound, 3 -> PermissionDenied, any other status or failure -> Api "sftp: {message}".
Error from_sftp(SftpError error);

// `name` is the last '/'-separated component after trailing '/' are removed; `is_dir` from the permission
// bits' file type; `size` absent for a directory, else the attribute (0 when none); `mtime` when present;
// all five flags true. Never fails.
FileInfo info(std::string_view name, const Attributes& attributes);

// The cached SSH connection with its SFTP session (filled by the SSH transport).
struct Connection {};

class Sftp : public Backend {
 public:
  // Url when the URL does not parse, Api "missing host" when it has no host. Reads the environment for the
  // home folder; touches no file and opens no connection.
  static Result<std::shared_ptr<Sftp>> create(std::string_view url, bool insecure);

  // The server path of a root-relative path: '/' removed at both ends, joined after the root with one '/'
  // (an empty part left out), "." when both are empty. Never fails.
  std::string remote(std::string_view path) const;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& root() const { return root_; }
  const std::optional<std::filesystem::path>& ssh_dir() const { return ssh_dir_; }
  bool insecure() const { return insecure_; }

  Task<Result<std::string>> probe() const override;
  Task<Result<void>> logout() const override;
  Task<Result<std::vector<FileInfo>>> ls(std::string path) const override;
  Task<Result<FileInfo>> stat(std::string path) const override;
  Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const override;
  Task<Result<Bytes>> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const override;
  Task<Result<std::optional<SystemTime>>> save(std::string path, ByteStream body, std::optional<SystemTime> expected) const override;
  Task<Result<void>> mkdir(std::string path) const override;
  Task<Result<void>> rm(std::string path) const override;
  Task<Result<void>> mv(std::string from, std::string to) const override;

 private:
  Sftp() = default;
  std::string host_;
  std::uint16_t port_ = 22;
  std::string user_;
  std::string root_;
  std::optional<std::filesystem::path> ssh_dir_;
  bool insecure_ = false;
  // The one cached connection; read and written only under `connection_lock_`.
  mutable runtime::AsyncMutex connection_lock_;
  mutable std::optional<Connection> connection_;
};

}  // namespace ombrix_core::remote::sftp
