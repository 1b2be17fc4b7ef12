#include "ombrix-core/remote/refusal.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_backend.hpp"

namespace ombrix_core::remote {
namespace {

// One step: the inner back-end's answer to the next `stat` of "/a.txt" (none: the file's record) and to the
// root listings it may cause, and whether the sign-in then counts as refused.
struct Step {
  const char* name;
  std::optional<Error> answer;
  std::optional<Error> root;  // the answer to listings of "/" meanwhile; none: the listing
  bool refused;
};

// A watch over the in-memory back-end holding "/a.txt", on a clock that moves only when told.
class RefusalWatchTest : public ::testing::Test {
 protected:
  RefusalWatchTest() { fake->put_file("/a.txt", "alpha"); }
  std::size_t root_listings() const {
    return std::ranges::count(fake->calls(), ombrix_testing::FakeBackend::Call{"ls", {"/"}});
  }

  runtime::Runtime rt{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ombrix_testing::FakeBackend> fake = std::make_shared<ombrix_testing::FakeBackend>();
  std::shared_ptr<RefusalWatch> watch = std::make_shared<RefusalWatch>(fake, clock);
};

TEST_F(RefusalWatchTest, MarksTheSignInRefusedUntilTheServerLetsARequestIn) {
  Remote remote(watch);
  EXPECT_FALSE(watch->refused());
  const Step steps[] = {
      {"no token", Error::not_authenticated(), std::nullopt, true},
      {"the network failing says nothing of the token", Error::http({}), std::nullopt, true},
      {"an unexpected answer neither", Error::api("status: 500"), std::nullopt, true},
      {"an answer only a signed-in request gets", Error::not_found(), std::nullopt, false},
      {"a path kept from the user, the root readable", Error::permission_denied(), std::nullopt, false},
      {"a token the server no longer takes", Error::permission_denied(), Error::permission_denied(), true},
      {"a success", std::nullopt, std::nullopt, false},
  };
  for (const Step& step : steps) {
    if (step.answer) fake->script({.op = "stat", .path = "/a.txt", .error = step.answer});
    if (step.root) fake->script({.op = "ls", .path = "/", .error = step.root});
    auto stat = runtime::block_on(rt, [](Remote r) -> Task<Result<FileInfo>> { co_return co_await r->stat("/a.txt"); }(remote));
    EXPECT_EQ(fake->pending_scripts(), 0u) << step.name;
    EXPECT_EQ(stat.has_value(), !step.answer) << step.name;
    EXPECT_EQ(watch->refused(), step.refused) << step.name;
    clock->advance(RefusalWatch::kLookFresh);  // each step's denial looks for itself
  }

  // The probe carries no sign-in: it changes nothing either way.
  fake->script({.op = "stat", .path = "/a.txt", .error = Error::not_authenticated()});
  runtime::block_on(rt, [](Remote r) -> Task<void> { (void)co_await r->stat("/a.txt"); }(remote));
  auto version = runtime::block_on(rt, [](Remote r) -> Task<Result<std::string>> { co_return co_await r->probe(); }(remote));
  EXPECT_TRUE(version);
  EXPECT_TRUE(watch->refused());
  auto opened = runtime::block_on(rt, [](Remote r) -> Task<bool> { co_return (co_await r->cat("/a.txt")).has_value(); }(remote));
  EXPECT_TRUE(opened);
  EXPECT_FALSE(watch->refused()) << "a file opened";
}

// A walk over folders the user may not read: the denials that come while the root is looked at wait for that
// one look, and for a few seconds after its answer no denial looks again.
TEST_F(RefusalWatchTest, DenialsShareOneLookAtTheRootForAFewSeconds) {
  fake->script({.op = "stat", .count = ombrix_testing::FakeBackend::Script::forever, .error = Error::permission_denied()});
  auto denied = [](std::shared_ptr<RefusalWatch> watch, std::string path) -> Task<bool> {
    auto stat = co_await watch->stat(std::move(path));
    EXPECT_FALSE(stat);
    co_return watch->refused();  // as the look left it: it ended before this answer came back
  };

  fake->script({.op = "ls", .path = "/", .error = Error::permission_denied()});
  auto latch = fake->hold("ls", "/");
  std::vector<runtime::JoinHandle<bool>> walk;
  for (int i = 0; i < 5; ++i) walk.push_back(runtime::spawn(rt, denied(watch, fmt::format("/d{}/", i))));
  ASSERT_TRUE(ombrix_testing::eventually([&] { return fake->calls().size() == 6 && latch->arrived() == 1; }));
  latch->open();
  for (auto& denial : walk) EXPECT_TRUE(runtime::block_on(rt, denial.join()).value_or(false));
  EXPECT_EQ(root_listings(), 1u);

  // The token works again, and the root can be read: one look, then none for `kLookFresh`.
  runtime::block_on(rt, watch->ls("/"));
  EXPECT_FALSE(watch->refused());
  fake->take_calls();
  clock->advance(RefusalWatch::kLookFresh);
  EXPECT_FALSE(runtime::block_on(rt, denied(watch, "/e/")));
  EXPECT_FALSE(runtime::block_on(rt, denied(watch, "/f/")));
  clock->advance(RefusalWatch::kLookFresh - std::chrono::milliseconds(1));
  EXPECT_FALSE(runtime::block_on(rt, denied(watch, "/g/")));
  EXPECT_EQ(root_listings(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(runtime::block_on(rt, denied(watch, "/h/")));
  EXPECT_EQ(root_listings(), 2u);
}

// Refused while nothing asks the server anything: `look_again` has a look at the root for its caller
// `kLookAgain` after the server last refused, none before, and the mark clears once the token works again.
TEST_F(RefusalWatchTest, LooksAgainWhileRefusedUntilTheTokenWorks) {
  auto look_again = [&] {
    auto look = watch->look_again();
    if (look) runtime::block_on(rt, std::move(*look));
    return look.has_value();
  };
  EXPECT_FALSE(look_again()) << "not refused: nothing to look for";

  fake->script({.op = "stat", .error = Error::permission_denied()});
  fake->script({.op = "ls", .path = "/", .count = 2, .error = Error::permission_denied()});
  (void)runtime::block_on(rt, watch->stat("/a.txt"));
  ASSERT_TRUE(watch->refused());
  EXPECT_EQ(root_listings(), 1u);

  clock->advance(RefusalWatch::kLookAgain - std::chrono::milliseconds(1));
  EXPECT_FALSE(look_again());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(look_again());
  EXPECT_FALSE(look_again()) << "just looked";
  EXPECT_EQ(root_listings(), 2u);
  EXPECT_TRUE(watch->refused()) << "still refused";

  // The token works again: the next look clears the mark.
  clock->advance(RefusalWatch::kLookAgain);
  EXPECT_TRUE(look_again());
  EXPECT_FALSE(watch->refused());
  EXPECT_EQ(root_listings(), 3u);
  EXPECT_FALSE(look_again()) << "no longer refused";
}

// A refused token fails every request: the log says so once as the sign-in turns refused and once as it is
// accepted again, whichever answers turned it and however many requests (some at once) came in between.
TEST_F(RefusalWatchTest, LogsEachTurnOfTheSignInOnce) {
  log::Capture capture;
  auto logged = [&](log::Level level, std::string_view message) {
    auto records = capture.records();
    return std::ranges::count_if(records, [&](const log::Record& r) {
      return r.target == "ombrix_core::remote::refusal" && r.level == level && r.message == message;
    });
  };
  // Four stats of "/a.txt" at once, each answered `answer` (none: the file's record).
  auto four_at_once = [&](std::optional<Error> answer) {
    if (answer) fake->script({.op = "stat", .path = "/a.txt", .count = 4, .error = answer});
    std::vector<runtime::JoinHandle<Result<FileInfo>>> stats;
    for (int i = 0; i < 4; ++i) stats.push_back(runtime::spawn(rt, watch->stat("/a.txt")));
    for (auto& stat : stats) (void)runtime::block_on(rt, stat.join());
  };
  struct Turn {
    const char* name;
    std::function<void()> refuse, accept;
  };
  const Turn turns[] = {
      {"no token, then successes", [&] { four_at_once(Error::not_authenticated()); },
       [&] { four_at_once(std::nullopt); }},
      {"a token the server no longer takes (the root refused too), then a look finds it taken again",
       [&] {
         fake->script({.op = "ls", .path = "/", .error = Error::permission_denied()});
         four_at_once(Error::permission_denied());
       },
       [&] {
         clock->advance(RefusalWatch::kLookAgain);
         auto look = watch->look_again();
         ASSERT_TRUE(look.has_value());
         runtime::block_on(rt, std::move(*look));
       }},
      {"no token, then a file the server says is gone", [&] { four_at_once(Error::not_authenticated()); },
       [&] { four_at_once(Error::not_found()); }},
  };
  int accepted = 0;
  watch->on_accepted([&] { ++accepted; });
  long turned = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Turn& turn : turns) {
      SCOPED_TRACE(turn.name);
      ++turned;
      clock->advance(RefusalWatch::kLookFresh);  // every denial may look
      turn.refuse();
      ASSERT_TRUE(watch->refused());
      four_at_once(Error::http({}));  // the network failing says nothing either way
      EXPECT_EQ(logged(log::Level::Warn, "the server refuses the sign-in"), turned);
      EXPECT_EQ(logged(log::Level::Info, "the server accepts the sign-in again"), turned - 1);
      EXPECT_EQ(accepted, turned - 1);
      turn.accept();
      ASSERT_FALSE(watch->refused());
      EXPECT_EQ(accepted, turned) << "told as the mark cleared";
      four_at_once(std::nullopt);
      EXPECT_EQ(logged(log::Level::Warn, "the server refuses the sign-in"), turned);
      EXPECT_EQ(logged(log::Level::Info, "the server accepts the sign-in again"), turned);
      EXPECT_EQ(accepted, turned);
      EXPECT_EQ(fake->pending_scripts(), 0u);
    }
  }
  auto records = capture.records();
  EXPECT_EQ(std::ranges::count(records, std::string("ombrix_core::remote::refusal"), &log::Record::target), 2 * turned)
      << "no other record of its own";
}

// A watch for a new sign-in after one the server refused: the log's last word is that refusal, so the first
// answer that lets a request in logs the turn, and a refusal adds nothing; the mark itself starts clear (the new
// token is not known to be refused).
TEST_F(RefusalWatchTest, AfterARefusedSignInTheNextOnesFirstAcceptanceIsLogged) {
  struct Case {
    const char* name;
    std::vector<std::optional<Error>> answers;  // to stats of "/a.txt" in turn; none: the file's record
    long accepted_logged;
    int accepted;  // calls of the `on_accepted` action
  } cases[] = {
      {"nothing asked yet", {}, 0, 0},
      {"taken at once", {std::nullopt, std::nullopt}, 1, 0},
      {"refused too, then taken", {Error::not_authenticated(), std::nullopt}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto after = std::make_shared<RefusalWatch>(fake, clock, true);
    int accepted = 0;
    after->on_accepted([&] { ++accepted; });
    EXPECT_FALSE(after->refused());
    for (const auto& answer : c.answers) {
      if (answer) fake->script({.op = "stat", .path = "/a.txt", .error = answer});
      (void)runtime::block_on(rt, after->stat("/a.txt"));
    }
    EXPECT_EQ(after->logged_refused(), c.accepted_logged == 0);
    EXPECT_FALSE(after->refused());
    auto records = capture.records();
    auto count = [&](log::Level level, std::string_view message) {
      return std::ranges::count_if(records, [&](const log::Record& r) { return r.level == level && r.message == message; });
    };
    EXPECT_EQ(count(log::Level::Warn, "the server refuses the sign-in"), 0) << "the log says so already";
    EXPECT_EQ(count(log::Level::Info, "the server accepts the sign-in again"), c.accepted_logged);
    EXPECT_EQ(accepted, c.accepted);
  }
}

}  // namespace
}  // namespace ombrix_core::remote
