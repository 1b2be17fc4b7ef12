#pragma once
// The host-key check of an SSH connection: the user's known_hosts file, read in a strict subset of the
// OpenSSH format, or the session's `insecure` flag. The file is only read, never written; a key is never
// learnt, not even on first contact.
//
// The subset: one entry a line; '#' at the start of a line makes a comment; fields split at each single
// space (a tab is no separator, two spaces make an empty field): host patterns, key type (not examined), the
// key in base64, anything after it ignored. A pattern is either "|1|salt|hash" (HMAC-SHA1 keyed with the salt
// over the look-up text) or a name compared byte for byte (no wildcards, no negation, case counts). Marker
// lines ("@revoked", "@cert-authority") apply to nothing.
//
// Everything doubtful refuses: bytes that are not UTF-8, a key text that does not decode on a line for the
// host, a line for the host that names another key of the same type (a changed key). Pure functions: safe
// from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix_core::remote::sftp::known_hosts {

enum class Answer {
  Listed,     // an applying line lists exactly this key, and nothing failed
  NotListed,  // no applying line lists it (also: the file cannot be opened)
  Failed,     // the file is damaged for this host, or a line for the host names another key of its type
};

// "host" on port 22, otherwise "[host]:port".
std::string lookup_text(std::string_view host, std::uint16_t port);

// Whether `contents`, a whole known_hosts file, lists `server_key` (an SSH public-key blob: string key
// type, then the key data) for the look-up text `text`.
Answer lookup(std::string_view contents, std::string_view text, std::string_view server_key);

// `lookup` over the file at `file`, read anew at each call. A missing or forbidden file gives NotListed; a
// read that fails, a file that is not a regular file or is larger than 16 MiB gives Failed. Blocking.
Answer lookup_file(const std::filesystem::path& file, std::string_view text, std::string_view server_key);

// Standard base64 with '=' padding, CR and LF skipped; none for anything else (misplaced padding, bits set
// after the last whole byte).
std::optional<std::string> decode_base64(std::string_view text);

// The server's host key as the SSH client hands it over.
struct ServerKey {
  std::string blob;          // the SSH public-key blob
  bool certificate = false;  // an OpenSSH host certificate rather than a plain key
};

// The handler of one connection attempt that answers the host-key question. Holds copies only; built anew
// for every attempt, so a line added to the file counts from the next attempt on.
struct Verifier {
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::filesystem::path> known_hosts;  // absent without a home folder
  bool insecure = false;

  // True accepts. `insecure` accepts anything without reading the file; otherwise a certificate, a missing
  // path and every answer but Listed refuse. Never fails, never logs.
  bool check_host_key(const ServerKey& key) const;
};

}  // namespace ombrix_core::remote::sftp::known_hosts
