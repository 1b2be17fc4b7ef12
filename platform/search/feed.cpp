#include "platform/search/feed.hpp"

#include <fmt/format.h>

#include "platform/search/xml.hpp"

namespace ombrix_platform::search {

namespace {

using Fail = std::unexpected<std::string>;

bool plain_leaf(const xml::Element& e) { return e.ns.empty() && e.attributes.empty() && e.children.empty(); }

}  // namespace

std::expected<Feed, std::string> parse_feed(std::string_view document) {
  auto root = xml::parse(document, xml::Limits{kFeedLimit, 16, 200'000});
  if (!root) return Fail(root.error());
  const std::string* version = root->attribute("version");
  if (!root->ns.empty() || root->name != "rss" || !version || *version != "2.0") return Fail("no RSS 2.0 feed");
  if (!xml::trim(root->text).empty() || root->children.size() != 1 || !root->children.front().ns.empty() ||
      root->children.front().name != "channel")
    return Fail("an rss element without exactly one channel");
  const xml::Element& channel = root->children.front();
  if (!xml::trim(channel.text).empty()) return Fail("text directly in the channel");
  Feed out;
  bool titled = false;
  for (const auto& e : channel.children) {
    if (!e.ns.empty()) continue;  // extensions
    if (e.name == "title") {
      if (titled || !plain_leaf(e)) return Fail("a malformed channel title");
      titled = true;
      out.title = e.text;
    } else if (e.name == "item") {
      if (!xml::trim(e.text).empty()) return Fail("text directly in an item");
      FeedItem item;
      int titles = 0, links = 0;
      for (const auto& f : e.children) {
        if (!f.ns.empty() || (f.name != "title" && f.name != "link")) continue;
        if (!plain_leaf(f)) return Fail(fmt::format("a malformed item {}", f.name));
        (f.name == "title" ? item.title : item.link) = f.text;
        ++(f.name == "title" ? titles : links);
      }
      if (titles > 1 || links != 1) return Fail(fmt::format("item {} without exactly one link", out.items.size()));
      out.items.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace ombrix_platform::search
