#include "ombrix-windows/adapter/fs.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-windows/adapter/ahead.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/adapter/watch.hpp"
#include "ombrix-windows/disconnect.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/win32/files.hpp"
#include "platform/win32/path.hpp"
#include "testing/adapter/fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/files.hpp"

namespace ombrix_windows::adapter {
namespace {

using ombrix_windows::Kept;
using ombrix_windows::keep_unsynced;
namespace log = ombrix_core::log;
namespace cf = ombrix_platform::cloud_files;
namespace win32 = ombrix_platform::win32;
using ombrix_core::IoKind;
using ombrix_core::remote::Error;
using ombrix_testing::AdapterTest;
using ombrix_testing::Background;
using ombrix_testing::eventually;

std::vector<std::string> names(const std::vector<ombrix_platform::filter::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.directory ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

class FolderPopulation : public AdapterTest {};

TEST_F(FolderPopulation, PlacesTheServersEntriesInSyncAndWatchesTheFolder) {
  server_->put_file("/docs/a.txt", "alpha");
  server_->put_dir("/docs/sub");
  auto listed = program().list(p(""));
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"docs/"}));
  EXPECT_EQ(names(*program().list(p("docs"))), (std::vector<std::string>{"a.txt", "sub/"}));
  EXPECT_EQ(state("docs/a.txt"), "placeholder,in-sync,partial unspecified");
  EXPECT_EQ(state("docs/sub"), "placeholder,in-sync,populates-on-demand unspecified");
  EXPECT_EQ(seen("docs/a.txt"), ombrix_core::model::Observation::of(*server_->info("/docs/a.txt")));
  EXPECT_EQ(adapter_->watched(), (std::set<RelPath>{p(""), p("docs")}));
  EXPECT_EQ(read("docs/a.txt"), "alpha");
}

// A regular folder in the root's data where the server has a folder (what a folder that kept a file of its own
// becomes when an earlier registration of the root is swept) is taken over, to be populated on demand: its
// first listing shows the server's entries beside its own, and what it holds goes up without anyone opening
// it. A regular file against a server folder is left.
TEST_F(FolderPopulation, ARegularFolderTheServerHasListsTheServersEntriesBesideItsOwn) {
  server_->put_file("/docs/a.txt", "alpha");
  server_->put_dir("/x");
  std::filesystem::create_directories(root_.local() / "docs" / "sub");
  ombrix_testing::write_file(root_.local() / "docs" / "kept.txt", "kept");
  ombrix_testing::write_file(root_.local() / "docs" / "sub" / "deep.txt", "deep");
  ombrix_testing::write_file(root_.local() / "x", "a file");
  EXPECT_EQ(names(*program().list(p(""))), (std::vector<std::string>{"docs/", "x"}));
  EXPECT_EQ(state("docs"), "placeholder,in-sync,populates-on-demand unspecified");
  EXPECT_TRUE(dirty("docs/kept.txt"));
  EXPECT_TRUE(dirty("docs/sub/deep.txt"));
  EXPECT_TRUE(server_->info("/docs/sub/"));
  clock_->advance(std::chrono::seconds(3));
  EXPECT_TRUE(eventually([&] { return server_->content("/docs/kept.txt") == "kept"; }));
  EXPECT_TRUE(eventually([&] { return server_->content("/docs/sub/deep.txt") == "deep"; }));
  EXPECT_EQ(names(*program().list(p("docs"))), (std::vector<std::string>{"a.txt", "kept.txt", "sub/"}));
  EXPECT_EQ(state("x"), "plain unspecified");
  EXPECT_EQ(read("x"), "a file");
}

