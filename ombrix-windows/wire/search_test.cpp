#include "ombrix-windows/wire/search.hpp"

#include <gtest/gtest.h>

#include "platform/com/guid.hpp"
#include "platform/search/connector.hpp"
#include "platform/search/feed.hpp"

namespace ombrix_windows::wire::search {
namespace {

namespace ps = ombrix_platform::search;

constexpr std::u16string_view kRoot = u"C:\\Users\\ann\\Quillmere";

TEST(ConnectorDocument, Is809BytesOfLfLinesThatTheSearchClientReads) {
  std::string doc = connector_document();
  EXPECT_EQ(doc.size(), 809u);
  EXPECT_TRUE(doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<searchConnectorDescription "));
  EXPECT_TRUE(doc.ends_with("</searchConnectorDescription>\n"));
  EXPECT_EQ(doc.find('\r'), std::string::npos);
  EXPECT_NE(doc.find("\n    <propertyBag>\n      <property name=\"DataSourceCLSID\">"), std::string::npos);

  auto parsed = ps::parse_connector(doc);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->description, "Search Quillmere");
  EXPECT_TRUE(parsed->search_only);
  EXPECT_FALSE(parsed->advanced_query_syntax);
  EXPECT_EQ(parsed->folder_type, ombrix_platform::com::guid("{8FAF9629-1980-46FF-8023-9DCEAB9C3EE3}"));
  EXPECT_EQ(parsed->location_provider, ps::kOpenSearchProvider);
  EXPECT_EQ(ombrix_platform::com::format_guid(parsed->data_source), kClassId);
  EXPECT_TRUE(parsed->link_is_file_path);
  EXPECT_EQ(parsed->short_name, "Quillmere");
}

std::vector<PlatformPath> hits(int n) {
  std::vector<PlatformPath> out;
  for (int i = 0; i < n; ++i) out.push_back(std::u16string(kRoot) + u"\\f" + char16_t(u'0' + i) + u".txt");
  return out;
}

ps::Feed read_back(const std::string& document) {
  auto parsed = ps::parse_feed(document);
  EXPECT_TRUE(parsed.has_value()) << parsed.error() << "\n" << document;
  return parsed.value_or(ps::Feed{});
}

TEST(Feed, ListsTheFirstCountHitsOnOneLine) {
  auto five = hits(5);
  std::string two = feed(five, 2);
  EXPECT_EQ(two,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Quillmere</title>"
            "<item><title>f0.txt</title><link>C:\\Users\\ann\\Quillmere\\f0.txt</link></item>"
            "<item><title>f1.txt</title><link>C:\\Users\\ann\\Quillmere\\f1.txt</link></item></channel></rss>");
  EXPECT_EQ(read_back(two).title, "Quillmere");
  EXPECT_EQ(read_back(feed(five, 0)).items.size(), 0u);
  EXPECT_EQ(read_back(feed(five, 50)).items.size(), 5u);
  EXPECT_EQ(read_back(feed({}, 10)).items.size(), 0u);
}

TEST(Feed, EscapesMarkupAndLeavesQuotes) {
  std::vector<PlatformPath> odd{std::u16string(kRoot) + u"\\a&b<c>.txt", std::u16string(kRoot) + u"\\say \"hi\""};
  std::string doc = feed(odd, 10);
  EXPECT_NE(doc.find("<title>a&amp;b&lt;c&gt;.txt</title>"), std::string::npos);
  EXPECT_NE(doc.find("<title>say \"hi\"</title>"), std::string::npos);
  auto items = read_back(doc).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (ps::FeedItem{"a&b<c>.txt", "C:\\Users\\ann\\Quillmere\\a&b<c>.txt"}));
  EXPECT_EQ(items[1].title, "say \"hi\"");
}

TEST(Feed, PassesOverPathsXmlCannotCarry) {
  std::vector<PlatformPath> paths{std::u16string(kRoot) + u"\\bell\a", std::u16string(kRoot) + u"\\ok",
                                  std::u16string(kRoot) + u"\\nonchar\uFFFF", std::u16string(kRoot) + u"\\ok2"};
  auto items = read_back(feed(paths, 2)).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].title, "ok");
  EXPECT_EQ(items[1].title, "ok2");
}

}  // namespace
}  // namespace ombrix_windows::wire::search
