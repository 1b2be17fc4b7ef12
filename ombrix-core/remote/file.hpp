#pragma once
// `FileInfo`: one remote file or directory as a listing or a stat reports it. Plain value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // The record that an HTTP answer's headers describe for the requested `path` (remote form or any
  // '/'-separated text): `name` its last component (trailing '/' removed), `is_dir` when "content-type" is
  // exactly "inode/directory", `size` from "content-length", `mtime` from "last-modified" (an HTTP date), all
  // flags true. A header counts only through its first value and only when that is printable ASCII or TAB;
  // anything unreadable leaves its field absent. Never fails. Defined with the HTTP client.
  static FileInfo of(std::string_view path, const std::vector<std::pair<std::string, std::string>>& headers);
};

}  // namespace ombrix_core::remote::file

namespace ombrix_core::remote {
using file::FileInfo;
using file::SystemTime;
}
