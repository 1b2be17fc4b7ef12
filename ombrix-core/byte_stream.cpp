/*
 * Pulls chunks from a `Source` and ends the stream for good at its first end or error item,
 * dropping the source then. It provides a chunked in-memory source, a source that yields only an
 * error, and `collect`, which concatenates every chunk.
 */
#include "ombrix-core/byte_stream.hpp"

#include <algorithm>

namespace ombrix_core {

boost::asio::awaitable<std::optional<ByteStream::Item>> ByteStream::next() {
  // A default-constructed stream has no source and is empty from the start.
  if (ended_ || !source_) co_return std::nullopt;
  auto item = co_await source_->next();
  // An error item is still returned once; only later calls see the end.
  if (!item || !item->has_value()) {
    ended_ = true;
    source_.reset();  // release the file or connection at once
  }
  co_return item;
}

namespace {

class MemorySource final : public ByteStream::Source {
 public:
  // A chunk of 0 is raised to 1, so each item holds at least one byte and pos_ always advances.
  MemorySource(Bytes bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(std::max<std::size_t>(1, chunk)) {}
  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    if (pos_ >= bytes_.size()) co_return std::nullopt;
    // Example: 10 bytes in chunks of 4 give items of 4, 4 and 2 bytes.
    std::size_t n = std::min(chunk_, bytes_.size() - pos_);
    Bytes out(bytes_.begin() + pos_, bytes_.begin() + pos_ + n);
    pos_ += n;
    co_return ByteStream::Item(std::move(out));
  }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class FailingSource final : public ByteStream::Source {
 public:
  explicit FailingSource(IoError e) : error_(std::move(e)) {}
  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    // Yields the error on every call; the ByteStream wrapper stops after the first.
    co_return ByteStream::Item(std::unexpected(error_));
  }

 private:
  IoError error_;
};

}  // namespace

ByteStream ByteStream::from_bytes(Bytes bytes, std::size_t chunk) {
  return ByteStream(std::make_unique<MemorySource>(std::move(bytes), chunk));
}

ByteStream ByteStream::failing(IoError error) { return ByteStream(std::make_unique<FailingSource>(std::move(error))); }

boost::asio::awaitable<IoResult<Bytes>> ByteStream::collect() {
  Bytes all;
  while (auto item = co_await next()) {
    // Returns the error and discards the bytes gathered so far.
    if (!*item) co_return std::unexpected(item->error());
    all.insert(all.end(), (*item)->begin(), (*item)->end());
  }
  co_return all;
}

}  // namespace ombrix_core
