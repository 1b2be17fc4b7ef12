#pragma once
// `file_stream`: a local file as a `ByteStream` of chunks of at most 4096 bytes.
//
// The file is read a block of up to `kFileStreamRead` bytes at a time, and the chunks are handed out from that
// block. The open runs on the runtime's blocking pool; a block is read on the calling worker thread only when
// the page cache holds its bytes (it cannot wait for the disk), otherwise on the pool, one read per trip, and
// then the next block is read on the pool while this one is handed out. So this must be awaited on a coroutine
// of a `runtime::Runtime`, and no worker thread ever waits for the disk. A file on a FUSE mount (the sync root
// is one) never answers a read that must not wait, so there every block is a trip to the pool: the block is
// large to make those trips few, and read ahead so that a consumer seldom waits for one. The open's error is
// returned before any stream exists; read errors arrive as an item of the stream, which then ends. The stream
// owns the open file until it is dropped or reaches its end (a read ahead under way keeps it until that read
// ends), and holds at most two blocks: the one handed out and the one read ahead.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/byte_stream.hpp"

namespace ombrix_core {

inline constexpr std::size_t kFileStreamChunk = 4096;
// One read of the file: the largest read the sync root's mount answers in one request.
inline constexpr std::size_t kFileStreamRead = 512 * 1024;

boost::asio::awaitable<IoResult<ByteStream>> file_stream(std::filesystem::path path);

}  // namespace ombrix_core