// The sign-out keeps a plain file wherever it is, in a folder never populated too.
TEST_F(FolderPopulation, APlainFileInAFolderTakenOverIsKeptBySignOut) {
  server_->put_file("/docs/a.txt", "alpha");
  std::filesystem::create_directories(root_.local() / "docs");
  ombrix_testing::write_file(root_.local() / "docs" / "kept.txt", "kept");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_EQ(state("docs"), "placeholder,in-sync,populates-on-demand unspecified");
  connection_.reset();
  ombrix_testing::ScratchDir aside("ombrix-kept");
  Kept kept = keep_unsynced(root_.local(), aside / "kept");
  EXPECT_FALSE(kept.failure) << *kept.failure;
  EXPECT_EQ(kept.moved, 1u);
  std::ifstream moved(aside / "kept" / "docs" / "kept.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "kept");
}

TEST_F(FolderPopulation, AFolderGoneOnTheServerPopulatesEmptyAndIsWatched) {
  server_->put_dir("/gone");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, server_->rm("/gone/")));
  calls();
  auto listed = program().list(p("gone"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, testing::IsEmpty());
  EXPECT_TRUE(adapter_->watched().contains(p("gone")));
  EXPECT_EQ(calls(), (std::vector<std::string>{"ls /gone/"}));
}

TEST_F(FolderPopulation, AFailedListingFailsTheRequestAndStillWatches) {
  server_->script({.op = "ls", .path = "/", .error = Error::api("down")});
  EXPECT_FALSE(program().list(p("")));
  EXPECT_TRUE(adapter_->watched().contains(p("")));
}

// The second population of one folder waits for the first and places again: what the first made stays.
TEST_F(FolderPopulation, TwoAtOnceRunOneAfterTheOther) {
  log::Capture captured;
  server_->put_file("/d/x.txt", "x");
  ASSERT_TRUE(program().list(p("")));
  auto held = server_->hold("ls", "/d/");
  ombrix_core::IoResult<void> first, second;
  {
    Background one([&] { first = Fs(*adapter_).populate(p("d")); });
    ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
    Background two([&] { second = Fs(*adapter_).populate(p("d")); });
    ASSERT_TRUE(eventually([&] { return adapter_->dir_lock(p("d"))->waiters() == 1; }));
    EXPECT_EQ(held->arrived(), 1) << "the second lists only once the first is done";
    held->open();
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(held->arrived(), 2);
  EXPECT_EQ(state("d/x.txt"), "placeholder,in-sync,partial unspecified");
  EXPECT_TRUE(captured.mentions("place d/x.txt: CfCreatePlaceholders d/x.txt: "));
}

// A program walking a tree: once a second subfolder of one folder is populated, the others are listed ahead and
// populated as their listings arrive, so that the walk finds them populated and asks nothing more.
class ListingAhead : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    for (const char* tree : {"w", "x"})
      for (const char* sub : {"a", "b", "c", "d"}) server_->put_file(fmt::format("/{}/{}/1.txt", tree, sub), "1");
    ASSERT_TRUE(program().list(p("")));
  }
  // Walks into `tree`, its a and its b, then waits until the server was asked for the listings of its c and d.
  void walk(const std::string& tree) {
    ASSERT_TRUE(program().list(p(tree)));
    ASSERT_TRUE(program().list(p(tree + "/a")));
    ASSERT_TRUE(program().list(p(tree + "/b")));
    std::set<std::string> asked;
    ASSERT_TRUE(eventually([&] {
      for (auto& call : calls()) asked.insert(call);
      return asked.contains("ls /" + tree + "/c/") && asked.contains("ls /" + tree + "/d/");
    }));
  }
};

TEST_F(ListingAhead, TheOtherSubfoldersOfAWalkArePopulatedBeforeTheWalkOpensThem) {
  walk("w");
  for (std::string sub : {"w/c", "w/d"}) {
    SCOPED_TRACE(sub);
    EXPECT_TRUE(eventually([&] { return state(sub) == "placeholder,in-sync unspecified"; })) << state(sub);
    EXPECT_EQ(state(sub + "/1.txt"), "placeholder,in-sync,partial unspecified");
    EXPECT_EQ(seen(sub + "/1.txt"), ombrix_core::model::Observation::of(*server_->info("/" + sub + "/1.txt")));
    EXPECT_TRUE(adapter_->watched().contains(p(sub)));
    auto listed = program().list(p(sub));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"1.txt"}));
  }
  EXPECT_THAT(calls(), testing::Not(testing::Contains(testing::StartsWith("ls /w/"))));
  for (const auto& answer : root_.answers(cf::CallbackType::FetchPlaceholders))
    EXPECT_FALSE(answer.path == p("w/c") || answer.path == p("w/d")) << "the platform asked for " << answer.path.str();
}

