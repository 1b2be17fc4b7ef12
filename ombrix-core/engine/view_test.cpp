#include "ombrix-core/engine/view.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/fs.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/eventually.hpp"
#include "testing/rel_path.hpp"

namespace ombrix_core::engine {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using ombrix_testing::P;

remote::SystemTime at(std::uint64_t seconds) { return remote::SystemTime(std::chrono::seconds(seconds)); }

remote::FileInfo file(std::string name, std::uint64_t size, std::uint64_t time, std::uint16_t millis = 0) {
  remote::FileInfo info;
  info.name = std::move(name);
  info.size = size;
  info.mtime = at(time) + std::chrono::milliseconds(millis);
  return info;
}

std::vector<std::string> names(const std::vector<remote::FileInfo>& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) {
    out.push_back(fmt::format("{} {}/{}", e.name, e.size.value_or(0), e.mtime ? model::unix_seconds(*e.mtime) : 0));
  }
  return out;
}

class ViewTest : public testing::Test {
 protected:
  View view() { return View(*h_.engine); }
  Fs fs() { return Fs(*h_.engine); }
  void observe(std::string_view path, model::Observation o) {
    h_.engine->with_ledger([&](Ledger& l) { l.observe(P(path), o); });
  }
  // A local file with this content and last-write time (seconds since 1970, and milliseconds).
  void local(std::string_view path, std::string_view content, std::uint64_t time, std::uint16_t millis = 0) {
    h_.store->put(path, content);
    auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::seconds(time) +
                                                                std::chrono::milliseconds(millis));
    std::filesystem::last_write_time(h_.store->backing(P(path)), std::chrono::file_clock::from_sys(sys));
  }
  std::optional<model::Observation> superseded(std::string_view path) {
    return h_.engine->with_ledger([&](Ledger& l) { return l.superseded(P(path)); });
  }

  ombrix_testing::EngineHarness h_;
};

TEST_F(ViewTest, MergeDropsWhatPendingWorkRemovesAndAddsWhatItBrings) {
  observe("a/x", {1, 10});
  observe("a/y", {5, 50});
  observe("a/w", {6, 60});
  fs().delete_(P("a/x"), false);
  fs().rename(P("a/y"), P("b/y"), false);  // no local file at b/y: the move's observation stands in
  fs().rename(P("a/w"), P("b/w"), false);
  local("b/w", "1234567", 70);
  EXPECT_THAT(names(view().merge(P("a"), {file("x", 1, 10), file("y", 5, 50), file("z", 2, 20)})),
              ElementsAre("z 2/20"));
  EXPECT_THAT(names(view().merge(P("b"), {})), ElementsAre("w 7/70", "y 5/50"));
  EXPECT_THAT(names(view().merge(P("b"), {file("y", 9, 90)})), ElementsAre("y 9/90", "w 7/70"))
      << "a listed destination stays as the server has it";
}

TEST_F(ViewTest, MergeAddsLocalOnlyFilesUntilTheServerHasThem) {
  local("a/new", "abc", 30);
  fs().modified(P("a/new"));
  fs().modified(P("a/unreadable"));  // no local file: left out
  EXPECT_THAT(names(view().merge(P("a"), {})), ElementsAre("new 3/30"));
  observe("a/new", {3, 30});
  EXPECT_THAT(names(view().merge(P("a"), {})), IsEmpty()) << "once observed it must come from the listing";
}

