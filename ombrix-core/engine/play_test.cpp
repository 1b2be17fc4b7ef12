// Playback of moves and removals against the in-memory remote.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/log/log.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/rel_path.hpp"

namespace ombrix_core::engine {
namespace {

using ombrix_testing::EngineHarness;
using remote::Error;
using testing::ElementsAre;
using testing::IsEmpty;

using ombrix_testing::P;

// A file of `size` bytes whose time is `secs` Unix seconds.
void put(EngineHarness& h, std::string_view path, std::size_t size, int secs) {
  // Only the size and the time take part in comparing observations, so the content is filler of
  // the right length.
  h.remote->put_file(path, std::string(size, 'x'), remote::SystemTime(std::chrono::seconds(secs)));
}

// The ledger's record of `path` as last synced: `size` bytes at `secs` Unix seconds.
void synced(EngineHarness& h, std::string_view path, std::uint64_t size, std::uint64_t secs) {
  // With a ledger observation present, `replay_remove` on a file stats the server before removing,
  // which is why such cases list "stat /a" first.
  h.engine->with_ledger([&](Ledger& l) { l.observe(P(path), model::Observation{size, secs}); });
}

// Every later call of `op` on `path` fails with `error`.
void fail(EngineHarness& h, std::string op, std::string path, Error error) {
  // The script never runs out, so the follow-up look in `gone` hits the same error when it uses
  // the same op and path.
  h.remote->script({.op = std::move(op), .path = std::move(path), .count = ombrix_testing::FakeBackend::Script::forever,
                    .error = std::move(error)});
}

// An absent observation renders as "-", e.g. a move whose source was missing reads "source=-".
std::string render(const std::optional<model::Observation>& o) {
  return o ? fmt::format("{}/{}", o->size, o->time) : "-";
}

// Saved and Conflicted come only from the upload, so here they fall through to "other".
std::string render(const play::Outcome& outcome) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, play::Outcome::Moved>) return "moved";
        if constexpr (std::is_same_v<V, play::Outcome::Removed>) return v.kept ? "kept" : "removed";
        if constexpr (std::is_same_v<V, play::Outcome::Deferred>) return "deferred";
        if constexpr (std::is_same_v<V, play::Outcome::Failed>) return "failed: " + v.error.text;
        if constexpr (std::is_same_v<V, play::Outcome::Lost>) {
          return fmt::format("lost source={} dest={} conflict={}", render(v.source_observed),
                             v.local_dest ? v.local_dest->str() : "-", v.conflict);
        }
        return "other";
      },
      outcome.value);
}

// block_on needs a default-constructible result.
Task<std::string> rendered(Task<play::Outcome> play) { co_return render(co_await std::move(play)); }

// `outcome` is the rendered outcome expected; `calls` is every remote request expected, in order.
struct Case {
  const char* name;
  std::function<void(EngineHarness&)> setup;
  const char* outcome;
  std::vector<std::string> calls;
};

