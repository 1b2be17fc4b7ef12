/*
 * Tests the search connector in two layers. Pure checks read back the connector file's bytes and
 * the RSS feed through the platform's own parsers. The `Connector` fixture points USERPROFILE at a
 * scratch folder, runs `register_connector` on a two-thread runtime against a fake `SearchServer`,
 * and drives real searches, verbs and COM activation through the platform layer. Fault injection
 * then checks that a failed registration reports the first error and leaves what it wrote for
 * `unregister`.
 */
#include "ombrix-windows/wire/search.hpp"

#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/com/com.hpp"
#include "platform/com/guid.hpp"
#include "platform/faults/faults.hpp"
#include "platform/registry/registry.hpp"
#include "platform/search/connector.hpp"
#include "platform/search/feed.hpp"
#include "platform/search/search.hpp"
#include "platform/shell/verbs.hpp"
#include "platform/win32/path.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows::wire::search {
namespace {

namespace ps = ombrix_platform::search;

// A fixed absolute root used only to build path strings for the feed tests; nothing on disk is
// touched.
constexpr std::u16string_view kRoot = u"C:\\Users\\ann\\Quillmere";

// Checks the exact byte shape and also that the platform's connector parser reads every field the
// search client needs; `data_source` must format back to `kClassId`, which ties the file to the
// class registration.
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

// Builds paths f0.txt, f1.txt and so on under `kRoot`; the name is one UTF-16 unit `u'0' + i`, so
// names stay single digits only while n is at most 10.
std::vector<PlatformPath> hits(int n) {
  std::vector<PlatformPath> out;
  for (int i = 0; i < n; ++i) out.push_back(std::u16string(kRoot) + u"\\f" + char16_t(u'0' + i) + u".txt");
  return out;
}

// A parse failure records the test failure together with the document and returns an empty `Feed`,
// so the caller's size checks still run.
ps::Feed read_back(const std::string& document) {
  auto parsed = ps::parse_feed(document);
  EXPECT_TRUE(parsed.has_value()) << parsed.error() << "\n" << document;
  return parsed.value_or(ps::Feed{});
}

// `count` caps the items: five hits with count 2 give f0 and f1, count 0 gives none, count 50
// gives all five, and an empty span gives none.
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

// Only '&', '<' and '>' are escaped, so quotes stay literal in the title; parsing back restores
// the raw name and link.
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

// With count 2, the bell character and the U+FFFF name are passed over without using up the count,
// so "ok" and "ok2" both fill it.
TEST(Feed, PassesOverPathsXmlCannotCarry) {
  std::vector<PlatformPath> paths{std::u16string(kRoot) + u"\\bell\a", std::u16string(kRoot) + u"\\ok",
                                  std::u16string(kRoot) + u"\\nonchar\uFFFF", std::u16string(kRoot) + u"\\ok2"};
  auto items = read_back(feed(paths, 2)).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].title, "ok");
  EXPECT_EQ(items[1].title, "ok2");
}

namespace com = ombrix_platform::com;
namespace faults = ombrix_platform::faults;
namespace log = ombrix_core::log;
namespace reg = ombrix_platform::registry;
namespace rt = ombrix_core::runtime;
namespace win32 = ombrix_platform::win32;
using ombrix_core::Task;
using ombrix_core::remote::Error;
using ombrix_core::remote::FileInfo;
using ombrix_core::remote::Result;

// A server that answers searches from a list (or fails them) and records what it was asked; nothing else.
class SearchServer final : public ombrix_core::remote::Backend {
 public:
  // Returned by every search; the tests set it before `start`, while no search can be running, so
  // it is not guarded by `mu_`.
  std::vector<std::pair<std::string, FileInfo>> hits;
  // When set, every search fails with this error instead of answering `hits`.
  std::optional<Error> failure;

