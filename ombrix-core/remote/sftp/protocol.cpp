/*
 * Encodes SFTP requests, cuts the incoming byte stream into packets and decodes replies. Writer
 * appends big-endian fields after a 4-byte placeholder, which `finish` fills with the length of
 * what follows; each encode_* function chains its fields through one Writer. Reader consumes a
 * view from the front and fails in a way that sticks: once a read runs short, `ok_` stays false,
 * the rest is dropped and every later read returns zero or empty, so decoders check once at the
 * end. decode_reply picks the reply by its type byte and refuses short or trailing bytes, keeping
 * the request id whenever it could be read. Framer collects bytes across calls until a packet is
 * whole, then queues it for `next`.
 */
#include "ombrix-core/remote/sftp/protocol.hpp"

#include <algorithm>

namespace ombrix_core::remote::sftp::protocol {

namespace {
// Each set flag bit announces its fields in this order inside an attributes block; the extended
// bit announces a count of name/value string pairs.
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                        kAttrExtended = 0x80000000;

// Callers pass exactly 4 bytes, either from take or from the framer's completed length field;
// casting each byte through uint8_t keeps bytes of 0x80 and above from sign-extending.
std::uint32_t be32(std::string_view s) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
}  // namespace

Writer::Writer(std::uint8_t type) {
  // Placeholder for the length field, filled in by finish once the size is known.
  buf_.assign(4, '\0');
  u8(type);
}
Writer& Writer::u8(std::uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}
Writer& Writer::u32(std::uint32_t v) {
  // Most significant byte first: 32768 becomes 00 00 80 00.
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>((v >> shift) & 0xFF));
  return *this;
}
Writer& Writer::u64(std::uint64_t v) {
  // The high word goes first, so the 64-bit value is big-endian as well.
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}
Writer& Writer::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}
Writer& Writer::attributes(const Attributes& a) {
  // uid/gid and atime/mtime go out only as pairs: if either half is unset, neither is written.
  // Extended attributes are never written.
  std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid && a.gid ? kAttrUidGid : 0) |
                        (a.permissions ? kAttrPermissions : 0) | (a.atime && a.mtime ? kAttrTimes : 0);
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrTimes) u32(*a.atime).u32(*a.mtime);
  return *this;
}
std::string Writer::finish() {
  // The length leaves out its own 4 bytes; INIT is 1 type byte plus 4 version bytes, so it is
  // written as 00 00 00 05.
  auto n = static_cast<std::uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return std::move(buf_);
}

bool Reader::take(std::size_t n, std::string_view& out) {
  // Clearing rest_ makes the failure stick: later takes fail even for sizes that would have
  // fitted, so reading never resumes in the middle of damaged data.
  if (!ok_ || rest_.size() < n) {
    ok_ = false;
    rest_ = {};
    return false;
  }
  out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}
std::uint8_t Reader::u8() {
  std::string_view b;
  return take(1, b) ? static_cast<std::uint8_t>(b[0]) : 0;
}
std::uint32_t Reader::u32() {
  std::string_view b;
  return take(4, b) ? be32(b) : 0;
}
std::uint64_t Reader::u64() {
  // The high word is read in its own statement so that it is taken first; in a single expression
  // the order of the two u32 calls would be unspecified.
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}
std::string Reader::string() {
  // A length larger than what is left fails inside take before anything is copied, so a false
  // length never causes an allocation.
  std::uint32_t n = u32();
  std::string_view b;
  return take(n, b) ? std::string(b) : std::string();
}
Attributes Reader::attributes() {
  Attributes a;
  std::uint32_t flags = u32();
  if (flags & kAttrSize) a.size = u64();
  if (flags & kAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & kAttrPermissions) a.permissions = u32();
  if (flags & kAttrTimes) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & kAttrExtended) {
    std::uint32_t count = u32();
    // Each pair takes at least two length fields: a count beyond that cannot be honest.
    if (count > remaining() / 8) {
      ok_ = false;
      rest_ = {};
    }
    // Each pair is read only to be skipped.
    for (std::uint32_t i = 0; ok_ && i < count; ++i) {
      string();
      string();
    }
  }
  // On failure, partly filled attributes are replaced by empty ones; the caller still sees the
  // failure through ok().
  if (!ok_) return {};
  return a;
}

