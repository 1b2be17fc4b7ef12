// SFTP version 3 packets: request bytes, reply decoding, refusal of damaged packets, framing.
#include "ombrix-core/remote/sftp/protocol.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::remote::sftp::protocol {
namespace {

using namespace std::string_literals;

// Tests for the SFTP packet code: encoders are checked byte for byte against hex, decoders against
// packets built with Writer, and the framer against streams cut at many sizes. hex_bytes renders
// bytes as lowercase hex so expected packets can be written field by field. `body` drops the
// 4-byte length field because the decoders take a packet without it. Damaged packets go to both
// decode_reply overloads and must fail the same way, with an id only when the type and id were
// readable.
std::string hex_bytes(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(ProtocolTest, RequestBytes) {
  // The expected hex is split by field. For stat, the length 0x0c is 1 type + 4 id + 4 length + 3
  // path bytes. For open, the flags 0x1a are write, create and truncate, followed by an empty
  // attribute flags word. For read, the offset 0x100000000 tests the high word. The fsync fields
  // come from a Writer with its 5 length and type bytes cut off.
  struct Case {
    const char* name;
    std::string packet;
    std::string hex;
  } cases[] = {
      {"init", encode_init(), "00000005" "01" "00000003"},
      {"stat", encode_path(kStat, 7, "a/b"), "0000000c" "11" "00000007" "00000003" "612f62"},
      {"open for upload, no attributes", encode_open(1, "t", kOpenWrite | kOpenCreate | kOpenTruncate),
       "00000012" "03" "00000001" "00000001" "74" "0000001a" "00000000"},
      {"read", encode_read(2, "h", 0x100000000, 32768),
       "00000016" "05" "00000002" "00000001" "68" "0000000100000000" "00008000"},
      {"write", encode_write(3, "hh", 5, "xy"),
       "00000019" "06" "00000003" "00000002" "6868" "0000000000000005" "00000002" "7879"},
      {"rename", encode_rename(4, "a", "b"), "0000000f" "12" "00000004" "00000001" "61" "00000001" "62"},
      {"limits", encode_extended(1, kLimitsExt),
       "0000001b" "c8" "00000001" "00000012" + hex_bytes("limits@openssh.com")},
      {"fsync", encode_extended(9, kFsyncExt, Writer(0).string("h").finish().substr(5)),
       "0000001f" "c8" "00000009" "00000011" + hex_bytes("fsync@openssh.com") + "00000001" "68"},
  };
  // The write overhead below works out as 4 length + 1 type + 4 id + 4 handle length + 8 offset +
  // 4 data length = 25, plus 4 handle bytes, giving 29 for an empty write.
  for (const auto& c : cases) EXPECT_EQ(hex_bytes(c.packet), c.hex) << c.name;
  // The write overhead that the transfer sizes rely on.
  EXPECT_EQ(encode_write(1, "hhhh", 0, "").size(), write_overhead(4));
}

std::string body(std::string packet) { return packet.substr(4); }  // without the length field

TEST(ProtocolTest, Replies) {
  // Every optional is set and both pairs are complete, so a round trip through Writer::attributes
  // keeps all of them.
  Attributes full{.size = 10, .uid = 1, .gid = 2, .permissions = 0100644, .atime = 3, .mtime = 4};
  // u32(5) is the request id and u32(kNoSuchFile) the status code.
  auto st = decode_reply(body(Writer(kStatus).u32(5).u32(kNoSuchFile).string("gone").string("en").finish()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->first, 5u);
  EXPECT_EQ(std::get<Status>(st->second).code, kNoSuchFile);
  EXPECT_EQ(std::get<Status>(st->second).message, "gone");

  // A status that ends after its code.
  auto bare = decode_reply(body(Writer(kStatus).u32(6).u32(kEof).finish()));
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<Status>(bare->second).code, kEof);

  auto attrs = decode_reply(body(Writer(kAttrs).u32(1).attributes(full).finish()));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(std::get<AttrsReply>(attrs->second).attrs, full);

  // Extended attributes are skipped.
  auto ext = decode_reply(body(Writer(kAttrs).u32(1).u32(0x80000004).u32(0040755).u32(1).string("k").string("v").finish()));
  // Flags 0x80000004 mean extended plus permissions, and mode 0040755 is a directory; the single
  // k/v pair must be skipped for the reply to end exactly.
  ASSERT_TRUE(ext);
  EXPECT_TRUE(std::get<AttrsReply>(ext->second).attrs.is_dir());

  // Two entries: the first carries only a size, the second the link mode 0120777.
  auto names = decode_reply(body(Writer(kName).u32(2).u32(2).string("a").string("-rw a").attributes({.size = 1})
                                     .string("l").string("l").attributes({.permissions = 0120777}).finish()));
  ASSERT_TRUE(names);
  const auto& entries = std::get<Name>(names->second).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].filename, "a");
  EXPECT_EQ(entries[0].attrs.size, 1u);
  EXPECT_TRUE(entries[1].attrs.is_link());

  // The same DATA reply goes through the view overload (copied, from 0) and the moving one (packet
  // kept, from 9), and both must give the same bytes.
  for (auto data : {decode_reply(std::string_view(body(Writer(kData).u32(3).string("xyz").finish()))),
                    decode_reply(body(Writer(kData).u32(3).string("xyz").finish()))}) {
    ASSERT_TRUE(data);
    EXPECT_EQ(data->first, 3u);
    EXPECT_EQ(std::get<Data>(data->second).bytes(), "xyz");
  }

