/*
 * Tracks which byte ranges of a file are present locally and encodes a placeholder's stored state
 * as compact bytes, with readers for an older text form and names for display. RangeSet keeps
 * sorted ranges that neither overlap nor touch: add merges, keep_at_most trims, and first_gap and
 * missing_span find what is absent. encode writes a version byte, a flags byte and the pin, then
 * LEB128 attributes and ranges as begin/length pairs. decode checks every byte of that layout and
 * hands values starting with 'v' to decode_text. state_text, pin_name and pin_of turn states and
 * pins into words and back.
 */
#include "platform/filter/state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::filter {

// Rebuilds the list in one pass. Ranges wholly before the new one are copied, and any that overlap
// or touch it (an end equal to a begin counts) are absorbed into merged. merged is inserted before
// the first range wholly after it. E.g. {[0,5),[10,15)} plus [5,10) gives {[0,15)}. Empty or
// reversed input is ignored.
void RangeSet::add(std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return;
  std::vector<Range> out;
  out.reserve(ranges_.size() + 1);
  Range merged{begin, end};
  bool placed = false;
  for (const auto& r : ranges_) {
    if (r.end < merged.begin) {
      out.push_back(r);
    } else if (merged.end < r.begin) {
      if (!placed) out.push_back(merged), placed = true;
      out.push_back(r);
    } else {
      merged.begin = std::min(merged.begin, r.begin);
      merged.end = std::max(merged.end, r.end);
    }
  }
  if (!placed) out.push_back(merged);
  ranges_ = std::move(out);
}

