// The pure half of the delta module: reading a delta's COPY commands and the ranges they leave to fetch.
// It needs nothing of the engine (the fuzz build compiles it alone); the fetch is in delta_fetch.cpp.
#include "ombrix-core/engine/delta.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ombrix_core::engine::delta {
namespace {

constexpr std::array<unsigned char, 4> kMagic = {0x72, 0x73, 0x02, 0x36};
constexpr unsigned char kEnd = 0x00;
constexpr unsigned char kLiteralShortLast = 0x40;  // 0x01..0x40: a literal of that many bytes
constexpr unsigned char kLiteralFirst = 0x41;      // 0x41..0x44: a literal, its length in 1, 2, 4 or 8 bytes
constexpr unsigned char kCopyFirst = 0x45;         // 0x45..0x54: a copy, offset and length in 1..8 bytes
constexpr unsigned char kCopyLast = 0x54;

}  // namespace

// Refuses a length that would carry position_ past UINT64_MAX; comparing against UINT64_MAX -
// position_ avoids the wrap that adding first would cause.
bool CopyReader::advance(std::uint64_t length) {
  if (length > UINT64_MAX - position_) return false;
  position_ += length;
  return true;
}

// Handles one byte of the Magic, Command or Arguments stage; a false return makes feed mark the
// reader Broken for good.
bool CopyReader::step(unsigned char byte) {
  switch (stage_) {
    case Stage::Magic:
      // The delta must open with the four bytes of kMagic, matched one per call.
      if (byte != kMagic[magic_seen_]) return false;
      if (++magic_seen_ == kMagic.size()) stage_ = Stage::Command;
      return true;
    case Stage::Command:
      if (byte == kEnd) {
        stage_ = Stage::Ended;
        return true;
      }
      // The byte itself is the literal's length; position_ moves past the whole literal now, and
      // feed skips its data without calling step.
      if (byte <= kLiteralShortLast) {
        if (!advance(byte)) return false;
        literal_left_ = byte;
        stage_ = Stage::Literal;
        return true;
      }
      if (byte > kCopyLast) return false;
      copy_ = byte >= kCopyFirst;
      if (copy_) {
        // Example: 0x54 gives k = 15, an 8-byte offset and an 8-byte length, 16 argument bytes;
        // 0x45 gives one byte each.
        const unsigned k = byte - kCopyFirst;
        first_width_ = 1u << (k / 4);
        args_total_ = first_width_ + (1u << (k % 4));
      } else {
        // Example: 0x42 gives a 2-byte length.
        first_width_ = 1u << (byte - kLiteralFirst);
        args_total_ = first_width_;
      }
      args_read_ = 0;
      first_ = second_ = 0;
      stage_ = Stage::Arguments;
      return true;
    case Stage::Arguments:
      if (args_read_ < first_width_) {
        // Arguments are big-endian: bytes 0x01, 0x00 give 0x100.
        first_ = (first_ << 8) | byte;
      } else {
        second_ = (second_ << 8) | byte;
      }
      if (++args_read_ < args_total_) return true;
      if (copy_) {
        // Recorded before advance, so target is where the copied bytes start in the rebuilt
        // content.
        copies_.push_back({first_, position_, second_});
        if (!advance(second_)) return false;
        stage_ = Stage::Command;
      } else {
        if (!advance(first_)) return false;
        literal_left_ = first_;
        // A zero-length literal has no data, so the next byte is read as a command.
        stage_ = first_ == 0 ? Stage::Command : Stage::Literal;
      }
      return true;
    case Stage::Literal:
    case Stage::Ended:
    case Stage::Broken:
      break;
  }
  return false;  // not reached: feed handles these stages itself
}

bool CopyReader::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (stage_) {
      // Bytes after END are ignored and still count as readable.
      case Stage::Ended:
        return true;
      case Stage::Broken:
        return false;
      case Stage::Literal: {
        // Skips as much literal data as this input holds; the rest is skipped on later calls.
        const std::uint64_t skip = std::min<std::uint64_t>(literal_left_, bytes.size() - i);
        literal_left_ -= skip;
        i += static_cast<std::size_t>(skip);
        if (literal_left_ == 0) stage_ = Stage::Command;
        break;
      }
      default:
        if (!step(static_cast<unsigned char>(bytes[i]))) {
          stage_ = Stage::Broken;
          return false;
        }
        ++i;
    }
  }
  // Input that stops inside arguments or literal data still returns true; only finish tells
  // whether the delta was whole.
  return stage_ != Stage::Broken;
}

std::optional<std::vector<Copy>> CopyReader::finish() && {
  if (stage_ != Stage::Ended) return std::nullopt;
  return std::move(copies_);
}

std::optional<std::vector<Copy>> copy_map(std::string_view delta) {
  CopyReader reader;
  if (!reader.feed(delta)) return std::nullopt;
  return std::move(reader).finish();
}

std::vector<Range> missing_ranges(const std::vector<Copy>& copies, std::uint64_t length, std::uint64_t gap) {
  std::vector<Range> covered;
  covered.reserve(copies.size());
  for (const Copy& c : copies) {
    // Clips the copy to length without computing c.source + c.length when that sum could wrap:
    // source 10 with length UINT64_MAX in a 100-byte file gives end 100.
    const std::uint64_t end = c.length > length || c.source > length - c.length ? length : c.source + c.length;
    // Zero-length copies and copies starting at or past length are dropped.
    if (c.source < end) covered.push_back({c.source, end});
  }
  std::sort(covered.begin(), covered.end(),
            [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });

  std::vector<Range> missing;
  auto add = [&](Range r) {
    // cursor only grows, so r.start is never below missing.back().end and the subtraction cannot
    // wrap; with gap 10, [10,20) and [30,40) merge into [10,40).
    if (!missing.empty() && r.start - missing.back().end <= gap) {
      missing.back().end = r.end;
    } else {
      missing.push_back(r);
    }
  };
  std::uint64_t cursor = 0;
  for (const Range& r : covered) {
    if (cursor < r.start) add({cursor, r.start});
    // Overlapping or nested covered ranges only push the cursor further.
    cursor = std::max(cursor, r.end);
  }
  if (cursor < length) add({cursor, length});
  return missing;
}

}  // namespace ombrix_core::engine::delta
