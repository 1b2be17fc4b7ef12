#pragma once
// The file identities of a root's placeholders, kept apart from their state so that the state stays small
// enough to live inside each file's inode (state.hpp).
//
// An identity belongs to a file, not to a name: it is kept by the backing file's inode number, so it follows
// the file through renames and is shared by a plain file's hard links, as the state on the file is. The
// filter sets it whenever a file becomes a placeholder (an empty identity forgets the number's old one: inode
// numbers come back for new files) and forgets it when the file's last name goes. Kept in memory and in an
// append-only file of records beside the backing folder, read back when the filter opens; a record cut short
// by a crash ends the reading there, and what it said is lost (the identity comes back empty). The file is
// written anew, without the records that no longer count, when it holds far more of them than identities.
//
// Not thread-safe: the filter calls it under its lock.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrix_platform::filter {

class Identities {
 public:
  // Reads `file` (a missing file holds nothing). Without a file (empty path), identities last as long as the
  // object.
  explicit Identities(std::filesystem::path file = {});
  ~Identities();
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  // The identity of the file with inode `ino`; empty when it has none.
  std::vector<std::uint8_t> get(ino_t ino) const;
  bool has(ino_t ino) const { return by_inode_.contains(ino); }
  // Sets the identity of `ino`; an empty one forgets it.
  void set(ino_t ino, std::span<const std::uint8_t> identity);
  void forget(ino_t ino) { set(ino, {}); }
  // Writes the records made since the last flush (also done when many have gathered, and at destruction). A
  // write that fails is logged and the records stay in memory.
  void flush();
  std::size_t size() const { return by_inode_.size(); }

 private:
  void load();
  bool rewrite();  // false when it failed (logged); the file is left as it was

  std::filesystem::path file_;
  int fd_ = -1;
  std::unordered_map<ino_t, std::vector<std::uint8_t>> by_inode_;
  std::string unwritten_;       // records not written yet
  std::uint64_t records_ = 0;   // in the file, written or not
};

}  // namespace ombrix_platform::filter
