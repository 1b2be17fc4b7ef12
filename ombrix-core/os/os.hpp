#pragma once
// The core's one seam to the operating system: descriptors, whole-file reads, file metadata, removals,
// folders, folder syncs, the host name and random bytes. Every POSIX and file-system call of ombrix-core
// lives here, so that a port to another system changes this module and nothing else. Blocking calls: run
// them on the blocking pool, never on a runtime thread. Safe from any thread.
//
// Calls that may meet a sync root's filter. Under a sync root the platform serves the local files, and two
// kinds of call wait for it: looking a name up in a folder that was never populated (every call below that
// takes a path: a stat, an open, a removal, a rename, a listing) makes the platform populate that folder
// first, and reading the content of a file that is not yet local (`open_read` then a read, `read_file`)
// hydrates it. Both are served by callbacks whose handlers take the engine's state lock and run on the
// runtime, so the engine calls these only without its state lock and on the blocking pool or a plain thread,
// never on a runtime thread, for files under the sync root. Calls on a descriptor already open never meet
// the filter for a name; the ledger's own folder lies outside every sync root.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/os/file_time.hpp"

namespace ombrix_core::os {

// A local path. A file's last-write time is a `FileTime` (file_time.hpp).
using Path = std::filesystem::path;

// Owns one open descriptor and closes it when dropped (a failed close is not reported). Move-only.
//
// A close that finds the descriptor already closed (EBADF) ends the process: something else closed a number
// this owner held, and between that close and this one the number may have been handed to another file (the
// ledger, another transfer's part file), which this close would then have shut in its owner's hands. Going on
// would risk that owner's data.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file for reading. NotFound, PermissionDenied, ... as the system says.
IoResult<Fd> open_read(const std::filesystem::path& path);
// Reads up to `out.size()` bytes (retrying on EINTR); 0 at the end of the file.
IoResult<std::size_t> read_some(int fd, std::span<unsigned char> out);
// Reads up to `out.size()` bytes at the file position only when that cannot wait for the disk: the bytes (or
// some of them) are in the page cache. None when the read would wait, or when the file system cannot tell
// (then use `read_some` on the blocking pool). Safe to call on a runtime thread.
IoResult<std::optional<std::size_t>> read_cached(int fd, std::span<unsigned char> out);
// Reads at `offset` (the file position is left alone) until `out` is full or the file ends; the number of
// bytes read.
IoResult<std::size_t> pread_full(int fd, std::span<unsigned char> out, std::uint64_t offset);
// Writes all of `bytes`, looping over short writes and EINTR.
IoResult<void> write_all(int fd, std::string_view bytes);
// Writes all of `bytes` at `offset` with positioned writes (the file position is left alone): after a short
// write it goes on with the rest at the advanced offset; the first error is returned. A write that takes no
// byte is the error "failed to write whole buffer" (Other).
IoResult<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);
// Opens an existing file for writing, never creating it; with `truncate` it is emptied first.
IoResult<Fd> open_write_existing(const std::filesystem::path& path, bool truncate);
// Sets the length of an open file: cuts it, or extends it with zero bytes.
IoResult<void> set_length(int fd, std::uint64_t length);

// Creates `path` afresh for writing, readable and writable by its owner only (0600, whatever the umask).
// Whatever held the name before is removed first, and a link planted there is never followed: no stale
// file's mode and no link's target can receive the bytes written through the descriptor.
IoResult<Fd> create_private_file(const std::filesystem::path& path);
// Opens `path` for appending (every write lands at the end of the file), creating it when missing. The file
// is made readable and writable by its owner only (0600), also when it existed with other bits. The
// descriptor is close-on-exec: programs this process starts never inherit it.
IoResult<Fd> open_append_private(const std::filesystem::path& path);
// Opens `path` for writing (created 0600 when missing, never truncated) and takes an exclusive lock on it,
// held until the descriptor is closed; the lock excludes every other opener that asks for it, in this
// process or another. A lock held elsewhere fails at once (EWOULDBLOCK, kind Other) instead of waiting.
// The descriptor is close-on-exec, so no started program inherits the lock.
IoResult<Fd> lock_file(const std::filesystem::path& path);
// Creates `path` for reading and writing, only when nothing is there (a dangling link counts as something):
// AlreadyExists otherwise, and what is there is never opened. Mode 0666 less the umask, as any file of the
// user's.
IoResult<Fd> create_new(const std::filesystem::path& path);
// True when `path` itself (a link is not followed) names the file open as `fd`.
bool names_file(const std::filesystem::path& path, int fd);