std::string encode_init(std::uint32_t version) { return Writer(kInit).u32(version).finish(); }
std::string encode_path(std::uint8_t type, std::uint32_t id, std::string_view path) {
  return Writer(type).u32(id).string(path).finish();
}
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs) {
  return Writer(kOpen).u32(id).string(path).u32(flags).attributes(attrs).finish();
}
std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs) {
  return Writer(kMkdir).u32(id).string(path).attributes(attrs).finish();
}
std::string encode_handle(std::uint8_t type, std::uint32_t id, std::string_view handle) {
  return Writer(type).u32(id).string(handle).finish();
}
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  return Writer(kRead).u32(id).string(handle).u64(offset).u32(length).finish();
}
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data) {
  return Writer(kWrite).u32(id).string(handle).u64(offset).string(data).finish();
}
std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return Writer(kRename).u32(id).string(from).string(to).finish();
}
std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view fields) {
  // finish has already written a length that does not include `fields`, so the length is rewritten
  // after they are appended; limits with no fields is 1 + 4 + 4 + 18 = 27 bytes.
  std::string p = Writer(kExtended).u32(id).string(name).finish();
  p.append(fields);
  auto n = static_cast<std::uint32_t>(p.size() - 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return p;
}

std::expected<Version, DecodeError> decode_version(std::string_view packet) {
  Reader r(packet);
  // An empty packet reads type 0 and also ends up here.
  if (r.u8() != kVersion) return std::unexpected(DecodeError{"not a version packet"});
  Version v;
  v.version = r.u32();
  // Extension pairs run to the end of the packet; a name with no data after it fails the reader,
  // and the whole packet is refused.
  while (r.ok() && !r.at_end()) {
    std::string name = r.string();
    std::string data = r.string();
    // Only a pair that was read completely is kept.
    if (r.ok()) v.extensions.emplace_back(std::move(name), std::move(data));
  }
  if (!r.ok()) return std::unexpected(DecodeError{"malformed version packet"});
  return v;
}

std::expected<std::pair<std::uint32_t, Reply>, DecodeError> decode_reply(std::string_view packet) {
  Reader r(packet);
  std::uint8_t type = r.u8();
  std::uint32_t id = r.u32();
  // Without the type and id the request is unknown, so this error has no id; every later error
  // carries one.
  if (!r.ok()) return std::unexpected(DecodeError{"short packet"});
  Reply reply;
  switch (type) {
    case kStatus: {
      Status s;
      s.code = r.u32();
      // Some version 3 servers end the status after its code.
      if (!r.at_end()) {
        s.message = r.string();
        s.language = r.string();
      }
      reply = std::move(s);
      break;
    }
    case kHandle:
      reply = Handle{r.string()};
      break;
    case kData:
      // A DATA reply decoded from a view copies its bytes into its own buffer, so `from` is 0.
      reply = Data{r.string(), 0};
      break;
    case kName: {
      Name n;
      std::uint32_t count = r.u32();
      // Each entry takes at least two length fields and an attribute flags word.
      if (count > r.remaining() / 12) return std::unexpected(DecodeError{"malformed name packet", id});
      n.entries.reserve(count);
      // The loop stops at the first short entry, and the check after the switch refuses the
      // packet.
      for (std::uint32_t i = 0; r.ok() && i < count; ++i) {
        NameEntry e;
        e.filename = r.string();
        e.longname = r.string();
        e.attrs = r.attributes();
        n.entries.push_back(std::move(e));
      }
      reply = std::move(n);
      break;
    }
    case kAttrs:
      reply = AttrsReply{r.attributes()};
      break;
    case kExtendedReply: {
      // Everything after the type and id is the reply's data, so this case needs no end check and
      // returns directly; the packet has at least 5 bytes because r.ok() held after reading them.
      auto rest = packet.substr(5);
      reply = ExtendedReply{std::string(rest)};
      return std::pair{id, std::move(reply)};
    }
    default:
      // Request types and unknown values are both refused here, with the id.
      return std::unexpected(DecodeError{"unexpected packet type " + std::to_string(type), id});
  }
  // Refuses short reads as well as bytes left over after the reply's fields.
  if (!r.ok() || !r.at_end()) return std::unexpected(DecodeError{"malformed packet", id});
  return std::pair{id, std::move(reply)};
}

std::expected<std::pair<std::uint32_t, Reply>, DecodeError> decode_reply(std::string&& packet) {
  // Type, id and the data's length, then exactly that many bytes: anything else is decoded (and refused) as
  // a view.
  constexpr std::size_t kHead = 1 + 4 + 4;
  // Only a DATA reply whose length field exactly matches the bytes that follow takes this path:
  // "xyz" gives a 12-byte packet, 12 - 9 = 3 matches, and Data keeps the moved packet with from =
  // 9.
  if (packet.size() >= kHead && static_cast<std::uint8_t>(packet[0]) == kData) {
    Reader r(packet);
    r.u8();
    const std::uint32_t id = r.u32();
    // On a mismatch the packet has only been viewed, so it falls through intact and the view
    // decoder decodes or refuses it.
    if (r.u32() == packet.size() - kHead) return std::pair{id, Reply{Data{std::move(packet), kHead}}};
  }
  return decode_reply(std::string_view(packet));
}

std::expected<std::array<std::uint64_t, 4>, DecodeError> decode_limits(std::string_view data) {
  Reader r(data);
  std::array<std::uint64_t, 4> v{};
  // Four u64 fields take exactly 32 bytes; fewer or more are refused below.
  for (auto& x : v) x = r.u64();
  if (!r.ok() || !r.at_end()) return std::unexpected(DecodeError{"malformed limits reply"});
  return v;
}

void Framer::append(std::string_view bytes) {
  // Once broken_ is set, further bytes are dropped, because the next packet boundary can no longer
  // be found.
  while (!bytes.empty() && !broken_) {
    if (!want_) {
      // The length field may arrive split across calls; length_ holds the partial bytes, so a
      // 3-byte piece leaves one byte still to come.
      const std::size_t take = std::min(bytes.size(), 4 - length_.size());
      length_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (length_.size() < 4) return;
      const std::uint32_t n = be32(length_);
      length_.clear();
      // A zero length cannot hold even a type byte, and a length above kMaxPacket is refused
      // before any memory is reserved for it.
      if (n == 0 || n > kMaxPacket) {
        broken_ = DecodeError{"bad packet length " + std::to_string(n)};
        return;
      }
      want_ = n;
      // Reserving the full length up front means the packet's buffer is allocated once, however
      // many pieces it arrives in.
      packet_.reserve(n);
    }
    // Takes only the bytes this packet still needs; the rest goes round the loop as the next
    // length field.
    const std::size_t take = std::min<std::size_t>(bytes.size(), *want_ - packet_.size());
    packet_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (packet_.size() == *want_) {
      // exchange leaves packet_ empty for the next packet.
      whole_.push_back(std::exchange(packet_, {}));
      want_.reset();
    }
  }
}

std::optional<std::expected<std::string, DecodeError>> Framer::next() {
  // Whole packets come out before the error, in the order they arrived.
  if (!whole_.empty()) {
    std::string packet = std::move(whole_.front());
    whole_.pop_front();
    return std::expected<std::string, DecodeError>(std::move(packet));
  }
  // broken_ is never cleared, so every later call returns the same error.
  if (broken_) return std::expected<std::string, DecodeError>(std::unexpected(*broken_));
  return std::nullopt;
}

}  // namespace ombrix_core::remote::sftp::protocol