  // The decoder does not check the version number, so 6 comes back as given.
  auto version = decode_version(body(Writer(kVersion).u32(6).string(kLimitsExt).string("1").finish()));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 6u);
  ASSERT_EQ(version->extensions.size(), 1u);
  EXPECT_EQ(version->extensions[0].second, "1");

  // substr(5) drops the length field and the type byte 0, leaving the four bare u64 fields.
  auto limits = decode_limits(Writer(0).u64(262144).u64(261120).u64(261120).u64(0).finish().substr(5));
  ASSERT_TRUE(limits);
  EXPECT_EQ((*limits)[1], 261120u);
}

TEST(ProtocolTest, DamagedRepliesAreRefused) {
  // id_known says whether the type and id could be read. "\x65" is a STATUS type byte on its own.
  // "data cut short" announces 4 bytes but carries 3, so the moving overload falls back to the
  // view decoder, which refuses it. "unknown type" is an OPEN request, which is no reply.
  struct Case {
    const char* name;
    std::string packet;
    bool id_known;
  } cases[] = {
      {"empty", "", false},
      {"type only", "\x65"s, false},
      {"string longer than the packet", body(Writer(kData).u32(1).u32(100).finish()) + "abc", true},
      {"huge name count", body(Writer(kName).u32(1).u32(0xFFFFFFFF).finish()), true},
      {"name entry cut short", body(Writer(kName).u32(1).u32(1).string("a").finish()), true},
      {"huge extended attribute count", body(Writer(kAttrs).u32(1).u32(0x80000000).u32(0x7FFFFFFF).finish()), true},
      {"trailing bytes", body(Writer(kHandle).u32(1).string("h").u8(0).finish()), true},
      {"unknown type", body(Writer(kOpen).u32(1).string("x").finish()), true},
      {"attributes cut short", body(Writer(kAttrs).u32(1).u32(0x1).u32(0).finish()), true},
      {"data with trailing bytes", body(Writer(kData).u32(1).string("abc").u8(0).finish()), true},
      {"data cut short", body(Writer(kData).u32(1).u32(4).finish()) + "abc", true},
  };
  for (const auto& c : cases) {
    // Both ways in: a view, and the packet handed over.
    for (auto r : {decode_reply(std::string_view(c.packet)), decode_reply(std::string(c.packet))}) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().id.has_value(), c.id_known) << c.name;
    }
  }
  // A name without its data string fails the version packet, and so does a STATUS packet in place
  // of VERSION.
  EXPECT_FALSE(decode_version(body(Writer(kVersion).u32(3).string("name-without-data").finish())));
  EXPECT_FALSE(decode_version(body(Writer(kStatus).u32(3).finish())));
  // Three fields are too few, and a trailing fifth byte is too many.
  EXPECT_FALSE(decode_limits(Writer(0).u64(1).u64(2).u64(3).finish().substr(5)));
  EXPECT_FALSE(decode_limits(Writer(0).u64(1).u64(2).u64(3).u64(4).u8(0).finish().substr(5)));
}

TEST(ProtocolTest, FramerSplitsAndBoundsPackets) {
  // Two STAT packets of 14 and 15 bytes, length fields included.
  std::string stream = encode_path(kStat, 1, "a") + encode_path(kStat, 2, "bb");
  Framer f;
  // Byte by byte: a packet comes out only when whole.
  std::vector<std::string> out;
  for (char c : stream) {
    f.append(std::string_view(&c, 1));
    while (auto p = f.next()) {
      ASSERT_TRUE(*p);
      out.push_back(**p);
    }
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], body(encode_path(kStat, 2, "bb")));

  // In pieces that end anywhere: inside a length field, inside a packet, several packets at once.
  std::string big = encode_write(3, "h", 0, std::string(300'000, 'x'));
  std::string many = stream + big + stream;
  // A piece size of 3 splits length fields, 4096 and 65536 cut inside the large WRITE, and 1 MiB
  // delivers all five packets in one call.
  for (std::size_t piece : {3u, 4096u, 65'536u, 1u << 20}) {
    Framer f2;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < many.size(); at += piece) {
      f2.append(std::string_view(many).substr(at, piece));
      while (auto p = f2.next()) {
        ASSERT_TRUE(*p);
        got.push_back(**p);
      }
    }
    ASSERT_EQ(got.size(), 5u) << piece;
    EXPECT_TRUE(got[2] == body(big)) << piece;
    EXPECT_EQ(got[4], body(encode_path(kStat, 2, "bb"))) << piece;
  }

  // The packets before a bad length come out, then the error, for good; nothing after it.
  for (std::string length : {"\0\0\0\0"s, "\x00\x10\x00\x01"s}) {
    Framer bad;
    bad.append(encode_path(kStat, 1, "a") + length + encode_path(kStat, 2, "b"));
    // The STAT before the bad length still comes out whole.
    auto first = bad.next();
    ASSERT_TRUE(first && *first);
    // After that the error comes out on each call, and the STAT after the bad length never
    // appears.
    for (int i = 0; i < 2; ++i) {
      auto p = bad.next();
      ASSERT_TRUE(p);
      EXPECT_FALSE(*p);
    }
  }
}

}  // namespace
}  // namespace ombrix_core::remote::sftp::protocol