// Sorts a copy so that ranges containing an offset from keep come first and larger ranges follow,
// then keeps the first max(n, count of kept) of them. A range holding a keep offset therefore
// survives even past n. The survivors go back into begin order, so the set stays sorted.
void RangeSet::keep_at_most(std::size_t n, std::span<const std::uint64_t> keep) {
  if (ranges_.size() <= n) return;
  auto kept = [&](const Range& r) {
    return std::any_of(keep.begin(), keep.end(), [&](std::uint64_t at) { return r.begin <= at && at < r.end; });
  };
  std::vector<Range> order = ranges_;
  std::stable_sort(order.begin(), order.end(), [&](const Range& a, const Range& b) {
    if (kept(a) != kept(b)) return kept(a);
    return a.end - a.begin > b.end - b.begin;
  });
  std::size_t must = static_cast<std::size_t>(std::count_if(order.begin(), order.end(), kept));
  order.resize(std::max(n, must));
  std::sort(order.begin(), order.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  ranges_ = std::move(order);
}

bool RangeSet::covers(std::uint64_t begin, std::uint64_t end) const { return !first_gap(begin, end); }

// Walks the sorted ranges with a cursor at the first uncovered offset. Ranges ending at or before
// the cursor are skipped, and one starting after it exposes a gap clipped to end. E.g. with ranges
// [0,4) and [8,12), the query [2,10) returns [4,8). A query with begin >= end has no gap.
std::optional<RangeSet::Range> RangeSet::first_gap(std::uint64_t begin, std::uint64_t end) const {
  std::uint64_t at = begin;
  for (const auto& r : ranges_) {
    if (at >= end) break;
    if (r.end <= at) continue;
    if (r.begin > at) return Range{at, std::min(r.begin, end)};
    at = r.end;
  }
  if (at < end) return Range{at, end};
  return std::nullopt;
}

// Runs from the start of the first gap to the end of the last one, spanning any present ranges
// between them; with the ranges above, the query [2,20) returns [4,20).
std::optional<RangeSet::Range> RangeSet::missing_span(std::uint64_t begin, std::uint64_t end) const {
  auto first = first_gap(begin, end);
  if (!first) return std::nullopt;
  std::uint64_t last_end = first->end;
  for (auto gap = first_gap(first->end, end); gap; gap = first_gap(gap->end, end)) last_end = gap->end;
  return Range{first->begin, last_end};
}

namespace {

// The first byte of a state as this version writes it; earlier versions wrote text starting with 'v'.
constexpr char kVersion = 0x02;
namespace flag {
constexpr std::uint8_t kPlaceholder = 0x01;
constexpr std::uint8_t kInSync = 0x02;
constexpr std::uint8_t kOnDemandPopulation = 0x04;
constexpr std::uint8_t kFull = 0x08;
constexpr std::uint8_t kAll = 0x0F;
}  // namespace flag

// Unsigned LEB128: seven bits a byte, the lowest first, the high bit set on every byte but the last.
void put_number(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  // E.g. 300 becomes the bytes 0xAC 0x02.
  out += static_cast<char>(n);
}

// Takes a number off the front of `in`; false when it is cut short or longer than 64 bits.
bool take_number(std::string_view& in, std::uint64_t& n) {
  n = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    // At shift 63 only one bit of a 64-bit value remains, so any larger byte, or a continuation
    // bit, would overflow.
    if (shift == 63 && byte > 1) return false;
    n |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::optional<StoredState> decode_text(std::string_view text);

}  // namespace

// Ranges are stored as begin and length rather than begin and end, which keeps the numbers small
// for LEB128; a full file writes a zero count whatever on_disk holds. E.g. a placeholder with
// attributes 0 and the single range [0,4096) ends in 00 01 00 80 20.
std::string encode(const StoredState& s) {
  std::string out;
  out += kVersion;
  out += static_cast<char>((s.placeholder ? flag::kPlaceholder : 0) | (s.in_sync ? flag::kInSync : 0) |
                           (s.on_demand_population ? flag::kOnDemandPopulation : 0) | (s.full ? flag::kFull : 0));
  out += static_cast<char>(s.pin);
  put_number(out, s.attributes);
  const auto& ranges = s.full ? std::vector<RangeSet::Range>{} : s.on_disk.ranges();
  put_number(out, ranges.size());
  for (const auto& r : ranges) {
    put_number(out, r.begin);
    put_number(out, r.end - r.begin);
  }
  return out;
}

// Rejects rather than repairs: unknown flag bits, a pin past Inherit, attributes over 32 bits,
// ranges on a full file, misordered or zero-length ranges, an end that would wrap past 2^64, and
// trailing bytes all give nullopt.
std::optional<StoredState> decode(std::string_view value) {
  // Text states begin with 'v', which never equals kVersion, so the first byte tells the two forms
  // apart.
  if (value.starts_with('v')) return decode_text(value);
  if (value.size() < 3 || value[0] != kVersion) return std::nullopt;
  auto flags = static_cast<std::uint8_t>(value[1]);
  auto pin = static_cast<std::uint8_t>(value[2]);
  if ((flags & ~flag::kAll) || pin > static_cast<std::uint8_t>(cloud_files::PinState::Inherit)) return std::nullopt;
  value.remove_prefix(3);
  StoredState s{.placeholder = (flags & flag::kPlaceholder) != 0,
                .in_sync = (flags & flag::kInSync) != 0,
                .pin = static_cast<cloud_files::PinState>(pin),
                .on_demand_population = (flags & flag::kOnDemandPopulation) != 0,
                .full = (flags & flag::kFull) != 0};
  std::uint64_t attributes = 0, count = 0;
  if (!take_number(value, attributes) || attributes > 0xFFFFFFFFu || !take_number(value, count)) return std::nullopt;
  s.attributes = static_cast<std::uint32_t>(attributes);
  if (s.full && count != 0) return std::nullopt;
  // Written in order, apart and not touching: anything else is no state of ours.
  std::uint64_t last_end = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t begin = 0, length = 0;
    if (!take_number(value, begin) || !take_number(value, length) || length == 0 ||
        begin > UINT64_MAX - length || (i > 0 && begin <= last_end))
      return std::nullopt;
    s.on_disk.add(begin, begin + length);
    last_end = begin + length;
  }
  if (!value.empty()) return std::nullopt;
  return s;
}

namespace {

// Succeeds only when the whole non-empty text is a single number that fits in 64 bits.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

bool parse_flag(std::string_view text, bool& out) {
  if (text != "0" && text != "1") return false;
  out = text == "1";
  return true;
}

// Written in lower case only: anything else is no state of ours.
int hex_value(char c) { return c >= 'A' && c <= 'F' ? -1 : ombrix_core::text::hex_value(c); }

// The text form of earlier versions, identity included.
std::optional<StoredState> decode_text(std::string_view text) {
  if (!text.starts_with("v1 ")) return std::nullopt;
  text.remove_prefix(3);
  StoredState s;
  int seen = 0;
  while (!text.empty()) {
    auto space = text.find(' ');
    std::string_view field = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    auto eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "ph") {
      if (!parse_flag(value, s.placeholder)) return std::nullopt;
    } else if (key == "sync") {
      if (!parse_flag(value, s.in_sync)) return std::nullopt;
    } else if (key == "pop") {
      if (!parse_flag(value, s.on_demand_population)) return std::nullopt;
    } else if (key == "pin") {
      std::uint64_t pin = 0;
      if (!parse_u64(value, pin) || pin > 4) return std::nullopt;
      s.pin = static_cast<cloud_files::PinState>(pin);
    } else if (key == "disk") {
      // disk=all sets full and reads no ranges; otherwise it is a comma-separated list of
      // begin-end pairs, e.g. disk=0-4096,8192-9000, and an empty value leaves the set empty.
      s.full = value == "all";
      while (!s.full && !value.empty()) {
        auto comma = value.find(',');
        std::string_view range = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        auto dash = range.find('-');
        std::uint64_t b = 0, e = 0;
        if (dash == std::string_view::npos || !parse_u64(range.substr(0, dash), b) ||
            !parse_u64(range.substr(dash + 1), e) || b >= e)
          return std::nullopt;
        s.on_disk.add(b, e);
      }
    } else if (key == "attr") {
      // Hexadecimal, e.g. attr=20 gives 32.
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), s.attributes, 16);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty()) return std::nullopt;
      --seen;  // optional
    } else if (key == "mix") {
      // Only there to spread the text's hash (see state.hpp); states written before it have none.
      std::uint32_t ignored = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ignored, 16);
      if (ec != std::errc() || p != value.data() + value.size() || value.size() != 8) return std::nullopt;
      --seen;
    } else if (key == "id") {
      // Pairs of lower-case hex digits, e.g. id=0aff gives the bytes 0x0a and 0xff.
      if (value.size() % 2) return std::nullopt;
      for (std::size_t i = 0; i < value.size(); i += 2) {
        int hi = hex_value(value[i]), lo = hex_value(value[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        s.identity.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
    } else {
      return std::nullopt;
    }
    ++seen;
  }
  if (seen != 6) return std::nullopt;
  return s;
}

}  // namespace

