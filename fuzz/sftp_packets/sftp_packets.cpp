// The SFTP client's reading of what a server sends: the byte stream cut into packets, and each packet decoded as
// a VERSION or a reply (and a reply's extension data as the limits extension's values). The first input byte
// chooses the size of the pieces the stream arrives in; the rest is the stream.
// Checked: the packets, and where the stream breaks, do not depend on how it was cut; a broken stream stays
// broken; a packet decodes alike whether it is lent or handed over (a DATA reply keeps its bytes in place).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/check.hpp"
#include "ombrix-core/remote/sftp/protocol.hpp"

namespace protocol = ombrix_core::remote::sftp::protocol;

namespace {

struct Cut {
  std::vector<std::string> packets;
  std::optional<std::string> broken;  // the error's text once the stream cannot be read on
};

Cut cut(std::string_view stream, std::size_t piece) {
  protocol::Framer framer;
  Cut out;
  auto drain = [&] {
    while (auto next = framer.next()) {
      if (!*next) {
        out.broken = next->error().text;
        auto again = framer.next();
        FUZZ_CHECK(again && !*again, "a broken stream stays broken");
        return;
      }
      out.packets.push_back(std::move(**next));
    }
  };
  for (std::size_t at = 0; at < stream.size() && !out.broken; at += piece) {
    framer.append(stream.substr(at, piece));
    drain();
  }
  return out;
}

bool same(const protocol::Reply& a, const protocol::Reply& b) {
  if (a.index() != b.index()) return false;
  if (auto* d = std::get_if<protocol::Data>(&a)) return d->bytes() == std::get<protocol::Data>(b).bytes();
  if (auto* s = std::get_if<protocol::Status>(&a)) {
    auto& t = std::get<protocol::Status>(b);
    return s->code == t.code && s->message == t.message && s->language == t.language;
  }
  if (auto* h = std::get_if<protocol::Handle>(&a)) return h->handle == std::get<protocol::Handle>(b).handle;
  if (auto* n = std::get_if<protocol::Name>(&a)) {
    auto& m = std::get<protocol::Name>(b);
    if (n->entries.size() != m.entries.size()) return false;
    for (std::size_t i = 0; i < n->entries.size(); ++i)
      if (n->entries[i].filename != m.entries[i].filename || !(n->entries[i].attrs == m.entries[i].attrs)) return false;
    return true;
  }
  if (auto* r = std::get_if<protocol::AttrsReply>(&a)) return r->attrs == std::get<protocol::AttrsReply>(b).attrs;
  return std::get<protocol::ExtendedReply>(a).data == std::get<protocol::ExtendedReply>(b).data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::size_t piece = std::size_t{1} + input.byte() * 17u;
  std::string_view stream = input.rest();

  Cut whole = cut(stream, stream.size() + 1);
  Cut pieces = cut(stream, piece);
  FUZZ_CHECK(whole.packets == pieces.packets, "the packets do not depend on the pieces");
  FUZZ_CHECK(whole.broken == pieces.broken, "a break does not depend on the pieces");

  for (const std::string& packet : whole.packets) {
    FUZZ_CHECK(!packet.empty(), "no empty packet");
    (void)protocol::decode_version(packet);
    auto lent = protocol::decode_reply(std::string_view(packet));
    auto handed = protocol::decode_reply(std::string(packet));
    FUZZ_CHECK(lent.has_value() == handed.has_value(), "lent and handed-over packets decode alike");
    if (!lent) {
      FUZZ_CHECK(lent.error().text == handed.error().text && lent.error().id == handed.error().id,
                 "lent and handed-over packets fail alike");
      continue;
    }
    FUZZ_CHECK(lent->first == handed->first && same(lent->second, handed->second),
               "lent and handed-over packets decode alike");
    if (auto* data = std::get_if<protocol::Data>(&lent->second))
      FUZZ_CHECK(data->bytes().size() < packet.size(), "a read's bytes lie within its packet");
    if (auto* ext = std::get_if<protocol::ExtendedReply>(&lent->second)) (void)protocol::decode_limits(ext->data);
  }
  return 0;
}
