// Search results (RSS 2.0 feeds) from arbitrary bytes. Check: a feed written again from what was read (its
// texts escaped, a CR as a character reference) reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/search/feed.hpp"

namespace search = ombrix_platform::search;

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '\r') out += "&#13;";  // a raw CR would be read as a line end, LF
    else out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto feed = search::parse_feed(text);
  FUZZ_CHECK(feed || !feed.error().empty(), "a refusal says why");
  if (!feed) return 0;
  std::string again = "<rss version=\"2.0\"><channel><title>" + escaped(feed->title) + "</title>";
  for (const auto& item : feed->items)
    again += "<item><title>" + escaped(item.title) + "</title><link>" + escaped(item.link) + "</link></item>";
  again += "</channel></rss>";
  if (again.size() > search::kFeedLimit) return 0;
  auto reread = search::parse_feed(again);
  FUZZ_CHECK(reread, "a feed written from what was read is read again");
  FUZZ_CHECK(reread->title == feed->title && reread->items == feed->items, "and reads the same");
  return 0;
}