TEST_F(ViewTest, NoteRecordsOnlyWhatIsSafe) {
  fs().modified(P("d/pending"));
  observe("d/moved", {1, 1});
  fs().rename(P("d/moved"), P("d/there"), false);
  local("d/differs", "12", 5);
  local("d/same", "123", 7);
  remote::FileInfo folder;
  folder.name = "folder";
  folder.is_dir = true;
  view().note(P("d"), {file("pending", 4, 4), file("there", 1, 1), file("differs", 4, 4), file("same", 3, 7),
                       file("unreadable", 8, 8), folder});
  struct Case {
    const char* path;
    std::optional<model::Observation> seen;
  } cases[] = {
      {"d/pending", std::nullopt},   // local work pending
      {"d/there", std::nullopt},     // a pending move brings it
      {"d/differs", std::nullopt},   // the local copy is not the server's
      {"d/same", model::Observation{3, 7}},
      {"d/unreadable", model::Observation{8, 8}},
      {"d/folder", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(view().seen(P(c.path)), c.seen) << c.path;
}

// Every file has 3 bytes and second 50; they differ by their millisecond only, as files written within one
// second do, which a move of one onto another on the server keeps.
TEST_F(ViewTest, NoteTellsVersionsWithinOneSecondApart) {
  using model::Observation;
  struct Case {
    const char* name;
    std::optional<Observation> ledger;
    std::optional<std::uint16_t> local;  // the local file's millisecond; none: no local file
    bool pending;
    std::uint16_t listed;
    std::optional<Observation> seen;        // the ledger's observation afterwards
    std::optional<Observation> superseded;  // the copy recorded as changed since it was synced
  } cases[] = {
      {"placed", Observation{3, 50, 300}, 300, false, 700, Observation{3, 50, 300}, Observation{3, 50, 700}},
      // Its local time has no millisecond: it matches the old version as well as the new one.
      {"coarse", Observation{3, 50, 300}, 0, false, 700, Observation{3, 50, 300}, Observation{3, 50, 700}},
      {"edited", Observation{3, 50, 300}, 300, true, 700, Observation{3, 50, 300}, Observation{3, 50, 700}},
      // An upload's answer tells whole seconds: the listing of that version tells its millisecond.
      {"uploaded", Observation{3, 50}, 300, true, 700, Observation{3, 50, 700}, std::nullopt},
      {"fresh", std::nullopt, 700, false, 700, Observation{3, 50, 700}, std::nullopt},
      {"same", Observation{3, 50, 300}, 300, false, 300, Observation{3, 50, 300}, std::nullopt},
  };
  std::vector<remote::FileInfo> listing;
  for (const Case& c : cases) {
    std::string path = fmt::format("d/{}", c.name);
    if (c.ledger) observe(path, *c.ledger);
    if (c.local) local(path, "abc", 50, *c.local);
    if (c.pending) fs().modified(P(path));
    listing.push_back(file(c.name, 3, 50, c.listed));
  }
  view().note(P("d"), listing);
  auto same = [](const std::optional<Observation>& a, const std::optional<Observation>& b) {
    return a.has_value() == b.has_value() && (!a || a->identical(*b));
  };
  for (const Case& c : cases) {
    std::string path = fmt::format("d/{}", c.name);
    EXPECT_TRUE(same(view().seen(P(path)), c.seen)) << c.name;
    EXPECT_TRUE(same(superseded(path), c.superseded)) << c.name;
  }
}

TEST_F(ViewTest, NoteReadsLocalFilesWithoutTheStateLock) {
  // Under a sync root, reading a local file's metadata can wait for a platform callback whose handler takes
  // the state lock. Here every read waits until another thread has taken it, to journal a local write of
  // d/edited, whose observation then must not be recorded.
  local("d/same", "123", 7);
  local("d/edited", "1234", 8);
  std::atomic<bool> journaled = false;
  std::optional<ombrix_testing::Background> handler;  // joined after `note` returns, whatever it did
  std::atomic<int> reads = 0;
  h_.store->on_metadata([&](const RelPath& path) {
    if (reads++ == 0) {
      handler.emplace([&] {
        fs().modified(P("d/edited"));
        journaled = true;
      });
    }
    EXPECT_TRUE(ombrix_testing::eventually([&] { return journaled.load(); }, std::chrono::seconds(5)))
        << "the metadata of " << path.str() << " is read under the state lock";
  });
  view().note(P("d"), {file("same", 3, 7), file("edited", 4, 8)});
  h_.store->on_metadata(nullptr);
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(view().seen(P("d/same")), (model::Observation{3, 7}));
  EXPECT_EQ(view().seen(P("d/edited")), std::nullopt);
}

TEST_F(ViewTest, NoteKeepsTheObservationOfAnUploadThatSettledMeanwhile) {
  // The listing has d/first as 7 B @1700000000. While the note reads the second file, d/first is edited,
  // uploaded and settled: nothing is pending for it any more, but the ledger holds the upload's observation,
  // which the older listing must not overwrite (the next edit would be saved against the old version).
  local("d/first", "1234567", 1'700'000'000);
  local("d/second", "12", 5);
  const model::Observation uploaded{10, 1'700'000'100};
  h_.transfers->script_save("d/first", play::Outcome::Saved{.observed = uploaded});
  const auto note_thread = std::this_thread::get_id();
  bool editing = false;
  std::vector<std::string> note_reads;
  h_.store->on_metadata([&](const RelPath& path) {
    if (std::this_thread::get_id() != note_thread || editing) return;  // the engine's own reads
    note_reads.push_back(path.str());
    if (path != P("d/second")) return;
    editing = true;
    local("d/first", "0123456789", 1'700'000'100);
    fs().modified(P("d/first"));
    h_.flush();
    editing = false;
    ASSERT_EQ(view().seen(P("d/first")), uploaded) << "settled before the note goes on";
    ASSERT_FALSE(view().dirty(P("d/first")));
  });
  view().note(P("d"), {file("first", 7, 1'700'000'000), file("second", 2, 5)});
  h_.store->on_metadata(nullptr);
  EXPECT_THAT(note_reads, ElementsAre("d/first", "d/second"));
  EXPECT_EQ(view().seen(P("d/first")), uploaded);
  EXPECT_EQ(view().seen(P("d/second")), (model::Observation{2, 5})) << "an untouched path is recorded as before";
}

TEST_F(ViewTest, CurrentTrustsPendingWorkThenTheLedgerAndALocalFile) {
  fs().modified(P("pending"));
  observe("synced", {3, 7});
  local("synced", "abc", 7);
  observe("missing", {3, 7});
  struct Case {
    const char* path;
    model::Observation server;
    bool current;
  } cases[] = {
      {"pending", {99, 99}, true},
      {"synced", {3, 7}, true},
      {"synced", {3, 8}, false},
      {"missing", {3, 7}, false},
      {"never", {3, 7}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(view().current(P(c.path), c.server), c.current) << c.path;
  EXPECT_TRUE(view().dirty(P("pending")));
  EXPECT_FALSE(view().dirty(P("synced")));
}

TEST_F(ViewTest, UpstreamOfFollowsIncomingMovesOnly) {
  observe("a", {1, 1});
  observe("g", {1, 1});
  fs().rename(P("a"), P("b"), false);
  fs().delete_(P("g"), false);
  EXPECT_EQ(h_.engine->upstream_of(P("b")), P("a"));
  EXPECT_EQ(h_.engine->upstream_of(P("g")), std::nullopt);
  EXPECT_EQ(h_.engine->upstream_of(P("none")), std::nullopt);
}

}  // namespace
}  // namespace ombrix_core::engine
