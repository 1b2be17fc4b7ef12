#pragma once
// The file record of a Quillmere answer's headers (a stat's HEAD, a download's GET).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix-core/remote/file.hpp"

namespace ombrix_core::remote::quillmere {

// The record that an HTTP answer's headers describe for the requested `path` (remote form or any
// '/'-separated text): `name` its last component (trailing '/' removed), `is_dir` when "content-type" is
// exactly "inode/directory", `size` from "content-length", `mtime` from "last-modified" (an HTTP date), all
// flags true. A header counts only through its first value and only when that is printable ASCII or TAB;
// anything unreadable leaves its field absent. Never fails.
FileInfo file_info_of(std::string_view path, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace ombrix_core::remote::quillmere