// The platform's request for a folder that the walk opened while its entries were being placed ahead comes once
// they are: it finds the folder populated and asks the server nothing more. Nor does the walk showing the folder.
TEST_F(ListingAhead, AFolderPopulatedAheadIsListedNoMoreWhenThePlatformAsksOrTheWalkShowsIt) {
  walk("w");
  ASSERT_TRUE(eventually([&] { return state("w/c") == "placeholder,in-sync unspecified"; })) << state("w/c");
  calls();
  EXPECT_TRUE(Fs(*adapter_).populate(p("w/c")));
  EXPECT_TRUE(refresh("w/c", false));
  EXPECT_THAT(calls(), testing::IsEmpty());
  EXPECT_EQ(state("w/c/1.txt"), "placeholder,in-sync,partial unspecified");
}

// A listing asked ahead that failed is not used: the population lists the folder anew.
TEST_F(ListingAhead, AFailedListingIsListedAnew) {
  server_->script({.op = "ls", .path = "/x/c/", .error = Error::api("down")});
  walk("x");
  EXPECT_TRUE(eventually([&] { return state("x/d") == "placeholder,in-sync unspecified"; }));
  EXPECT_EQ(state("x/c"), "placeholder,in-sync,populates-on-demand unspecified");
  server_->put_file("/x/c/2.txt", "2");
  auto listed = program().list(p("x/c"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"1.txt", "2.txt"}));
  EXPECT_THAT(calls(), testing::Contains("ls /x/c/"));
}

// Without a placer, a listing asked ahead waits in memory for its folder's population: it serves one population,
// and none once it is older than `kFresh` or was forgotten (the folder was refreshed).
TEST_F(ListingAhead, AListingKeptForItsPopulationServesOnceWhileFreshAndNotOnceForgotten) {
  using ombrix_core::remote::FileInfo;
  std::atomic<int> listed{0};
  ListingsAhead ahead(rt_, clock_, [&](RelPath dir) -> Task<ListingsAhead::Listing> {
    ++listed;
    co_return std::vector<FileInfo>{FileInfo{.name = std::string(dir.name()) + ".txt"}};
  });
  auto dirs = [](std::initializer_list<const char*> list) {
    std::vector<FileInfo> out;
    for (const char* name : list) out.push_back(FileInfo{.name = name, .is_dir = true});
    return out;
  };
  ahead.populated(p("t"), dirs({"a", "b", "c", "d", "e"}));
  ahead.populated(p("t/a"), {});
  ahead.populated(p("t/b"), {});
  ASSERT_TRUE(eventually([&] { return listed == 3; }));
  auto c = ahead.take(p("t/c"));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((**c)[0].name, "c.txt");
  EXPECT_FALSE(ahead.take(p("t/c"))) << "taken once";
  ahead.forget(p("t/d"));
  EXPECT_FALSE(ahead.take(p("t/d")));
  clock_->advance(ListingsAhead::kFresh + std::chrono::seconds(1));
  EXPECT_FALSE(ahead.take(p("t/e"))) << "too old";
}

class Notify : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_->put_file("/a.txt", "a");
    server_->put_file("/dir/b.txt", "b");
    ASSERT_TRUE(program().list(p("")));
    ASSERT_TRUE(program().list(p("dir")));
  }
};

TEST_F(Notify, TheUsersDeletionsAreJournaledAndTheAdaptersOwnAreNot) {
  ASSERT_TRUE(program().remove(p("a.txt")));
  {
    Hold held = adapter_->tree().hold(p("dir"));
    ASSERT_TRUE(program().remove(p("dir/b.txt")));
  }
  EXPECT_FALSE(exists("dir/b.txt")) << "a held deletion goes ahead";
  EXPECT_EQ(journal(), (std::vector<std::string>{"rm a.txt"}));
  // A folder's removal is planned at once and played without a quiet time.
  ASSERT_TRUE(program().remove(p("dir")));
  EXPECT_TRUE(eventually([&] { return journal() == std::vector<std::string>{"rm a.txt"}; }));
  EXPECT_FALSE(server_->info("/dir/"));
}

