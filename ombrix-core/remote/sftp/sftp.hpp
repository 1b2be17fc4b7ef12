#pragma once
// `Sftp`: the SFTP back-end record of `Remote` for a server URL whose scheme is "sftp": where to connect
// (host, port, user), the server folder of the sync root, the local key folder, the host-key policy, and the
// one cached connection behind an async lock. Also the server paths (`Sftp::remote`), the conversion of SFTP
// attributes into `FileInfo` (`info`) and the conversions of I/O, SSH and SFTP errors into the remote `Error`.
//
// Every operation but `logout` first obtains the shared SFTP session through `session()`, which opens the
// one SSH connection (host-key check, key sign-in, "sftp" subsystem) on first use and again once it has
// closed, and a new session on it once the session alone has ended; the requests themselves run outside the
// lock, side by side over that session. The operations
// that only a Quillmere server offers keep the `Backend` defaults (Unsupported, delta false).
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
#include "ombrix-core/remote/sftp/client.hpp"
#include "ombrix-core/remote/sftp/protocol.hpp"
#include "ombrix-core/remote/sftp/ssh.hpp"
#include "ombrix-core/runtime/async_mutex.hpp"

namespace ombrix_core::remote::sftp {

// The file attributes of SFTP version 3 (size, permissions, modification time are the ones read here).
using Attributes = protocol::Attributes;
// An error of the SSH client: its display text.
using SshError = ssh::SshError;
// An error of the SFTP client: a status reply of the server (code and message), or another failure (no
// reply: a lost channel, a time-out, an unexpected reply) with its display text.
using SftpError = client::SftpError;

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

// Moves an upload's temporary over its target: posix-rename when the server offers it, which replaces the
// target in one step. Otherwise RENAME; when the server refuses that with a status reply other than "no such
// file" (the target exists), the target is renamed aside to "{target}.old.ombrix.tmp" (a leftover of that
// name removed first), the temporary renamed over, and the old one removed. When the second step fails the
// old one is renamed back, so the target is missing only between the two RENAMEs, and for good only when the
// session ends there (its content then waits in the hidden name). A first RENAME that fails without a status
// (a time-out, a lost session) may have happened: it is returned at once, nothing else touched.
Task<Result<void>> replace_target(Client& client, std::string temporary, std::string target);

// The bytes of one upload's WRITE at most.
inline constexpr std::size_t kUploadBuffer = 8192;

// Copies `content` into `file` from offset 0 in WRITEs of at most `kUploadBuffer` bytes, gathering small
// chunks up to that size. Whenever the content is not ready and everything read so far has been written, the
// file is flushed (when something was written since the last flush), so that a slow source leaves what it
// gave committed; once more at the end. The content's error item, or the first failed WRITE or flush.
Task<IoResult<void>> copy_content(client::File& file, ByteStream& content);

// The one cached connection: the SFTP session over the SSH connection. Destroyed members last to first, so
// the SSH handle goes before the cache's reference to the session.
struct Connection {
  std::shared_ptr<Client> sftp;
  std::shared_ptr<ssh::Session> ssh;
};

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

  // The shared SFTP session of the cached connection: a new session on that connection when the cached one
  // has ended, a new connection when there is none, it has closed, or it cannot start a session. A failed or
  // abandoned attempt leaves the cache as it was.
  Task<Result<std::shared_ptr<Client>>> session() const;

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
