#pragma once
// `Session`: one SSH-2 connection of the SFTP back-end, carried by libssh on an I/O thread of its own.
//
// libssh sessions are not thread-safe, so the thread that makes the session owns it for its whole life:
// callers hand requests over (authenticate, open the SFTP channel, disconnect) and await their answers on
// the runtime. The thread resolves the host, opens TCP itself and hands the descriptor to libssh, runs the
// handshake with fixed algorithm lists and compression "none", and asks the `Verifier` about the server's
// host key before any authentication request can be sent. libssh reads no ssh config and no known_hosts.
// Diffie-Hellman group exchange is never offered (libssh 0.10 cannot be made to ask for groups of 3072 bits
// or more).
//
// The server's identification line is read by libssh 0.10 by its own rules, which no option changes: any
// number of other lines may come before it; the first line that begins with "SSH-" is taken for it: a bare
// "SSH-2.0" of seven bytes is accepted, and "SSH-1.5-..." or "SSH-3.0-..." ends the attempt ("No version of
// SSH protocol usable (banner: ...)") rather than being passed over; a line of more than 255 bytes before its
// line end ends the attempt with "Receiving banner: too large banner". The client's own line is
// "SSH-2.0-libssh_" and the library's version.
//
// After authentication the thread sends a keep-alive when 30 s pass without anything from the server and
// gives up after three unanswered ones ("Keepalive timeout"); it also ends after 300 s in which it did
// nothing but keep-alives ("Inactivity timeout"). Once the thread has ended, `closed()` is true and every
// request fails with "Channel send error". The connection ends when the handle and every channel opened on
// it are released.
//
// Thread-safety: every member is safe from any runtime thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/sftp/client.hpp"
#include "ombrix-core/remote/sftp/known_hosts.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::remote::sftp::ssh {

// An error of the SSH client: its display text.
struct SshError {
  std::string text;
};

inline constexpr std::string_view kChannelSendError = "Channel send error";
inline constexpr std::string_view kUnknownServerKey = "Unknown server key";
inline constexpr std::string_view kDisconnected = "Disconnected";
inline constexpr std::string_view kNoAddress = os::kNoAddress;

// The key files tried, in this order, inside the user's .ssh folder.
inline constexpr const char* kKeyFileNames[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

// The time the connection's thread keeps its keep-alive and inactivity deadlines by: `clock` is read for
// every deadline, and the thread reads it again at least every `recheck` while it waits (so a clock that
// jumps, as a test's ManualClock does, is noticed that soon).
struct Timing {
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  std::chrono::milliseconds recheck{60'000};
};

template <class T>
using Result = std::expected<T, SshError>;

class Session {
 public:
  struct Io;

  // Resolves `host` (an address literal is used as it is; a bracketed IPv6 literal loses its brackets),
  // connects to the first address that accepts, runs the key exchange and the host-key check. Returns
  // once the server's key is accepted, or the error: the resolver's or the last connect's text, "could not
  // resolve to any address", "Unknown server key", libssh's own texts for the handshake.
  static Task<Result<std::shared_ptr<Session>>> connect(std::string host, std::uint16_t port,
                                                          known_hosts::Verifier verifier);
  // The same on the given time (tests).
  static Task<Result<std::shared_ptr<Session>>> connect(std::string host, std::uint16_t port,
                                                          known_hosts::Verifier verifier, Timing timing);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Public-key authentication with the key files of `ssh_dir` in `kKeyFileNames` order: a file that does
  // not load without a passphrase is skipped quietly (no prompt ever), a refused key leads to the next one.
  // True when one was accepted, false when none was (also without `ssh_dir`); an error when the session
  // could not take the request. RSA keys sign with the best hash the server names in "server-sig-algs".
  Task<Result<bool>> authenticate(std::string user, std::optional<std::filesystem::path> ssh_dir);

  // A session channel with the subsystem "sftp" requested on it, as the SFTP client's byte stream.
  Task<Result<std::unique_ptr<Channel>>> open_sftp();

  // Sends SSH_MSG_DISCONNECT (by application) and ends the connection. "Channel send error" when it had
  // already ended.
  Task<Result<void>> disconnect();

  // True once the connection's thread has ended. Answered from local state.
  bool closed() const;
  // How many keep-alives the connection has sent so far, and how many were due since the server last sent
  // anything (one stays outstanding at a time: while it is unanswered, none more is sent).
  int keepalives_sent() const;
  int keepalives_unanswered() const;

 private:
  explicit Session(std::shared_ptr<Io> io) : io_(std::move(io)) {}
  std::shared_ptr<Io> io_;
};

}  // namespace ombrix_core::remote::sftp::ssh
