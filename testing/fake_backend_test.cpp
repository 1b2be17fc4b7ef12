// The in-memory back-end: the tree through every operation, the server's answers that callers rely on,
// scripted failures and delays, and the call log.
#include "testing/fake_backend.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/eventually.hpp"

namespace ombrix_testing {
namespace {

using namespace std::chrono_literals;
using ombrix_core::remote::ErrorKind;
using ombrix_core::remote::Remote;
namespace runtime = ombrix_core::runtime;

// Drains the whole stream; a failed read comes back as "error: " plus its text, so a test compares
// success and failure alike with EXPECT_EQ.
Task<std::string> text_of(ByteStream s) {
  auto all = co_await s.collect();
  co_return all ? std::string(all->begin(), all->end()) : "error: " + all.error().text;
}

ByteStream body(std::string_view s) { return ByteStream::from_bytes(Bytes(s.begin(), s.end()), 3); }

// Keeps only success or the error, so results of different operations share the single
// Result<void> field of the cases table below.
template <class T>
Result<void> outcome(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

class FakeBackendTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task finishes on the test's two-thread runtime.
  template <class T>
  T run(Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }
  // A directory gets a trailing '/', so "e/" and a file "e" differ; value() assumes the listing
  // succeeded.
  std::vector<std::string> names(const Result<std::vector<FileInfo>>& listing) {
    std::vector<std::string> out;
    for (const auto& f : listing.value()) out.push_back(f.is_dir ? f.name + "/" : f.name);
    return out;
  }

  runtime::Runtime rt{2};
  // The fake is built on this manual clock, so the test sets every wall time and releases every
  // scripted delay; fake and remote must stay declared after it.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>(clock);
  Remote remote{fake};
};

TEST_F(FakeBackendTest, OperationsChangeTheTreeAsAServerWould) {
  // put_file without a time takes the wall time, so stat below reports exactly 1,000,000 s and the
  // 5-byte size of "hello".
  clock->set_wall(SystemTime(std::chrono::seconds(1'000'000)));
  fake->put_file("/d/a.txt", "hello");
  fake->put_dir("/d/e/");
  EXPECT_EQ(names(run(remote->ls("/d/"))), (std::vector<std::string>{"a.txt", "e/"}));
  auto a = run(remote->stat("/d/a.txt"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 5u);
  EXPECT_EQ(a->mtime, SystemTime(std::chrono::seconds(1'000'000)));
  // Both bounds are inclusive: bytes 1 to 3 of "hello" are "ell"; a last past the end is cut at
  // the size, so 3 to 99 gives "lo".
  EXPECT_EQ(run(remote->cat_range("/d/a.txt", 1, 3)), Result<Bytes>(Bytes{'e', 'l', 'l'}));
  EXPECT_EQ(run(remote->cat_range("/d/a.txt", 3, 99)), Result<Bytes>(Bytes{'l', 'o'}));
  auto cat = run(remote->cat("/d/a.txt"));
  ASSERT_TRUE(cat);
  EXPECT_EQ(run(text_of(std::move(cat->second))), "hello");

  // 2,000,000,500 ms is 2,000,000.5 s; the save reports and stores it cut to the whole second,
  // 2,000,000 s.
  clock->set_wall(SystemTime(std::chrono::milliseconds(2'000'000'500)));
  auto saved = run(remote->save("/d/e/b.txt", body("new file"), std::nullopt));
  EXPECT_EQ(saved, Result<std::optional<SystemTime>>(SystemTime(std::chrono::seconds(2'000'000))));
  EXPECT_EQ(fake->content("/d/e/b.txt"), "new file");
  ASSERT_TRUE(run(remote->mkdir("/f/")));
  // Moving a directory carries its whole subtree, as the paths listed next show.
  ASSERT_TRUE(run(remote->mv("/d/", "/f/d/")));
  EXPECT_EQ(fake->paths(), (std::vector<std::string>{"/f/", "/f/d/", "/f/d/a.txt", "/f/d/e/", "/f/d/e/b.txt"}));
  ASSERT_TRUE(run(remote->mv("/f/d/a.txt", "/f/d/e/b.txt")));  // a file replaces a file
  EXPECT_EQ(fake->content("/f/d/e/b.txt"), "hello");
  // Removing a directory removes everything under it, leaving only "/f/".
  ASSERT_TRUE(run(remote->rm("/f/d/")));
  EXPECT_EQ(fake->paths(), (std::vector<std::string>{"/f/"}));

  // Setup through put_file and put_dir is not logged, so the first call is the ls; take_calls also
  // empties the log, which calls() then confirms.
  EXPECT_EQ(fake->take_calls().front(), (FakeBackend::Call{"ls", {"/d/"}}));
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(FakeBackendTest, RefusalsChangeNothing) {
  clock->set_wall(SystemTime(std::chrono::seconds(5000)));
  fake->put_file("/a.txt", "old", SystemTime(std::chrono::seconds(5000)));
  fake->put_dir("/d/");
  const std::vector<std::string> before = fake->paths();
  auto failing = ByteStream::failing(ombrix_core::IoError{ombrix_core::IoKind::Other, "disk gone"});
  struct Case {
    const char* what;
    Result<void> result;
    std::optional<Error> error;  // none: the kind below
    // Read only when error is empty; those cases compare just the kind, since the exact message is
    // not pinned.
    ErrorKind kind;
  } cases[] = {
      {"stat missing", outcome(run(remote->stat("/none"))), Error::not_found(), {}},
      {"ls of a file", outcome(run(remote->ls("/a.txt/"))), Error::not_found(), {}},
      {"cat a directory", outcome(run(remote->cat("/d/"))), {}, ErrorKind::Api},
      {"save into a missing folder", outcome(run(remote->save("/x/a", body("1"), std::nullopt))),
       Error::not_found(), {}},
      // The server copy is a second newer than the caller last saw (a fraction does not count).
      {"save over a newer copy",
       outcome(run(remote->save("/a.txt", body("new"), SystemTime(std::chrono::milliseconds(4'999'900))))),
       Error::precondition_failed(), {}},
      {"save of a failing body", outcome(run(remote->save("/b.txt", std::move(failing), std::nullopt))),
       {}, ErrorKind::Api},
      {"mkdir of an existing folder", run(remote->mkdir("/d/")), Error::api("unexpected status 409 Conflict"), {}},
      {"mkdir under a missing folder", run(remote->mkdir("/x/y/")), Error::not_found(), {}},
      {"rm of a folder in file form", run(remote->rm("/d")), Error::api("unexpected status 400 Bad Request"), {}},
      {"rm of the root", run(remote->rm("/")), Error::permission_denied(), {}},
      {"mv onto a folder", run(remote->mv("/a.txt", "/d")), {}, ErrorKind::Api},
      {"mv into itself", run(remote->mv("/d/", "/d/e/")), {}, ErrorKind::Api},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    if (c.error) {
      EXPECT_EQ(c.result.error(), *c.error) << c.what;
    } else {
      EXPECT_EQ(c.result.error().kind(), c.kind) << c.what << ": " << c.result.error().display();
    }
  }
  // Every refusal above, the failing-body save to "/b.txt" included, left the paths and a.txt's
  // content as they were.
  EXPECT_EQ(fake->paths(), before);
  EXPECT_EQ(fake->content("/a.txt"), "old");
  // Not newer to the second: the save goes through.
  EXPECT_TRUE(run(remote->save("/a.txt", body("new"), SystemTime(std::chrono::milliseconds(5'000'100)))));
  EXPECT_EQ(fake->content("/a.txt"), "new");
}

TEST_F(FakeBackendTest, ScriptsFailOrHoldTheCallsTheyAreFor) {
  fake->put_file("/a", "1");
  fake->put_file("/b", "2");
  // Two uses, only for stat of "/b": the calls below bring the count from 2 to 0 while "/a" and
  // cat_range on "/b" pass untouched.
  fake->script({.op = "stat", .path = "/b", .count = 2, .error = Error::http({"error sending request: refused", {}, 7})});
  EXPECT_TRUE(run(remote->stat("/a")));
  EXPECT_EQ(run(remote->stat("/b")).error().kind(), ErrorKind::Http);
  EXPECT_TRUE(run(remote->cat_range("/b", 0, 0)));  // another operation on the same path
  EXPECT_EQ(run(remote->stat("/b")).error().kind(), ErrorKind::Http);
  EXPECT_TRUE(run(remote->stat("/b")));  // used up
  EXPECT_EQ(fake->pending_scripts(), 0u);

  // A delay holds the call on the clock until the test moves it on; a failure after it changes nothing.
  fake->script({.op = "rm", .delay = 10s, .error = Error::not_found()});
  // Spawned so the test thread stays free to advance the clock while the rm sleeps on it.
  auto held = runtime::spawn(rt, remote->rm("/a"));
  // One sleeper means the rm is waiting out its 10 s delay on the manual clock.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_FALSE(held.is_finished());
  clock->advance(10s);
  // join's own result wraps the call's result, so the outer one succeeds while the inner one
  // carries the scripted not_found.
  auto result = run(held.join());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Result<void>(std::unexpected(Error::not_found())));
  // The scripted failure left "/a" in place with its content.
  EXPECT_EQ(fake->content("/a"), "1");

  // watch and the deltas keep the Backend's Unsupported defaults.
  EXPECT_EQ(run(remote->watch(std::nullopt)).error(), Error::unsupported());
  EXPECT_FALSE(run(remote->delta_supported()));
}

}  // namespace
}  // namespace ombrix_testing
