#pragma once
// The sync engine's settings in the table `sync` of "ombrix.toml": `ledger_wal` and `ignore`.
//
// Each reader opens the file itself, looks only at its own key of `sync` and never writes; a missing,
// unreadable or invalid file, a `sync` that is not a table, or a value of the wrong type yields that
// setting's default, silently. One reader's bad value never disturbs the other. Safe from any thread.

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "ombrix-core/path.hpp"

namespace ombrix_core::config {

// The names never uploaded: each name is compared with whole path components, byte for byte. Immutable after
// construction; share it read-only between threads.
class Ignore {
 public:
  // The default set: "node_modules", ".DS_Store", "Thumbs.db", "desktop.ini".
  Ignore();
  static Ignore defaults() { return Ignore(); }
  explicit Ignore(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  Ignore(std::initializer_list<std::string_view> names);

  // True when some component of `path` equals one of the names: so a name matches the item itself and
  // everything below a folder of that name. Case-sensitive. No allocation. The root has no component and
  // matches nothing, so a name that is empty (or holds '/') matches no path.
  bool matches(const RelPath& path) const;

  // In byte order, without duplicates.
  const std::set<std::string, std::less<>>& names() const { return names_; }
  friend bool operator==(const Ignore&, const Ignore&) = default;

 private:
  std::set<std::string, std::less<>> names_;
};

// `sync.ledger_wal` of "ombrix.toml" in `dir`: true (write-ahead log) unless the file is readable, valid and
// sets it to the boolean false.
bool ledger_wal(const std::filesystem::path& dir);

// `sync.ignore` of "ombrix.toml" in `dir`: the array's strings (which replace the default set, an empty array
// ignoring nothing), or `Ignore::defaults()` when absent or unusable (not an array, an element not a string).
Ignore ignore(const std::filesystem::path& dir);

}  // namespace ombrix_core::config
