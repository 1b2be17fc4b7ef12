#pragma once
// The JSON listing of the Quillmere API (`ls` and `search` answer the same body):
//   {"status": "ok", "results": [ {"name", "path"?, "size"?, "time"?, "type", "metadata"?}, ... ]}
//
// The reader is strict where it matters: members are matched by exact name, unknown members are skipped, a
// member of a record repeated in one object, a missing required member or a value of the wrong JSON type fails
// the read; "size" and "time" must be JSON integers in the signed 64-bit range (12.0 or 1e3 fail). It reads with
// nlohmann-json's SAX interface so that duplicate members and number kinds are seen, not folded away.
// Pure functions over plain values; safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/file.hpp"

namespace ombrix_core::remote::quillmere {

// The permissions of one entry: each true, false or absent (JSON null counts as absent).
struct Meta {
  std::optional<bool> can_read;
  std::optional<bool> can_upload;
  std::optional<bool> can_create_file;
  std::optional<bool> can_create_directory;
  std::optional<bool> can_rename;
  std::optional<bool> can_move;
  std::optional<bool> can_delete;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// One listed file or directory.
struct Entry {
  std::string name;
  std::string path;       // "" when absent; the full server path (search)
  std::int64_t size = 0;  // negative: unknown
  std::int64_t time = 0;  // milliseconds since 1970; 0 or less: unknown
  std::string type;       // "directory" exactly for a directory
  Meta metadata;

  // The caller's view of the entry; never fails.
  FileInfo info() &&;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Largest listing body read into memory; a longer one is refused as undecodable.
inline constexpr std::size_t kMaxListingBody = 256u << 20;

// Reads a listing body (already received whole):
//   not JSON, trailing data, or not an object with "status" and "results" -> Api "invalid json response:
//     error decoding response body"
//   "status" other than "ok"                                         -> Api "status: {status}"
//   "results" not an array of valid entries                          -> Api "invalid results: {first failure}"
std::expected<std::vector<Entry>, Error> parse_listing(std::string_view body);

}  // namespace ombrix_core::remote::quillmere
