/*
 * Keeps a map from inode number to identity bytes in memory and mirrors each change as a record
 * appended to a file. set updates the map and queues a record in unwritten_, and flush appends
 * that queue through a descriptor kept open in fd_. load replays the records at construction: a
 * later record overrides an earlier one, and an empty one erases. When records_ passes twice the
 * map size plus kSlack, flush or load calls rewrite, which replaces the file with one record per
 * current identity. With an empty path nothing touches the disk.
 */
#include "platform/filter/identities.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ombrix-core/log/log.hpp"

namespace ombrix_platform::filter {

namespace log = ombrix_core::log;

namespace {

constexpr const char* kIdentitiesTarget = "ombrix_platform::filter";
// A record: the inode number (8 bytes), the identity's length (4 bytes), both little-endian, then the identity.
constexpr std::size_t kHeader = 12;
// Written once this much has gathered, and anyway at the end of each of the filter's operations.
constexpr std::size_t kFlushAt = 1 << 20;
// The file is written anew when it holds more than twice as many records as identities, and this many more.
constexpr std::uint64_t kSlack = 65536;

// Appends the lowest `bytes` bytes of value, least significant first; e.g. 0x0102 with 4 bytes
// gives 02 01 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Each char is cast to uint8_t first so that a byte at or above 0x80 is not sign-extended into the
// higher bits.
std::uint64_t get_le(const char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[i])) << (8 * i);
  return value;
}

// An empty identity yields a 12-byte record with length zero, which load reads as erasing the
// inode.
void put_record(std::string& out, ino_t ino, std::span<const std::uint8_t> identity) {
  put_le(out, static_cast<std::uint64_t>(ino), 8);
  put_le(out, identity.size(), 4);
  out.append(reinterpret_cast<const char*>(identity.data()), identity.size());
}

// Loops because write may store fewer bytes than asked; EINTR retries, and an error or a zero-byte
// write gives false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Identities::Identities(std::filesystem::path file) : file_(std::move(file)) {
  if (!file_.empty()) load();
}

// Flushes first so that records still queued in unwritten_ reach the file before the descriptor
// closes.
Identities::~Identities() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::uint8_t> Identities::get(ino_t ino) const {
  auto it = by_inode_.find(ino);
  return it == by_inode_.end() ? std::vector<std::uint8_t>{} : it->second;
}

// An empty identity erases, and does nothing if none was kept; one equal to the kept bytes is
// ignored; anything else replaces. Only a real change queues a record, so repeating the same set
// does not grow the file.
void Identities::set(ino_t ino, std::span<const std::uint8_t> identity) {
  auto it = by_inode_.find(ino);
  if (identity.empty()) {
    if (it == by_inode_.end()) return;
    by_inode_.erase(it);
  } else if (it != by_inode_.end() && std::equal(identity.begin(), identity.end(), it->second.begin(), it->second.end())) {
    return;
  } else {
    by_inode_[ino].assign(identity.begin(), identity.end());
  }
  if (file_.empty()) return;
  put_record(unwritten_, ino, identity);
  ++records_;
  if (unwritten_.size() >= kFlushAt) flush();
}

void Identities::flush() {
  if (file_.empty()) return;
  // Compaction comes first because a successful rewrite writes the whole map, which already holds
  // the queued changes. E.g. with 10 identities it starts past 2*10+65536 = 65556 records. If the
  // rewrite fails, the queue is appended as usual.
  if (records_ > 2 * by_inode_.size() + kSlack && rewrite()) return;
  if (unwritten_.empty()) return;
  // Opened on the first flush that needs it and reused afterwards; O_APPEND puts each write at the
  // current end.
  if (fd_ < 0) fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // On failure the queue is kept for the next flush to try again.
  if (fd_ < 0 || !write_all(fd_, unwritten_)) {
    log::warn(kIdentitiesTarget, "cannot write {}: {}", file_.string(), std::strerror(errno));
    return;
  }
  unwritten_.clear();
}

void Identities::load() {
  std::string data;
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log::warn(kIdentitiesTarget, "cannot read {}: {}", file_.string(), std::strerror(errno));
    return;
  }
  char buffer[1 << 16];
  ssize_t n;
  // Retries on EINTR and stops at end of file or on any other error.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t at = 0;
  // A header must fit, then its length's worth of bytes; otherwise the replay stops at `at`.
  while (data.size() - at >= kHeader) {
    auto ino = static_cast<ino_t>(get_le(data.data() + at, 8));
    std::size_t length = get_le(data.data() + at + 8, 4);
    if (data.size() - at - kHeader < length) break;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data() + at + kHeader);
    if (length == 0) by_inode_.erase(ino);
    else by_inode_[ino].assign(bytes, bytes + length);
    at += kHeader + length;
    // Counts every replayed record, overridden ones included, so the compaction check sees how
    // many records the file really holds.
    ++records_;
  }
  if (at != data.size()) {
    // Appending after a record cut short would make the ones that follow unreadable.
    log::warn(kIdentitiesTarget, "{} ends in an incomplete record; the identity it held is lost", file_.string());
    // The rewrite writes only the map, which leaves out the partial tail.
    rewrite();
  } else if (records_ > 2 * by_inode_.size() + kSlack) {
    rewrite();
  }
}

// Writes the new content to a .new sibling and fsyncs it, then renames it over file_, so the path
// names either the old file or the complete new one.
bool Identities::rewrite() {
  std::string data;
  for (const auto& [ino, identity] : by_inode_) put_record(data, ino, identity);
  std::filesystem::path fresh = file_.string() + ".new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write_all(fd, data) && ::fsync(fd) == 0;
  // Saved before close can change errno, so the log reports the open, write or fsync failure; a
  // rename failure replaces it below.
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(fresh.c_str(), file_.c_str()) != 0) {
    if (written) err = errno;
    log::warn(kIdentitiesTarget, "cannot write {}: {}", file_.string(), std::strerror(err));
    ::unlink(fresh.c_str());
    return false;
  }
  // The old descriptor still refers to the replaced file, so it is reopened on the new one; if
  // that open fails, fd_ is -1 and the next flush opens the file again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  records_ = by_inode_.size();
  unwritten_.clear();
  return true;
}

}  // namespace ombrix_platform::filter
