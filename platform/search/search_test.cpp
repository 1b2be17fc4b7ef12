#include "platform/search/search.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/com/com.hpp"
#include "platform/faults/faults.hpp"
#include "testing/platform/fake_source.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::search {
namespace {

namespace fs = std::filesystem;
constexpr com::Guid kSourceClass = com::guid("{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}");

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Searches");
    fs::copy_file(fs::path(OMBRIX_SOURCE_DIR) / "platform/search/testdata/Quillmere.searchConnector-ms", connector_);
    ASSERT_EQ(source_.registered(), win32::kOk);
  }
  void TearDown() override { faults::clear(); }

  ombrix_testing::ScratchDir dir_{"ombrix-search"};
  fs::path connector_ = dir_ / "Searches" / "Quillmere.searchConnector-ms";
  FakeSource source_{kSourceClass};
};

TEST_F(SearchTest, RunsAQueryThroughTheRegisteredSourceAndReadsTheFeed) {
  source_.answer = [](std::u16string_view) {
    return FakeSource::feed_of({{"a&amp;b&lt;c&gt;.txt", "\\home\\ann\\Quillmere\\docs\\a&amp;b&lt;c&gt;.txt"},
                    {"\"q\".txt", "C:\\Users\\ann\\Quillmere\\\"q\".txt"}});
  };
  std::ofstream(dir_ / "Searches" / "other.txt") << "not a connector";
  EXPECT_EQ(connectors(dir_ / "Searches"), std::vector<fs::path>{connector_});

  auto hits = run(connector_, "  report \u00E9t\u00E9 ", 0, 20);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<Hit>{
                       {"a&b<c>.txt", "\\home\\ann\\Quillmere\\docs\\a&b<c>.txt", "/home/ann/Quillmere/docs/a&b<c>.txt"},
                       {"\"q\".txt", "C:\\Users\\ann\\Quillmere\\\"q\".txt", "/Users/ann/Quillmere/\"q\".txt"}}));
  auto asked = source_.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, u"  report \u00E9t\u00E9 ");
  EXPECT_EQ(asked[0].start, 0u);
  EXPECT_EQ(asked[0].count, 20u);
  EXPECT_NE(asked[0].thread, std::this_thread::get_id()) << "the source is called on a thread of COM's";
}

TEST_F(SearchTest, FailsOnWhatItCannotTrust) {
  struct Case {
    std::string feed, reason;
  };
  const std::vector<Case> cases = {
      {FakeSource::feed_of({{"x", "docs\\x"}}), "no absolute path: docs\\x"},
      {FakeSource::feed_of({{"x", "\\\\server\\share\\x"}}), "no absolute path"},
      {"<rss version=\"2.0\"><channel><item><title>x</title></item></channel></rss>", "without exactly one link"},
      {"<rss version=\"0.91\"><channel/></rss>", "no RSS 2.0 feed"},
      {"<rss version=\"2.0\"><channel/><channel/></rss>", "exactly one channel"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\"/>", "no RSS 2.0 feed"},
      {"<rss version=\"2.0\"><channel><item><link>\\a</link>", "unterminated"},
  };
  for (const auto& c : cases) {
    source_.answer = [&](std::u16string_view) { return c.feed; };
    auto hits = run(connector_, "x");
    ASSERT_FALSE(hits) << c.feed;
    EXPECT_NE(hits.error().find(c.reason), std::string::npos) << hits.error();
  }

  source_.answer = [](std::u16string_view) { return FakeSource::feed_of({}); };
  faults::fail_next("create_mem_stream", 1, win32::kOutOfMemory);
  auto no_stream = run(connector_, "x");
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error(), "get_results: 0x80004003");

  source_.revoke();
  auto gone = run(connector_, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "get_class_object {0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}: 0x80040154");

  fs::remove(connector_);
  fs::create_symlink(dir_ / "elsewhere", connector_);
  EXPECT_FALSE(run(connector_, "x"));
}

TEST(Feed, PassesOverOptionalElementsAndKeepsOrder) {
  auto feed = parse_feed(
      "<rss version='2.0' xmlns:os='http://a9.com/-/spec/opensearch/1.1/'><channel><title>T</title><link>u</link>"
      "<os:totalResults>2</os:totalResults><item><description>d</description><link>\\b</link></item>"
      "<item><title>a</title><link>\\a</link><pubDate>x</pubDate></item></channel></rss>");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->title, "T");
  EXPECT_EQ(feed->items, (std::vector<FeedItem>{{"", "\\b"}, {"a", "\\a"}}));
  EXPECT_TRUE(parse_feed("<rss version='2.0'><channel><title>Quillmere</title></channel></rss>")->items.empty());
  EXPECT_FALSE(parse_feed("<rss version='2.0'><channel><item><link>\\a</link><link>\\b</link></item></channel></rss>"));
  EXPECT_FALSE(parse_feed("<rss version='2.0'><channel><item><link><b/></link></item></channel></rss>"));
}

}  // namespace
}  // namespace ombrix_platform::search