TEST_F(Notify, AFileMoveIsJournaledAndAFolderIsMovedOnTheServerAtOnce) {
  ASSERT_TRUE(program().rename(p("dir"), p("moved")));
  EXPECT_EQ(server_->content("/moved/b.txt"), "b");
  EXPECT_FALSE(server_->info("/dir/"));
  {
    Hold target = adapter_->tree().hold(p("b.txt"));  // only the source's hold counts
    ASSERT_TRUE(program().rename(p("a.txt"), p("b.txt")));
  }
  EXPECT_EQ(journal(), (std::vector<std::string>{"mv a.txt->b.txt"}));
}

TEST_F(Notify, AFolderMoveTheServerRefusesIsDeniedAndChangesNothing) {
  server_->script({.op = "mv", .path = "/dir/", .error = Error::permission_denied()});
  EXPECT_FALSE(program().rename(p("dir"), p("moved")));
  EXPECT_TRUE(exists("dir/b.txt"));
  EXPECT_FALSE(exists("moved"));
  EXPECT_TRUE(server_->info("/dir/b.txt"));
  EXPECT_THAT(journal(), testing::IsEmpty());
}

class Refresh : public AdapterTest {};

TEST_F(Refresh, BringsAWatchedFolderInLineWithTheServer) {
  server_->put_file("/docs/a.txt", "a");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().list(p("docs")));
  server_->put_file("/docs/new.txt", "new");
  ASSERT_TRUE(refresh("docs"));
  EXPECT_EQ(names(*program().list(p("docs"))), (std::vector<std::string>{"a.txt", "new.txt"}));
}

TEST_F(Refresh, PassesOverFoldersNeverListedOrGoneLocallyAndFailsOnesGoneOnTheServer) {
  server_->put_dir("/never");
  server_->put_dir("/shown");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().list(p("shown")));
  calls();
  EXPECT_TRUE(refresh("never"));
  EXPECT_TRUE(refresh("nowhere"));
  EXPECT_THAT(calls(), testing::IsEmpty());
  EXPECT_FALSE(adapter_->watched().contains(p("never")));
  EXPECT_FALSE(adapter_->watched().contains(p("nowhere")));

  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, server_->rm("/shown/")));
  auto gone = refresh("shown");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, IoKind::NotFound);
}

// A refresh without waiting passes over a folder being populated or refreshed; one that waits runs after it.
TEST_F(Refresh, WithoutWaitingPassesOverAFolderBeingPopulatedOrRefreshed) {
  server_->put_dir("/d");
  ASSERT_TRUE(program().list(p("")));
  {
    auto held = server_->hold("ls", "/d/");
    Background opening([&] { (void)program().list(p("d")); });
    ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
    EXPECT_TRUE(refresh("d", false));
    EXPECT_EQ(held->arrived(), 1);
    held->open();
  }
  // Populated now (the platform took the answer before the listing returned).
  auto held = server_->hold("ls", "/d/");
  ombrix_core::IoResult<void> first, waited;
  {
    Background refreshing([&] { first = refresh("d", true); });
    ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
    EXPECT_TRUE(refresh("d", false));
    EXPECT_EQ(held->arrived(), 1);
    Background waiting([&] { waited = refresh("d", true); });
    ASSERT_TRUE(eventually([&] { return adapter_->dir_lock(p("d"))->waiters() == 1; }));
    held->open();
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(waited);
  EXPECT_EQ(held->arrived(), 2);
}

// Shown right after its population, a folder is not listed again for that: what the server would list is what the
// population placed. Once that listing is `kFresh` old it is listed as before, and so is it for a refresh that waits.
TEST_F(Refresh, WithoutWaitingPassesOverAFolderPopulatedFromAFreshListing) {
  server_->put_dir("/d");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().list(p("d")));
  server_->put_file("/d/new.txt", "new");
  calls();
  EXPECT_TRUE(refresh("d", false));
  EXPECT_THAT(calls(), testing::IsEmpty());
  clock_->advance(ListingsAhead::kFresh);
  EXPECT_TRUE(refresh("d", false));
  EXPECT_EQ(calls(), (std::vector<std::string>{"ls /d/"}));
  EXPECT_EQ(names(*program().list(p("d"))), (std::vector<std::string>{"new.txt"}));

  ASSERT_TRUE(program().list(p("")));
  server_->put_dir("/e");
  ASSERT_TRUE(refresh("", true));
  ASSERT_TRUE(program().list(p("e")));
  server_->put_file("/e/new.txt", "new");
  calls();
  EXPECT_TRUE(refresh("e", true));
  EXPECT_EQ(calls(), (std::vector<std::string>{"ls /e/"}));
}