// Flushes a file's data and size to stable storage.
IoResult<void> sync_file(int fd);
// Renames `from` over `to` (replacing it) in one step.
IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole regular file. A path that is not a regular file (a FIFO, a device, a folder) is InvalidInput,
// found out without blocking: the file is opened non-blocking and checked before any read. A file longer than
// `limit` bytes is InvalidData.
IoResult<std::string> read_file(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

// The size of a regular file (links followed); none when it is missing or not a regular file.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);

// What is at a path.
enum class Kind : std::uint8_t { Missing, Regular, Folder, Other };

// An entry's kind and, for a regular file, its length; its last-write time at full precision.
struct Meta {
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;  // a regular file's length; 0 for any other kind
  FileTime last_write{};
};
// The metadata of `path` with links followed, from one stat of the file. Nothing there (or a dangling link)
// is kind Missing, not an error; a permission or another failure is the system's error.
IoResult<Meta> metadata(const Path& path);
// Like `metadata`, but a link is described itself instead of its target.
IoResult<Meta> link_metadata(const Path& path);
// The last-write time of `path` (links followed); none when it cannot be read.
std::optional<FileTime> last_write(const Path& path);
// Sets the last-write time of `path`, leaving its access time as it is.
IoResult<void> set_last_write(const Path& path, FileTime when);

// Removes the file (or empty folder) at `path`; true when it was removed, false when nothing was there or it
// could not be removed (the failure is not reported: for leftovers whose removal is only a tidying).
bool remove_quietly(const Path& path);
// The names of the entries of folder `dir` ("." and ".." left out), in the system's order.
IoResult<std::vector<std::string>> list_names(const Path& dir);
// Creates `dir` and its missing parents with the system's default mode (less the umask); folders that
// already exist are left as they are.
IoResult<void> make_dirs(const Path& dir);

// Creates `dir` and its missing parents. Every folder this call creates gets mode 0700; folders that
// already exist are left as they are.
IoResult<void> make_private_dir(const std::filesystem::path& dir);

// Flushes a folder's entries to stable storage, so that a rename or creation in it survives a system crash.
IoResult<void> sync_dir(const std::filesystem::path& dir);

// This machine's host name; empty when the system cannot tell.
std::string host_name();

// Fills `out` from the system's random source; its error when the source fails (then `out` holds nothing
// to use).
IoResult<void> random_bytes(std::span<unsigned char> out);

// The user's profile folder: USERPROFILE when it is set and not empty, else HOME, else the home folder the
// user database gives the account running the process; none when none of them names one.
std::optional<std::filesystem::path> home_folder();

// The text of a connect to a name that resolves to no address.
inline constexpr std::string_view kNoAddress = "could not resolve to any address";

// Opens a TCP connection (close-on-exec, no socket option changed) to `host`:`port`. An address literal is
// used as it is, without the resolver; a bracketed IPv6 literal loses its brackets. The addresses are tried
// in the resolver's order and the first that accepts is kept. Fails with the resolver's text, the last
// connect's error, or `kNoAddress` (NotFound). Blocks: for a thread of its own or the blocking pool.
IoResult<Fd> connect_tcp(std::string_view host, std::uint16_t port);

// Ends both directions of a connected socket, which wakes a thread blocked on it; the descriptor stays open.
void shutdown_socket(int fd);

// The local and the peer port of a connected IPv4 or IPv6 socket; none for anything else.
std::optional<std::pair<std::uint16_t, std::uint16_t>> socket_ports(int fd);

// A second descriptor (close-on-exec) for what `fd` refers to, for a library that closes the descriptor it is
// given: each side then closes only its own.
IoResult<Fd> duplicate(int fd);

// A pipe whose two ends (read, write) are close-on-exec and never block.
IoResult<std::pair<Fd, Fd>> make_pipe();

// One descriptor of `poll_fds`: what to wait for, and what was found.
struct PollFd {
  int fd = -1;
  bool want_read = false, want_write = false;
  bool readable = false, writable = false;
  bool failed = false;  // hung up or in error: a read or write tells which
};
// Waits until a descriptor of `fds` is ready or `timeout` has passed (0: only looks); an interrupted wait
// returns as a time-out does. The number of descriptors with something found.
IoResult<int> poll_fds(std::span<PollFd> fds, std::chrono::milliseconds timeout);

}  // namespace ombrix_core::os
