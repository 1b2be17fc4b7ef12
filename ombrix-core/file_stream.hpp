#pragma once
// `file_stream`: a local file as a `ByteStream` of chunks of at most 4096 bytes.
//
// The open runs on the runtime's blocking pool; a read runs on the calling worker thread only when the page
// cache holds its bytes (it cannot wait for the disk), otherwise on the pool. So this must be awaited on a
// coroutine of a `runtime::Runtime`, and no worker thread ever waits for the disk. The open's error is returned before any stream exists;
// read errors arrive as an item of the stream, which then ends. The stream owns the open file until it is
// dropped or reaches its end, and holds one 4096-byte buffer at a time.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/byte_stream.hpp"

namespace ombrix_core {

inline constexpr std::size_t kFileStreamChunk = 4096;

boost::asio::awaitable<IoResult<ByteStream>> file_stream(std::filesystem::path path);

}  // namespace ombrix_core