// The root stays to be populated when its first population failed: a refresh then leaves it to the next look,
// instead of listing it under its own lock (which waits for that very lock).
TEST_F(Refresh, OfTheRootIsPassedOverWhileItWasNeverPopulated) {
  server_->put_file("/a.txt", "a");
  server_->script({.op = "ls", .path = "/", .error = Error::api("down")});
  ASSERT_FALSE(program().list(p("")));
  calls();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(refresh(""));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_THAT(calls(), testing::IsEmpty());
  EXPECT_EQ(names(*program().list(p(""))), (std::vector<std::string>{"a.txt"}));
}

TEST(PartNames, AreTheEnginesTemporaryDownloadsOnly) {
  struct Case {
    const char* path;
    bool part;
  };
  for (auto [path, part] : {
           Case{"a.txt.3.part", true},
           Case{"dir/a.txt.+12.part", true},
           Case{"dir.7/a.0.part", true},
           Case{"a.18446744073709551615.part", true},
           Case{"a.part", false},
           Case{"a..part", false},
           Case{"a.-1.part", false},
           Case{"a.+.part", false},
           Case{"a.1x.part", false},
           Case{"a.18446744073709551616.part", false},
           Case{"dir.7/a.part", false},
           Case{"a.3.parts", false},
       })
    EXPECT_EQ(is_part_name(path), part) << path;
}

class Change : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_->put_file("/synced.txt", "synced");
    server_->put_file("/cold.txt", "cold");
    server_->put_dir("/folder");
    ASSERT_TRUE(program().list(p("")));
    ASSERT_EQ(read("synced.txt"), "synced");
  }
  void pin_as_provider(std::string_view path, cf::PinState pin) {
    cf::ProtectedHandle h = 0;
    ASSERT_TRUE(win32::succeeded(cf::open_file_with_oplock(abs(path), cf::open_flags::kWriteAccess, &h)));
    EXPECT_TRUE(win32::succeeded(cf::set_pin_state(h, pin, cf::pin_flags::kNone)));
    cf::close_handle(h);
  }
};

TEST_F(Change, JournalsEditsAndNewFilesButNotWhatItMustPassOver) {
  ASSERT_TRUE(program().write_file(p("synced.txt"), "edited"));
  ASSERT_TRUE(program().write_file(p("new.txt"), "new"));
  ASSERT_TRUE(program().write_file(p("new.txt.4.part"), "partial download"));
  ASSERT_TRUE(program().write_file(p("folder/held.txt"), "held"));
  change("synced.txt");
  change("new.txt");
  change("new.txt.4.part");
  change("cold.txt");  // in sync: nothing
  change("vanished.txt");
  {
    Hold held = adapter_->tree().hold(p("folder"));
    change("folder/held.txt");
  }
  EXPECT_TRUE(dirty("synced.txt"));
  EXPECT_TRUE(dirty("new.txt"));
  for (const char* passed : {"new.txt.4.part", "cold.txt", "vanished.txt", "folder/held.txt"})
    EXPECT_FALSE(dirty(passed)) << passed;
}

// A plain file where a placeholder was, which no platform callback reports: an editor's save that renames a
// new file over the placeholder, or a file written after the placeholder was deleted. Journaled as soon as the
// watcher reports it, not left to the next sweep.
TEST_F(Change, AFileMadeWhereAPlaceholderWasIsJournaled) {
  ASSERT_TRUE(program().write_file(p(".synced.txt.swp"), "saved"));
  ASSERT_TRUE(program().rename(p(".synced.txt.swp"), p("synced.txt")));
  ASSERT_TRUE(program().remove(p("cold.txt")));
  ASSERT_TRUE(program().write_file(p("cold.txt"), "hot"));
  for (const char* path : {"synced.txt", "cold.txt"}) {
    ASSERT_TRUE(seen(path)) << path;
    ASSERT_EQ(state(path), "plain unspecified") << path;
  }
  change(".synced.txt.swp");
  change("synced.txt");
  change("cold.txt");
  EXPECT_EQ(journal(), (std::vector<std::string>{"rm cold.txt", "w synced.txt", "w cold.txt"}));
}