// Joins words with commas; e.g. an in-sync file that is only partly on disk gives
// placeholder,in-sync,partial. A missing or non-placeholder state is plain. Population is reported
// only for directories, and partial only for files.
std::string state_text(const std::optional<StoredState>& state, bool directory, std::uint64_t size) {
  if (!state || !state->placeholder) return "plain";
  std::string text = "placeholder";
  if (state->in_sync) text += ",in-sync";
  if (directory && state->on_demand_population) text += ",populates-on-demand";
  if (!directory && !state->fully_on_disk(size)) text += ",partial";
  return text;
}

std::string_view pin_name(cloud_files::PinState pin) {
  switch (pin) {
    case cloud_files::PinState::Unspecified: return "unspecified";
    case cloud_files::PinState::Pinned: return "pinned";
    case cloud_files::PinState::Unpinned: return "unpinned";
    case cloud_files::PinState::Excluded: return "excluded";
    case cloud_files::PinState::Inherit: return "inherit";
  }
  // Reached only for a value outside the five enumerators, such as one cast from a number.
  return "unspecified";
}

// The inverse of pin_name, tolerating trailing newlines and NUL bytes; e.g. "pinned\n" gives
// Pinned, while upper case or an unknown word gives nullopt.
std::optional<cloud_files::PinState> pin_of(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  for (auto pin : {cloud_files::PinState::Unspecified, cloud_files::PinState::Pinned, cloud_files::PinState::Unpinned,
                   cloud_files::PinState::Excluded, cloud_files::PinState::Inherit})
    if (text == pin_name(pin)) return pin;
  return std::nullopt;
}

}  // namespace ombrix_platform::filter