  // Returns a copy under the lock, because searches arrive on several COM worker threads at once.
  std::vector<std::pair<std::string, std::string>> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Records the request before checking `failure`, so failed searches are recorded as well.
  Task<Result<std::vector<std::pair<std::string, FileInfo>>>> search(std::string dir, std::string query) const override {
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(dir, query);
    }
    if (failure) co_return std::unexpected(*failure);
    co_return hits;
  }
  // Every other backend call fails as unsupported; the connector only searches.
  Task<Result<std::string>> probe() const override { co_return std::unexpected(Error::unsupported()); }
  Task<Result<void>> logout() const override { co_return std::unexpected(Error::unsupported()); }
  Task<Result<std::vector<FileInfo>>> ls(std::string) const override { co_return std::unexpected(Error::unsupported()); }
  Task<Result<FileInfo>> stat(std::string) const override { co_return std::unexpected(Error::unsupported()); }
  Task<Result<std::pair<FileInfo, ombrix_core::ByteStream>>> cat(std::string) const override {
    co_return std::unexpected(Error::unsupported());
  }
  Task<Result<ombrix_core::Bytes>> cat_range(std::string, std::uint64_t, std::uint64_t) const override {
    co_return std::unexpected(Error::unsupported());
  }
  Task<Result<std::optional<ombrix_core::remote::SystemTime>>> save(
      std::string, ombrix_core::ByteStream, std::optional<ombrix_core::remote::SystemTime>) const override {
    co_return std::unexpected(Error::unsupported());
  }
  Task<Result<void>> mkdir(std::string) const override { co_return std::unexpected(Error::unsupported()); }
  Task<Result<void>> rm(std::string) const override { co_return std::unexpected(Error::unsupported()); }
  Task<Result<void>> mv(std::string, std::string) const override { co_return std::unexpected(Error::unsupported()); }

 private:
  // Mutable because `search` is const and must still lock and record.
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> asked_;
};

// A machine of the test's own, a user profile whose Searches folder the connector goes into, and the
// connector registered for a root there.
class Connector : public testing::Test {
 protected:
  // Saves USERPROFILE and points it at the scratch folder, so `connector()` resolves to
  // dir_/Searches and the real profile is never written.
  void SetUp() override {
    const char* profile = std::getenv("USERPROFILE");
    saved_profile_ = profile ? std::optional<std::string>(profile) : std::nullopt;
    ::setenv("USERPROFILE", dir_.path().c_str(), 1);
    std::filesystem::create_directories(local_ / "docs");
  }
  // The registration is dropped first, while USERPROFILE still names the scratch folder; restoring
  // it earlier would make the drop's `unregister` look for the connector file in the real profile.
  void TearDown() override {
    registration_.reset();
    faults::clear();
    if (saved_profile_) ::setenv("USERPROFILE", saved_profile_->c_str(), 1);
    else ::unsetenv("USERPROFILE");
  }

  // `register_connector` needs the calling thread's async runtime, so it runs inside a task that
  // `block_on` drives on `runtime_`. Passing u"" as `root` tests the empty-path error; leaving
  // `root` out uses `root_`.
  IoResult<Registration> register_on_runtime(std::optional<PlatformPath> root = std::nullopt) {
    // A task's value must have a default; the registration has none.
    auto on_runtime = [](PlatformPath root,
                         ombrix_core::remote::Remote remote) -> Task<std::optional<IoResult<Registration>>> {
      co_return register_connector(root, std::move(remote));
    };
    // The optional is always filled, because the coroutine's only exit is its `co_return`.
    return *rt::block_on(runtime_, on_runtime(root.value_or(root_), ombrix_core::remote::Remote(server_)));
  }
  // Keeps the registration in `registration_`, so it lives until `TearDown` or until a test resets
  // it.
  void start() {
    auto registered = register_on_runtime();
    ASSERT_TRUE(registered) << registered.error().text;
    registration_.emplace(std::move(*registered));
  }
  // Runs a query the way Windows Search would, reading the connector file; `start` and `count`
  // select a page. A failed run records a test failure and gives an empty list.
  std::vector<std::string> titles(std::string_view query, std::uint32_t start = 0, std::uint32_t count = 50) {
    auto hits = ombrix_platform::search::run(connector(), query, start, count);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    for (const auto& h : hits.value_or(std::vector<ombrix_platform::search::Hit>{})) out.push_back(h.title);
    return out;
  }
  // A key counts as present only if it opens for reading; the handle is closed straight away.
  bool key_exists(std::u16string_view key) {
    reg::Key k = 0;
    if (win32::failed(reg::open_key(reg::hkey::kCurrentUser, key, reg::access::kRead, &k))) return false;
    reg::close_key(k);
    return true;
  }

