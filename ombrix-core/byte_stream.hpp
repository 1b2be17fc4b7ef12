#pragma once
// `ByteStream`: file content as a stream of chunks, pulled by one task at a time and movable between
// tasks and threads. Each item is a chunk of bytes or an I/O error; after an error item the stream ends.
// It is the body of an upload, the content of a download, and what `file_stream` makes of a local file.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/io_error.hpp"

namespace ombrix_core {

using Bytes = std::vector<std::uint8_t>;

class ByteStream {
 public:
  using Item = IoResult<Bytes>;

  // What a stream pulls from. `next` returns none at the end.
  class Source {
   public:
    virtual ~Source() = default;
    virtual boost::asio::awaitable<std::optional<Item>> next() = 0;
    // Whether `next` would answer now, without waiting for the disk, the network or another task. A source
    // that cannot tell answers true, so that a consumer that acts on a wait (an upload flushes what it has
    // written) never does so on a guess. May do the work of the next `next` ahead (a read that is ready).
    virtual bool ready() { return true; }
  };

  ByteStream() = default;  // an empty stream
  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // The next item, or none at the end (and forever after an error item).
  boost::asio::awaitable<std::optional<Item>> next();
  // Whether `next` would answer at once (see `Source::ready`); true at the end.
  bool ready() { return ended_ || !source_ || source_->ready(); }

  // A stream over bytes held in memory, in chunks of at most `chunk` bytes.
  static ByteStream from_bytes(Bytes bytes, std::size_t chunk = 64 * 1024);
  // A stream that yields `error` as its only item.
  static ByteStream failing(IoError error);

  // Reads the whole stream into memory (tests and small bodies only).
  boost::asio::awaitable<IoResult<Bytes>> collect();

 private:
  std::unique_ptr<Source> source_;
  bool ended_ = false;
};

}  // namespace ombrix_core
