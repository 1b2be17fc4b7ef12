#pragma once
// The placeholder state the filter keeps on each backing file, in one extended attribute.
//
// Because the state lives on the file itself, it moves with renames and goes with deletions without any
// table to keep in step. A file without the attribute is a plain file (not a placeholder, no pin).
//
// The state is a few bytes (a version byte, flags, the pin, then the kept attributes and the ranges on disk
// as variable-length numbers), small enough for ext4 to keep inside the file's inode next to its other
// metadata. A value that does not fit there takes an attribute block of its own, which costs a block
// allocation at every creation and, on a disk mounted with `discard`, a synchronous discard at every deletion
// (about a millisecond each here): a tree of 100,000 placeholders took minutes to delete. So the file's
// identity, which the provider may make as long as a path, is not part of the encoded state: the filter keeps
// it apart (identities.hpp), and only a file fetched in many scattered pieces needs a block.
// States written by earlier versions as text ("v1 ...", with the identity) are still read.
// Plain values and pure functions: safe from any thread; the file access is the caller's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud_files/cloud_files.hpp"

namespace ombrix_platform::filter {

// The name of the extended attribute that holds the encoded state.
inline constexpr const char* kStateAttribute = "user.ombrix.placeholder";

// Sorted, disjoint, non-adjacent half-open byte ranges.
class RangeSet {
 public:
  struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  void add(std::uint64_t begin, std::uint64_t end);
  void clear() { ranges_.clear(); }
  // Forgets ranges until at most `n` are left: those holding a byte of `keep` stay (even beyond `n`), then
  // the longest. Forgetting data that is there loses nothing (it is asked for again); claiming data that is
  // not there would show zeros, so ranges are never merged across a gap.
  void keep_at_most(std::size_t n, std::span<const std::uint64_t> keep);
  bool covers(std::uint64_t begin, std::uint64_t end) const;
  // The first byte range inside [begin, end) that is not covered, or none.
  std::optional<Range> first_gap(std::uint64_t begin, std::uint64_t end) const;
  // The span from the first to the last uncovered byte inside [begin, end), or none.
  std::optional<Range> missing_span(std::uint64_t begin, std::uint64_t end) const;
  const std::vector<Range>& ranges() const { return ranges_; }
  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  std::vector<Range> ranges_;
};

struct StoredState {
  bool placeholder = false;
  bool in_sync = false;
  cloud_files::PinState pin = cloud_files::PinState::Unspecified;
  // Directories: the platform asks the provider for the contents when the directory is listed.
  bool on_demand_population = false;
  // Files: every byte is on disk (a plain file, a hydrated placeholder), else only `on_disk`.
  bool full = true;
  RangeSet on_disk;
  // Not part of `encode`: the filter keeps identities apart (see above), and fills this in where it is asked
  // for. `decode` gives it only for states written by earlier versions.
  std::vector<std::uint8_t> identity;
  // File attributes given at creation that the file itself cannot carry (hidden, system).
  std::uint32_t attributes = 0;

  bool fully_on_disk(std::uint64_t size) const { return full || on_disk.covers(0, size); }
  friend bool operator==(const StoredState&, const StoredState&) = default;
};

// The attribute's value, without the identity.
std::string encode(const StoredState& state);
// None when the value is not a state this version or an earlier one wrote.
std::optional<StoredState> decode(std::string_view value);

// The state as people read it: "plain", or "placeholder" followed by ",in-sync", ",populates-on-demand" (a
// folder) and ",partial" (a file without all its data) where they hold.
std::string state_text(const std::optional<StoredState>& state, bool directory, std::uint64_t size);
// "unspecified", "pinned", "unpinned", "excluded", "inherit"; and back (a trailing LF or NUL allowed).
std::string_view pin_name(cloud_files::PinState pin);
std::optional<cloud_files::PinState> pin_of(std::string_view text);

}  // namespace ombrix_platform::filter