  ombrix_platform::testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-search"};
  // `local_` and `root_` are built from `dir_`, so these members must stay declared after it,
  // because members are initialised in declaration order.
  std::filesystem::path local_ = dir_ / "Quillmere";
  PlatformPath root_ = win32::platform_path(local_);
  std::shared_ptr<SearchServer> server_ = std::make_shared<SearchServer>();
  // Two worker threads.
  rt::Runtime runtime_{2};
  std::optional<std::string> saved_profile_;
  std::optional<Registration> registration_;
  log::Capture log_;
};

// Of the four server hits, "/../escape.txt" leaves the root and "/tab\tname" is not carried, so
// two reach the feed. "/x/y/" loses its trailing slash, giving the title "y". The log records the
// raw query but the count of hits that reached the feed.
TEST_F(Connector, AUsersSearchReachesTheServerAndListsItsHitsUnderTheRoot) {
  server_->hits = {{"/docs/a&b.txt", {}}, {"/../escape.txt", {}}, {"/x/y/", {}}, {"/tab\tname", {}}};
  start();
  EXPECT_EQ(std::filesystem::path(connector()), dir_ / "Searches" / "Quillmere.searchConnector-ms");
  auto hits = ombrix_platform::search::run(connector(), "  report ");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<ombrix_platform::search::Hit>{
                       {"a&b.txt", ombrix_core::text::utf8_from_utf16(root_) + "\\docs\\a&b.txt", local_ / "docs" / "a&b.txt"},
                       {"y", ombrix_core::text::utf8_from_utf16(root_) + "\\x\\y", local_ / "x" / "y"}}));
  // The whole store ("/") is searched, with the query trimmed of its surrounding spaces.
  EXPECT_EQ(server_->asked(), (std::vector<std::pair<std::string, std::string>>{{"/", "report"}}));
  EXPECT_TRUE(log_.contains(log::Level::Debug, "search query=\"  report \" start=0 count=50 hits=2"));
  // A page of count 1 keeps only the first hit.
  EXPECT_EQ(titles("report", 0, 1), std::vector<std::string>{"a&b.txt"});
}

// A whitespace-only query and any page with start above 0 answer empty without calling the server.
// Start 0 with count 0 still asks once.
TEST_F(Connector, BlankQueriesAndLaterPagesAskTheServerNothing) {
  server_->hits = {{"/a.txt", {}}};
  start();
  EXPECT_THAT(titles(" \t "), testing::IsEmpty());
  EXPECT_TRUE(log_.contains(log::Level::Debug, "search query=\" \\t \" start=0 count=50 hits=0"));
  EXPECT_THAT(titles("a", 1), testing::IsEmpty());
  EXPECT_THAT(server_->asked(), testing::IsEmpty());
  EXPECT_THAT(titles("a", 0, 0), testing::IsEmpty());
  EXPECT_EQ(server_->asked().size(), 1u) << "the first page asks, however short";
}

// The server's error is warned with the "search: " prefix, and the search client still gets an
// empty but valid feed.
TEST_F(Connector, AFailingServerGivesAnEmptyFeed) {
  server_->failure = Error::api("search is down");
  start();
  EXPECT_THAT(titles("a"), testing::IsEmpty());
  EXPECT_TRUE(log_.contains(log::Level::Warn, "search: api error: search is down"));
}