TEST_F(Change, AppliesAFilesPinToItsData) {
  pin_as_provider("cold.txt", cf::PinState::Pinned);
  change("cold.txt");
  ASSERT_TRUE(eventually([&] { return state("cold.txt") == "placeholder,in-sync pinned"; })) << state("cold.txt");
  EXPECT_TRUE(ombrix_platform::testing::holds_data(root_.local() / "cold.txt"));

  pin_as_provider("synced.txt", cf::PinState::Unpinned);
  change("synced.txt");
  ASSERT_TRUE(eventually([&] { return state("synced.txt") == "placeholder,in-sync,partial unpinned"; }))
      << state("synced.txt");
  EXPECT_THAT(journal(), testing::IsEmpty());
}

TEST_F(Change, ANewFolderIsMadeOnTheServerAndBecomesAPlaceholderEvenWhenTheServerHasIt) {
  log::Capture captured;
  ASSERT_TRUE(program().make_dir(p("made")));
  change("made");
  EXPECT_TRUE(server_->info("/made/"));
  EXPECT_TRUE(captured.contains(log::Level::Info, "mkdir made"));
  ASSERT_TRUE(eventually([&] { return state("made") == "placeholder,in-sync unspecified"; })) << state("made");

  server_->put_dir("/there");
  ASSERT_TRUE(program().make_dir(p("there")));
  change("there");
  EXPECT_TRUE(captured.mentions("mkdir there: "));
  ASSERT_TRUE(eventually([&] { return state("there") == "placeholder,in-sync unspecified"; })) << state("there");
}

// A folder moved in from outside the root arrives with its contents, of which the watcher reports nothing:
// its files are journaled and its folders made on the server.
TEST_F(Change, AFolderMovedInHasItsContentsTakenIn) {
  ombrix_testing::ScratchDir outside("ombrix-moved-in");
  std::filesystem::create_directories(outside / "album" / "inner");
  std::ofstream(outside / "album" / "one.jpg") << "1";
  std::ofstream(outside / "album" / "inner" / "two.jpg") << "2";
  ASSERT_TRUE(win32::succeeded(
      win32::move_file(win32::platform_path(outside / "album"), abs("album"), false)));
  change("album");
  ASSERT_TRUE(eventually([&] { return state("album") == "placeholder,in-sync unspecified"; })) << state("album");
  ASSERT_TRUE(eventually([&] { return dirty("album/one.jpg") && dirty("album/inner/two.jpg"); }))
      << testing::PrintToString(journal());
  EXPECT_TRUE(server_->info("/album/"));
  EXPECT_TRUE(server_->info("/album/inner/"));
  EXPECT_EQ(state("album/inner"), "placeholder,in-sync unspecified");
}

// A program's folder made where the server has a folder this one never showed is the two merged: the program
// sees what it made, and its removal takes away only that; the server's entries, never seen here, stay. A
// folder shown as the server's and removed unopened goes on the server with everything in it.
TEST_F(Change, AFolderMergedWithTheServersUnshownOneTakesOnlyItsOwnEntriesAway) {
  server_->put_file("/there/theirs.txt", "theirs");
  ASSERT_TRUE(program().make_dir(p("there")));
  change("there");
  ASSERT_TRUE(eventually([&] { return !adapter_->busy(); }));
  EXPECT_EQ(state("there"), "placeholder,in-sync unspecified");
  EXPECT_TRUE(adapter_->engine().with_ledger([](const auto& l) { return l.merged().contains(RelPath("there")); }));
  ASSERT_TRUE(program().write_file(p("there/mine.txt"), "mine"));
  change("there/mine.txt");
  clock_->advance(std::chrono::seconds(3));
  ASSERT_TRUE(eventually([&] { return state("there/mine.txt") == "placeholder,in-sync unspecified"; }))
      << state("there/mine.txt");
  auto listed = program().list(p("there"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"mine.txt"}));

  server_->put_file("/shown/x.txt", "x");
  ASSERT_TRUE(refresh(""));
  calls();
  ASSERT_TRUE(program().remove(p("there/mine.txt")));
  ASSERT_TRUE(program().remove(p("there")));
  ASSERT_TRUE(program().remove(p("shown")));
  clock_->advance(std::chrono::seconds(31));
  ASSERT_TRUE(eventually([&] { return journal().empty(); })) << testing::PrintToString(journal());
  EXPECT_EQ(server_->content("/there/theirs.txt"), "theirs");
  EXPECT_FALSE(server_->info("/there/mine.txt"));
  EXPECT_FALSE(server_->info("/shown/"));
  EXPECT_FALSE(adapter_->engine().with_ledger([](const auto& l) { return l.merged().contains(RelPath("there")); }));
}

