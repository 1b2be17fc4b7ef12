#pragma once
// SFTP version 3 packets (draft-ietf-secsh-filexfer-02) and the OpenSSH extensions the client uses: encoding
// of requests, framing of the incoming byte stream, decoding of replies.
//
// Every packet on the wire is an unsigned 32-bit length followed by that many bytes (type, then fields).
// Decoding never reads past the packet, never trusts a count or a length before checking that the bytes are
// there, and refuses trailing bytes; a packet longer than `kMaxPacket` is refused by the framer before it is
// buffered. Pure values: safe from any thread.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ombrix_core::remote::sftp::protocol {

// Packet types.
inline constexpr std::uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7,
                              kFstat = 8, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
                              kRealpath = 16, kStat = 17, kRename = 18, kStatus = 101, kHandle = 102, kData = 103,
                              kName = 104, kAttrs = 105, kExtended = 200, kExtendedReply = 201;

// Status codes.
inline constexpr std::uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4,
                               kBadMessage = 5, kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8;

// Open flags.
inline constexpr std::uint32_t kOpenRead = 0x01, kOpenWrite = 0x02, kOpenAppend = 0x04, kOpenCreate = 0x08,
                               kOpenTruncate = 0x10, kOpenExclusive = 0x20;

// File-type field of the permissions.
inline constexpr std::uint32_t kTypeMask = 0170000, kTypeDirectory = 0040000, kTypeLink = 0120000;

// OpenSSH extension names as the server announces them in its version reply.
inline constexpr std::string_view kLimitsExt = "limits@openssh.com";
inline constexpr std::string_view kFsyncExt = "fsync@openssh.com";
inline constexpr std::string_view kPosixRenameExt = "posix-rename@openssh.com";
inline constexpr std::string_view kHardlinkExt = "hardlink@openssh.com";
inline constexpr std::string_view kStatvfsExt = "statvfs@openssh.com";
inline constexpr std::string_view kExpandPathExt = "expand-path@openssh.com";

// The largest incoming packet accepted, length field excluded. Well above the 256 KiB that servers send.
inline constexpr std::uint32_t kMaxPacket = 1024 * 1024;

struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;  // POSIX mode bits, file type included
  std::optional<std::uint32_t> atime, mtime;  // seconds since 1970
  // Extended attributes are decoded (to skip them) and dropped.

  bool is_dir() const { return permissions && (*permissions & kTypeMask) == kTypeDirectory; }
  bool is_link() const { return permissions && (*permissions & kTypeMask) == kTypeLink; }
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// Builds one packet: its length field is filled in by `finish`.
class Writer {
 public:
  explicit Writer(std::uint8_t type);
  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& string(std::string_view s);
  Writer& attributes(const Attributes& a);
  std::string finish();  // leaves the writer empty

 private:
  std::string buf_;
};

// Reads the fields of one packet. Every read past the end, and every length larger than what is left, sets
// the reader failed and returns a zero value; callers check `ok()` once at the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string string();
  Attributes attributes();
  bool ok() const { return ok_; }
  bool at_end() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

 private:
  bool take(std::size_t n, std::string_view& out);
  std::string_view rest_;
  bool ok_ = true;
};

// Requests. Each returns the whole packet, length field included.
std::string encode_init(std::uint32_t version = 3);
// OPENDIR, REMOVE, RMDIR, STAT, LSTAT, REALPATH: a path and nothing else.
std::string encode_path(std::uint8_t type, std::uint32_t id, std::string_view path);
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs = {});
std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs = {});
// CLOSE, READDIR, FSTAT: a handle and nothing else.
std::string encode_handle(std::uint8_t type, std::uint32_t id, std::string_view handle);
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data);
std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
// EXTENDED: the request name, then `fields`, already encoded.
std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view fields = {});

// The bytes a WRITE of `handle_length` carries besides its data, length field included.
inline constexpr std::uint32_t write_overhead(std::size_t handle_length) {
  return 25 + static_cast<std::uint32_t>(handle_length);
}
// The bytes a DATA reply carries besides its data, length field included.
inline constexpr std::uint32_t kDataOverhead = 13;

// Replies.
struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
struct Status {
  std::uint32_t code = kOk;
  std::string message;
  std::string language;
};
struct Handle {
  std::string handle;
};
// The bytes of a read: `buffer` from `from` on. Taken from a whole packet, `buffer` is the packet itself and
// `from` the length of its head, so that the bytes are neither copied out nor moved to the front.
struct Data {
  std::string buffer;
  std::size_t from = 0;
  std::string_view bytes() const { return std::string_view(buffer).substr(from); }
};
struct NameEntry {
  std::string filename;
  std::string longname;
  Attributes attrs;
};
struct Name {
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  Attributes attrs;
};
struct ExtendedReply {
  std::string data;
};
using Reply = std::variant<Status, Handle, Data, Name, AttrsReply, ExtendedReply>;

struct DecodeError {
  std::string text;
  std::optional<std::uint32_t> id;  // the request the damaged reply answers, when that much could be read
};

// One packet without its length field: VERSION, or any other reply by type.
std::expected<Version, DecodeError> decode_version(std::string_view packet);
std::expected<std::pair<std::uint32_t, Reply>, DecodeError> decode_reply(std::string_view packet);
// The same, taking the packet: a DATA reply's bytes stay where they are in the packet's own buffer instead of
// a copy (a read gets a reply of up to 256 KiB per request, and a fresh buffer for each costs more than the
// bytes do).
std::expected<std::pair<std::uint32_t, Reply>, DecodeError> decode_reply(std::string&& packet);
// The four values of the limits extension's reply data: max packet length, max read length, max write
// length, max open handles.
std::expected<std::array<std::uint64_t, 4>, DecodeError> decode_limits(std::string_view data);

// Cuts the incoming byte stream into packets. Each byte is copied once, from the piece received straight into
// its packet's own buffer: a read's reply (up to 256 KiB) arrives in many pieces, and gathering them in one
// buffer before cutting the packet out copied every byte twice.
class Framer {
 public:
  void append(std::string_view bytes);
  // The next whole packet (length field removed), none when more bytes are needed, or an error for a length
  // of 0 or above `kMaxPacket`, after which the stream cannot be resynchronised: the packets before it come
  // out first, then the error, again on every call.
  std::optional<std::expected<std::string, DecodeError>> next();

 private:
  std::string length_;  // the length field of the next packet, while it is incomplete
  std::optional<std::uint32_t> want_;  // the length of the packet being filled
  std::string packet_;                 // the packet being filled
  std::deque<std::string> whole_;      // packets not handed out yet
  std::optional<DecodeError> broken_;
};

}  // namespace ombrix_core::remote::sftp::protocol