// `verbs_for` lists what the shell would offer on an item. A folder under the root gets both
// verbs, a file only "Show in folder", and a folder outside the root gets neither.
TEST_F(Connector, TheVerbsAreOfferedAtAndBelowTheRootOnly) {
  start();
  namespace ps = ombrix_platform::shell;
  auto names = [](const std::vector<ps::Verb>& verbs) {
    std::vector<std::u16string> out;
    for (const auto& v : verbs) out.push_back(v.text);
    return out;
  };
  EXPECT_THAT(names(ps::verbs_for(local_ / "docs", true)), testing::IsSupersetOf({u"Search in Quillmere", u"Show in folder"}));
  EXPECT_THAT(names(ps::verbs_for(local_ / "docs" / "a.txt", false)), testing::Contains(u"Show in folder"));
  EXPECT_THAT(names(ps::verbs_for(local_ / "docs" / "a.txt", false)), testing::Not(testing::Contains(u"Search in Quillmere")));
  std::filesystem::create_directories(dir_ / "elsewhere");
  EXPECT_THAT(names(ps::verbs_for(dir_ / "elsewhere", true)), testing::Not(testing::Contains(u"Show in folder")));

  // Reveal runs explorer.exe with /select and the quoted item. Search runs explorer.exe with a
  // search-ms URI whose crumb location is the connector file.
  EXPECT_EQ(ps::run_verb(local_ / "docs" / "a.txt", false, u"Show in folder"),
            u"explorer.exe /select,\"" + win32::platform_path(local_ / "docs" / "a.txt") + u"\"");
  EXPECT_EQ(ps::run_verb(local_ / "docs", true, u"Search in Quillmere"),
            u"explorer.exe \"search-ms:query=&crumb=location:" + win32::platform_path(connector()) + u"\"");
}

// After the drop, the file, both verb keys and the class object are gone; activating through a
// local server reports that the class is not registered.
TEST_F(Connector, DroppingTheRegistrationLeavesNothingBehind) {
  start();
  ASSERT_TRUE(std::filesystem::exists(connector()));
  registration_.reset();
  EXPECT_FALSE(std::filesystem::exists(connector()));
  EXPECT_FALSE(key_exists(u"Software\\Classes\\Directory\\shell\\QuillmereSearch"));
  EXPECT_FALSE(key_exists(u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal"));
  // The test thread joins the multithreaded apartment itself to call `create_instance`, and
  // `uninitialize` balances the join.
  ASSERT_TRUE(win32::succeeded(com::initialize(com::Apartment::Multithreaded)));
  com::Ptr<com::IUnknown> source;
  EXPECT_EQ(com::create_instance(com::guid(kClassId), nullptr, com::context::kLocalServer, com::IUnknown::kIid,
                                 source.put_void()),
            com::kClassNotRegistered);
  com::uninitialize();
  // A second `unregister` with nothing to remove must still return quietly.
  unregister();  // again, with nothing left to remove
}

// A source made through the local server is agile; asking for an aggregated instance with an outer
// unknown is refused with `kNoInterface`.
TEST_F(Connector, TheClassMakesSourcesAndRefusesAggregation) {
  start();
  ASSERT_TRUE(win32::succeeded(com::initialize(com::Apartment::Multithreaded)));
  com::Ptr<com::IOpenSearchSource> source;
  ASSERT_EQ(com::create_instance(com::guid(kClassId), nullptr, com::context::kLocalServer,
                                 com::IOpenSearchSource::kIid, source.put_void()),
            win32::kOk);
  EXPECT_TRUE(source.as<com::IAgileObject>());
  com::Ptr<com::IUnknown> aggregated;
  EXPECT_EQ(com::create_instance(com::guid(kClassId), source.get(), com::context::kLocalServer, com::IUnknown::kIid,
                                 aggregated.put_void()),
            com::kNoInterface);
  source.reset();
  com::uninitialize();
}

// Failing `register_class_object` once returns that HRESULT's text, and the connector file already
// written stays until `unregister`.
TEST_F(Connector, ARegistrationThatFailsSaysWhyAndLeavesWhatItWroteToUnregister) {
  faults::fail_next("register_class_object", 1, win32::kAccessDenied);
  auto failed = register_on_runtime();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, win32::hresult_text(win32::kAccessDenied));
  EXPECT_TRUE(std::filesystem::exists(connector()));
  unregister();
  EXPECT_FALSE(std::filesystem::exists(connector()));

  // A failing `set_value` stops registration with the same error text.
  faults::fail_next("set_value", 1, win32::kAccessDenied);
  EXPECT_EQ(register_on_runtime().error().text, win32::hresult_text(win32::kAccessDenied));
  // Called straight on the test thread, outside any runtime, so no async runtime is found.
  EXPECT_EQ(register_connector(root_, ombrix_core::remote::Remote(server_)).error().text,
            "the search connector needs the async runtime");
  EXPECT_EQ(register_on_runtime(u"").error().text, "cannot make an empty path absolute");
}

}  // namespace
}  // namespace ombrix_windows::wire::search
