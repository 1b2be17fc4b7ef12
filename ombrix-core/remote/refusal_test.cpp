#include "ombrix-core/remote/refusal.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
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

TEST(RefusalWatchTest, MarksTheSignInRefusedUntilTheServerLetsARequestIn) {
  runtime::Runtime rt(2);
  auto fake = std::make_shared<ombrix_testing::FakeBackend>();
  fake->put_file("/a.txt", "alpha");
  auto watch = std::make_shared<RefusalWatch>(fake);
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

}  // namespace
}  // namespace ombrix_core::remote
