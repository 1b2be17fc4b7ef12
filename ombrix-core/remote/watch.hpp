#pragma once
// The server's event stream ("text/event-stream"): `WatchDecoder` cuts the body into `WatchFrame`s one byte at
// a time, `parse_watch_message` reads a frame's data as a `WatchMessage`.
//
// Lines end with LF, CR or CR LF, mixed freely; a blank line ends an event. Fields: "id" (ignored when it holds
// U+0000), "data" (joined by LF), "event"; everything else (comments, "retry") is ignored. U+FEFF at the start of
// the stream's first line is dropped. At most 65536 counted bytes per event: past that the decoder is spent and
// every further byte fails with "watch event exceeds 64 KiB". A line that is not UTF-8 fails with
// "invalid UTF-8 in watch event" and is dropped. Memory is bounded by one line and one event.
// A decoder is used by one task at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::remote {

struct WatchFrame {
  std::string event;              // empty when the event had no "event" field
  std::string data;               // the "data" values joined by LF
  std::optional<std::string> id;  // this event's own id
  friend bool operator==(const WatchFrame&, const WatchFrame&) = default;
};

// One change reported by the server: {"kind", "op", "path", "target"?}.
struct WatchMessage {
  std::string kind;
  std::string op;
  std::string path;
  std::optional<std::string> target;  // null and absent both mean none
  friend bool operator==(const WatchMessage&, const WatchMessage&) = default;
};

inline constexpr std::uint64_t kMaxWatchEvent = 65536;

class WatchDecoder {
 public:
  // Feeds one byte: nothing yet, a complete frame, or an error (Api, see above).
  std::expected<std::optional<WatchFrame>, Error> push(std::uint8_t byte);

 private:
  std::vector<std::uint8_t> line_;
  std::string event_;
  std::string data_;
  std::optional<std::string> id_;
  std::uint64_t count_ = 0;
  bool after_cr_ = false;
  bool bom_done_ = false;
};

// One decoded event of the stream: its own id (when it had one) and its data read as a WatchMessage (when it
// holds one).
struct WatchEvent {
  std::optional<std::string> id;
  std::optional<WatchMessage> message;
  WatchFrame frame;
};

// The open event stream of `watch`: the decoder over the body of the answer. Owns the body: dropping the
// stream closes the connection. One task at a time.
class WatchStream {
 public:
  WatchStream() = default;  // an ended stream
  // A body whose failures carry the remote `Error` inside the I/O error (as an HTTP response body's do).
  explicit WatchStream(ByteStream body) : body_(std::move(body)), ended_(false) {}
  // The next frame; none at the end of the body. An error (the decoder's Api texts, or Http when the body
  // cannot be read, the 30 s idle limit included) ends the stream: later calls give none.
  Task<std::optional<Result<WatchFrame>>> next();
  // `next`, with the frame's data read as a WatchMessage.
  Task<std::optional<Result<WatchEvent>>> next_event();

 private:
  ByteStream body_;
  WatchDecoder decoder_;
  Bytes pending_;
  std::size_t pos_ = 0;
  bool ended_ = true;
};

// Whether an event id can be handed back to `Backend::watch` to resume after it: it must go out as a header
// value.
bool resumable_id(std::string_view id);

// A frame's data as a WatchMessage; none when it does not hold one (not JSON, a missing or repeated member, a
// wrong type).
std::optional<WatchMessage> parse_watch_message(std::string_view data);

}  // namespace ombrix_core::remote