// A file replaced at once by a folder: the file's removal plays first, then the folder is made, then what it
// holds goes up. A folder replaced by a file likewise.
TEST_F(Change, AFileReplacedByAFolderAndAFolderByAFileReachTheServerInThatOrder) {
  server_->put_file("/folder/old.txt", "old");
  ASSERT_TRUE(program().remove(p("synced.txt")));
  ASSERT_TRUE(program().make_dir(p("synced.txt")));
  ASSERT_TRUE(program().write_file(p("synced.txt/x.txt"), "x"));
  ASSERT_TRUE(program().remove(p("folder")));
  ASSERT_TRUE(program().write_file(p("folder"), "now a file"));
  change("synced.txt");
  change("synced.txt/x.txt");
  change("folder");
  for (int i = 0; i < 40 && !(server_->content("/synced.txt/x.txt") && server_->content("/folder")); ++i) {
    clock_->advance(std::chrono::seconds(3));
    eventually([&] { return journal().empty() && !adapter_->busy(); }, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(server_->content("/synced.txt/x.txt"), "x");
  EXPECT_EQ(server_->content("/folder"), "now a file");
  ASSERT_TRUE(eventually([&] { return state("synced.txt") == "placeholder,in-sync unspecified"; }))
      << state("synced.txt");
  EXPECT_FALSE(adapter_->engine().with_ledger([](const auto& l) { return l.merged().contains(RelPath("synced.txt")); }));
}

// A sign-out forgets the session's work while a new folder is still being taken in: what the taking in finds
// afterwards (its folder moved aside by the sign-out) is journaled nowhere.
TEST_F(Change, ATakingInThatOutlivesTheSignOutJournalsNothing) {
  ASSERT_TRUE(program().make_dir(p("proj")));
  ASSERT_TRUE(program().make_dir(p("proj/sub")));
  auto held = server_->hold("mkdir", "/proj/sub/");
  change("proj");
  ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
  System(*adapter_).reset();
  adapter_->stop_placing();
  ombrix_testing::ScratchDir aside("ombrix-kept");
  ASSERT_TRUE(win32::succeeded(win32::move_file(abs("proj"), win32::platform_path(aside / "proj"), false)));
  held->open();
  ASSERT_TRUE(eventually([&] { return !adapter_->busy(); }));
  EXPECT_THAT(journal(), testing::IsEmpty());
  EXPECT_EQ(ombrix_testing::sqlite3_shell(data_ / "ombrix.db", {"SELECT count(*) FROM journal"}), "0\n");
}

// A server change the refresh passed over for the work pending on its path shows once that work has settled.
TEST_F(Change, AServerChangeMetWhileItsPathHadPendingWorkShowsOnceTheWorkSettled) {
  RemoteWatch watching = adapter_->watch();
  ASSERT_EQ(read("cold.txt"), "cold");
  ASSERT_TRUE(program().rename(p("cold.txt"), p("warm.txt")));
  server_->put_file("/cold.txt", "changed on the server");
  ASSERT_TRUE(refresh(""));
  EXPECT_FALSE(exists("cold.txt"));
  clock_->advance(std::chrono::seconds(3));
  ASSERT_TRUE(eventually([&] { return exists("cold.txt"); })) << testing::PrintToString(journal());
  EXPECT_EQ(read("cold.txt"), "changed on the server");
  EXPECT_EQ(read("warm.txt"), "cold");
}

}  // namespace
}  // namespace ombrix_windows::adapter