// Moves a to b, planned when the server held a with size 3 and time 100.
TEST(ReplayMove, Cases) {
  // Each case plays a move expecting {3, 100}; a size of 4 makes the observations differ, so the
  // move becomes Lost with the observed 4/100 and conflict set, since the server still holds the
  // source.
  const Case cases[] = {
      {"as expected", [](EngineHarness& h) { put(h, "/a", 3, 100); }, "moved",
       {"stat /a", "mv /a /b"}},
      {"changed on the server", [](EngineHarness& h) { put(h, "/a", 4, 100); },
       "lost source=4/100 dest=- conflict=true", {"stat /a"}},
      {"missing, local file at the destination", [](EngineHarness& h) { h.store->put("b", "xyz"); },
       "lost source=- dest=b conflict=false", {"stat /a"}},
      {"missing, nothing at the destination", [](EngineHarness&) {}, "lost source=- dest=- conflict=true",
       {"stat /a"}},
      {"missing, a folder at the destination",
       [](EngineHarness& h) { std::filesystem::create_directories(h.store->backing(P("b"))); },
       "lost source=- dest=- conflict=true", {"stat /a"}},
      {"vanishes before the move",
       [](EngineHarness& h) {
         // The stat matches, so the move is tried; its NotFound leads to the same Lost result as a
         // missing source, with no local file at b.
         put(h, "/a", 3, 100);
         fail(h, "mv", "/a", Error::not_found());
       },
       "lost source=- dest=- conflict=true", {"stat /a", "mv /a /b"}},
      {"stat fails", [](EngineHarness& h) { fail(h, "stat", "/a", Error::api("down")); },
       "failed: api error: down", {"stat /a"}},
      {"move fails",
       [](EngineHarness& h) {
         // Permission denied is not NotFound, so it is reported as a failure rather than Lost.
         put(h, "/a", 3, 100);
         fail(h, "mv", "/a", Error::permission_denied());
       },
       "failed: permission denied", {"stat /a", "mv /a /b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case keeps scripts, files and the call log from leaking into the next
    // case.
    EngineHarness h;
    c.setup(h);
    EXPECT_EQ(runtime::block_on(h.rt, rendered(h.engine->replay_move(P("a"), P("b"), model::Observation{3, 100}))),
              c.outcome);
    EXPECT_EQ(h.calls(), c.calls);
  }
}

TEST(ReplayMove, AFrozenSourceOrDestinationDefersWithoutARequest) {
  EngineHarness h;
  put(h, "/a/x", 3, 100);
  // The guard lives for one iteration only, so "a" is thawed before "b" is frozen; freezing the
  // folder a is enough to defer a/x.
  for (const char* frozen : {"a", "b"}) {
    std::vector<RelPath> paths{P(frozen)};
    auto guard = h.engine->freeze(paths);
    EXPECT_EQ(runtime::block_on(h.rt, rendered(h.engine->replay_move(P("a/x"), P("b/x"), model::Observation{3, 100}))),
              "deferred")
        << frozen;
  }
  // The frozen check comes before any stat, so neither pass reaches the remote.
  EXPECT_THAT(h.calls(), IsEmpty());
}

// Removes the file a, or the folder d. A file synced before is removed only while the server holds that
// version: another device's change since is kept.
TEST(ReplayRemove, Cases) {
  // No case marks d as merged, so no folder case lists it before removing.
  const Case cases[] = {
      {"a file", [](EngineHarness& h) { put(h, "/a", 1, 1); }, "removed", {"rm /a"}},
      {"a file as last synced",
       [](EngineHarness& h) {
         put(h, "/a", 1, 1);
         synced(h, "a", 1, 1);
       },
       "removed", {"stat /a", "rm /a"}},
      {"a file changed on the server since it was synced",
       [](EngineHarness& h) {
         // The ledger holds 1/1 but the server 2/5, so the stat shows a change and rm is never
         // sent.
         put(h, "/a", 2, 5);
         synced(h, "a", 1, 1);
       },
       "kept", {"stat /a"}},
      {"a file a listing showed changed within its second",
       [](EngineHarness& h) {
         put(h, "/a", 1, 1);
         synced(h, "a", 1, 1);
         // Size and time still match 1/1; the superseded record alone keeps the file.
         h.engine->with_ledger([](Ledger& l) { l.supersede(P("a"), model::Observation{1, 1, 500}); });
       },
       "kept", {"stat /a"}},
      {"a file synced that the server no longer has", [](EngineHarness& h) { synced(h, "a", 1, 1); }, "removed",
       {"stat /a"}},
      {"a file synced whose look fails",
       [](EngineHarness& h) {
         // A failing stat that is not NotFound stops before rm and reports that error.
         synced(h, "a", 1, 1);
         fail(h, "stat", "/a", Error::api("down"));
       },
       "failed: api error: down", {"stat /a"}},
      {"a file the server no longer has", [](EngineHarness&) {}, "removed", {"rm /a"}},
      {"refused, and the check fails too",
       [](EngineHarness& h) {
         // rm fails, then `gone` stats; that look fails as well, so the file is not known gone and
         // rm's error is the one reported.
         fail(h, "rm", "/a", Error::api("down"));
         fail(h, "stat", "/a", Error::api("unreachable"));
       },
       "failed: api error: down", {"rm /a", "stat /a"}},
      {"a folder refused but gone", [](EngineHarness& h) { fail(h, "rm", "/d/", Error::permission_denied()); },
       "removed", {"rm /d/", "ls /d/"}},
      {"a folder refused and still there",
       [](EngineHarness& h) {
         // The folder exists, so the listing in `gone` succeeds and the refusal stands as a
         // failure.
         h.remote->put_dir("/d/");
         fail(h, "rm", "/d/", Error::permission_denied());
       },
       "failed: permission denied", {"rm /d/", "ls /d/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    c.setup(h);
    // Folder cases are told apart by their first expected request ending in '/'; every case lists
    // at least one request.
    bool dir = c.calls.front().ends_with('/');
    EXPECT_EQ(runtime::block_on(h.rt, rendered(h.engine->replay_remove(P(dir ? "d" : "a"), dir))), c.outcome);
    EXPECT_EQ(h.calls(), c.calls);
  }
}

TEST(ReplayRemove, AGoneTargetAfterAnErrorIsLoggedAtDebug) {
  log::Capture logs;
  EngineHarness h;
  // Without a folder on the fake server, `gone` sees NotFound from ls, so the refused removal
  // counts as done and is logged.
  fail(h, "rm", "/d/", Error::permission_denied());
  runtime::block_on(h.rt, rendered(h.engine->replay_remove(P("d"), true)));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "rm /d/ failed (permission denied) but the target is gone"));
}

TEST(ReplayRemove, AFrozenPathDefersWithoutARequest) {
  EngineHarness h;
  std::vector<RelPath> paths{P("d")};
  // Freezing the folder d is enough to defer removing d/a, with no request made.
  auto guard = h.engine->freeze(paths);
  EXPECT_EQ(runtime::block_on(h.rt, rendered(h.engine->replay_remove(P("d/a"), false))), "deferred");
  EXPECT_THAT(h.calls(), IsEmpty());
}

}  // namespace
}  // namespace ombrix_core::engine
