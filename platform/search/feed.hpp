#pragma once
// The RSS 2.0 feeds that search sources answer queries with. Outside input: `parse_feed` is strict about the
// structure it needs (an `rss` root of version 2.0 with one `channel`; each `item` with at most one `title`
// and exactly one `link`) and passes over the optional elements RSS allows beside them. Pure functions: safe
// from any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix_platform::search {

inline constexpr std::size_t kFeedLimit = 16 << 20;

struct FeedItem {
  std::string title;
  std::string link;
  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

struct Feed {
  std::string title;
  std::vector<FeedItem> items;  // in document order
};

// At most kFeedLimit bytes.
std::expected<Feed, std::string> parse_feed(std::string_view document);

}  // namespace ombrix_platform::search
