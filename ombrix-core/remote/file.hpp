#pragma once
// `FileInfo`: one remote file or directory as a listing or a stat reports it. Plain value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix_core::remote::file {

using SystemTime = std::chrono::system_clock::time_point;

struct FileInfo {
  std::string name;                   // last path component, no '/'; empty for the root
  std::optional<std::uint64_t> size;  // absent when unknown (always for a directory over SFTP)
  std::optional<SystemTime> mtime;    // absent when unknown
  bool is_dir = false;
  // Permission flags: true unless the server explicitly denies.
  bool can_read = true;
  bool can_write = true;
  bool can_rename = true;
  bool can_move = true;
  bool can_delete = true;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

}  // namespace ombrix_core::remote::file

namespace ombrix_core::remote {
using file::FileInfo;
using file::SystemTime;
}
