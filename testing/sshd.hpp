#pragma once
// A private OpenSSH sshd for tests: its own configuration, host key, authorized_keys, start folder for the
// "sftp" subsystem and a log at DEBUG3, listening on 127.0.0.1 on a free port. Started as the user running
// the tests, stopped by its process id when the value is dropped; the system's sshd is never touched.
// One owner; not shared between threads.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace ombrix_testing {

// Makes a key pair with ssh-keygen: `path` and `path`.pub. `type` is "ed25519", "ecdsa" or "rsa".
void make_ssh_key(const std::filesystem::path& path, const std::string& type, const std::string& passphrase = "");

class Sshd {
 public:
  // Everything lives under `dir`: sshd_config, the host key, authorized_keys, sshd.log and root/, where
  // SFTP sessions start. `extra_config` lines are appended to the configuration; a "Subsystem sftp ..." line
  // among them replaces the in-process sftp server (see testing/sftp_faults.py).
  explicit Sshd(std::filesystem::path dir, std::vector<std::string> extra_config = {});

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }  // the listener's
  const std::filesystem::path& root() const { return root_; }
  // The user the server lets in (the one running the tests).
  std::string user() const;
  // A known_hosts line for this server: "[127.0.0.1]:port" and the host key.
  std::string known_hosts_line() const;
  // Lets the public key of `key` (its .pub beside it) sign in.
  void authorize(const std::filesystem::path& key) const;
  std::string log() const;
  // Sends `signal` to every session process of this server (the listener's children and theirs); how many
  // it reached. A process that ended meanwhile is passed over, and so is its id if another process has it now.
  std::size_t signal_sessions(int signal) const;
  // Ends every session process of this server (the connections drop) but keeps listening.
  void drop_connections() const;

 private:
  std::filesystem::path dir_, root_;
  std::uint16_t port_ = 0;
  Process process_;
};

}  // namespace ombrix_testing
