#pragma once
// `Channel`: the byte stream under an SFTP session (the "sftp" subsystem channel of an SSH connection, or a
// pipe to a local sftp-server in tests).

#include <functional>
#include <optional>
#include <string>

#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::remote::sftp {

// The byte stream under a session.
class Channel {
 public:
  virtual ~Channel() = default;
  // Queues `bytes` after everything queued before; never waits. False once the stream cannot send any more.
  virtual bool send(std::string bytes) = 0;
  // The next bytes received, or none once the stream has ended (end of file, closed, failed). Awaited by one
  // task at a time.
  virtual Task<std::optional<std::string>> recv() = 0;
  // Ends the stream from this side and makes a waiting or later `recv` return none. Idempotent; any thread.
  virtual void close() = 0;
  // Hands the bytes received from now on to `sink` on the thread that receives them, one call at a time, and
  // calls `end` once when the stream ends, instead of through `recv`: the receiving thread then never waits
  // for a task to take them. Called at most once, before anything is sent. False when the channel offers
  // `recv` only.
  virtual bool deliver_to(std::function<void(std::string)> sink, std::function<void()> end) {
    (void)sink;
    (void)end;
    return false;
  }
};

}  // namespace ombrix_core::remote::sftp
