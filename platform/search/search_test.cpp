#include "platform/search/search.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/com/com.hpp"
#include "platform/faults/faults.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::search {
namespace {

namespace fs = std::filesystem;
constexpr com::Guid kSourceClass = com::guid("{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}");

// A search source as a program serves one: answers every query with the feed that `answer` makes.
struct Served {
  std::mutex mu;
  std::vector<std::tuple<std::u16string, std::uint32_t, std::uint32_t>> asked;
  std::vector<std::thread::id> threads;
  std::function<std::string(std::u16string_view)> answer;
};

class Source final : public com::Object<com::IOpenSearchSource, com::IAgileObject> {
 public:
  explicit Source(Served* served) : served_(served) {}
  com::Hresult get_results(std::int64_t, std::u16string_view query, std::uint32_t start, std::uint32_t count,
                           const com::Guid& iid, void** out) override {
    std::string feed;
    {
      std::lock_guard lock(served_->mu);
      served_->asked.emplace_back(std::u16string(query), start, count);
      served_->threads.push_back(std::this_thread::get_id());
      feed = served_->answer(query);
    }
    com::Ptr<com::IStream> stream = com::Ptr<com::IStream>::adopt(
        com::create_mem_stream({reinterpret_cast<const std::uint8_t*>(feed.data()), feed.size()}));
    if (!stream) return com::kPointer;
    return stream->query_interface(iid, out);
  }

 private:
  Served* served_;
};

class Factory final : public com::Object<com::IClassFactory, com::IAgileObject> {
 public:
  explicit Factory(Served* served) : served_(served) {}
  com::Hresult create_instance(com::IUnknown* outer, const com::Guid& iid, void** out) override {
    *out = nullptr;
    if (outer) return com::kNoInterface;
    return com::make<com::IOpenSearchSource, Source>(served_)->query_interface(iid, out);
  }
  com::Hresult lock_server(bool) override { return win32::kOk; }

 private:
  Served* served_;
};

std::string feed_of(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Quillmere</title>";
  for (const auto& [title, link] : items) out += "<item><title>" + title + "</title><link>" + link + "</link></item>";
  return out + "</channel></rss>";
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Searches");
    fs::copy_file(fs::path(OMBRIX_SOURCE_DIR) / "platform/search/testdata/Quillmere.searchConnector-ms", connector_);
    ASSERT_EQ(com::increment_mta_usage(&usage_), win32::kOk);
    com::Ptr<com::IClassFactory> factory = com::make<com::IClassFactory, Factory>(&served_);
    ASSERT_EQ(com::register_class_object(kSourceClass, factory.get(), com::context::kLocalServer,
                                         com::regcls::kMultipleUse, &cookie_),
              win32::kOk);
  }
  void TearDown() override {
    com::revoke_class_object(cookie_);
    com::decrement_mta_usage(usage_);
    faults::clear();
  }

  ombrix_testing::ScratchDir dir_{"ombrix-search"};
  fs::path connector_ = dir_ / "Searches" / "Quillmere.searchConnector-ms";
  Served served_;
  std::uint64_t usage_ = 0;
  std::uint32_t cookie_ = 0;
};

TEST_F(SearchTest, RunsAQueryThroughTheRegisteredSourceAndReadsTheFeed) {
  served_.answer = [](std::u16string_view) {
    return feed_of({{"a&amp;b&lt;c&gt;.txt", "\\home\\ann\\Quillmere\\docs\\a&amp;b&lt;c&gt;.txt"},
                    {"\"q\".txt", "C:\\Users\\ann\\Quillmere\\\"q\".txt"}});
  };
  std::ofstream(dir_ / "Searches" / "other.txt") << "not a connector";
  EXPECT_EQ(connectors(dir_ / "Searches"), std::vector<fs::path>{connector_});

  auto hits = run(connector_, "  report \u00E9t\u00E9 ", 0, 20);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<Hit>{
                       {"a&b<c>.txt", "\\home\\ann\\Quillmere\\docs\\a&b<c>.txt", "/home/ann/Quillmere/docs/a&b<c>.txt"},
                       {"\"q\".txt", "C:\\Users\\ann\\Quillmere\\\"q\".txt", "/Users/ann/Quillmere/\"q\".txt"}}));
  ASSERT_EQ(served_.asked.size(), 1u);
  EXPECT_EQ(served_.asked[0], std::make_tuple(std::u16string(u"  report \u00E9t\u00E9 "), 0u, 20u));
  EXPECT_NE(served_.threads[0], std::this_thread::get_id()) << "the source is called on a thread of COM's";
}

TEST_F(SearchTest, FailsOnWhatItCannotTrust) {
  struct Case {
    std::string feed, reason;
  };
  const std::vector<Case> cases = {
      {feed_of({{"x", "docs\\x"}}), "no absolute path: docs\\x"},
      {feed_of({{"x", "\\\\server\\share\\x"}}), "no absolute path"},
      {"<rss version=\"2.0\"><channel><item><title>x</title></item></channel></rss>", "without exactly one link"},
      {"<rss version=\"0.91\"><channel/></rss>", "no RSS 2.0 feed"},
      {"<rss version=\"2.0\"><channel/><channel/></rss>", "exactly one channel"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\"/>", "no RSS 2.0 feed"},
      {"<rss version=\"2.0\"><channel><item><link>\\a</link>", "unterminated"},
  };
  for (const auto& c : cases) {
    served_.answer = [&](std::u16string_view) { return c.feed; };
    auto hits = run(connector_, "x");
    ASSERT_FALSE(hits) << c.feed;
    EXPECT_NE(hits.error().find(c.reason), std::string::npos) << hits.error();
  }

  served_.answer = [](std::u16string_view) { return feed_of({}); };
  faults::fail_next("create_mem_stream", 1, win32::kOutOfMemory);
  auto no_stream = run(connector_, "x");
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error(), "get_results: 0x80004003");

  com::revoke_class_object(cookie_);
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
