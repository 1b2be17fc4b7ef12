/*
 * Tests the panic guards and the panic hook. `catch_panic` turns values and thrown payloads of
 * every kind into an expected, lets operation_aborted pass, and logs nothing itself. The runtime's
 * own reports, from a task and from a blocking job, go to the hook instead of the log.
 */
#include "ombrix-core/runtime/panic.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core::runtime {
namespace {

// The error a cancelled pending operation ends with.
boost::system::system_error aborted() { return boost::system::system_error(boost::asio::error::operation_aborted); }

TEST(CatchPanic, GivesTheValueOrTheTextOfWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<int()> f;
    std::expected<int, std::string> result;
  } cases[] = {
      {"value", [] { return 7; }, 7},
      {"panic", []() -> int { throw Panic("broken invariant"); }, std::unexpected("broken invariant")},
      {"std::exception", []() -> int { throw std::runtime_error("io"); }, std::unexpected("io")},
      {"a thrown string", []() -> int { throw std::string("text"); }, std::unexpected("text")},
      {"a thrown literal", []() -> int { throw "literal"; }, std::unexpected("literal")},
      {"no text", []() -> int { throw 42; }, std::unexpected("non-string panic payload")},
      {"another error code", []() -> int { throw boost::system::system_error(boost::asio::error::eof); },
       std::unexpected(boost::system::system_error(boost::asio::error::eof).what())},
  };
  for (const Case& c : cases) EXPECT_EQ(catch_panic(c.f), c.result) << c.name;

  int ran = 0;
  // A void callable gives an empty expected once it has run.
  EXPECT_TRUE(catch_panic([&] { ++ran; }).has_value());
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(catch_panic([]() -> int { throw aborted(); }), boost::system::system_error)
      << "a cancellation is not a failure";
}

TEST(CatchPanic, ATaskGivesItsValueOrItsPanicAndACancelledOneEndsCancelled) {
  Runtime rt(2);
  log::Capture logs;
  auto value = block_on(rt, catch_panic([]() -> Task<int> { co_return 5; }()));
  EXPECT_EQ(value, 5);
  auto failed = block_on(rt, catch_panic([]() -> Task<void> {
    throw Panic("half done");
    co_return;
  }()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "half done");
  EXPECT_TRUE(logs.records().empty()) << "the guard reports nothing itself";

  // `tx` stays alive, so the receive stays pending until the abort; the abort's operation_aborted
  // passes through catch_panic, and the task ends Cancelled instead of returning false.
  auto [tx, rx] = channel<int>();
  auto waiting = spawn(rt, [](Receiver<int> rx) -> Task<bool> {
    auto got = co_await catch_panic(rx.recv());
    co_return got.has_value();
  }(std::move(rx)));
  waiting.abort();
  auto ended = block_on(rt, waiting.join());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, JoinError::Kind::Cancelled);
  EXPECT_TRUE(logs.records().empty());
}

TEST(PanicHook, ReceivesEveryPanicTheRuntimeReportsInPlaceOfTheLogRecord) {
  Runtime rt(2);
  log::Capture logs;
  std::mutex mutex;
  std::vector<std::string> hooked;
  PanicHook before = set_panic_hook([&](std::string_view text) {
    std::lock_guard lock(mutex);
    hooked.emplace_back(text);
  });
  EXPECT_FALSE(before) << "no hook until the program sets one";
  auto task = spawn(rt, []() -> Task<void> {
    throw Panic("in a task");
    co_return;
  }());
  block_on(rt, task.join());
  auto job = block_on(rt, [](Runtime* rt) -> Task<std::expected<Unit, JoinError>> {
    // `throw 1` carries no text, so the hook gets kNonStringPanic.
    co_return co_await spawn_blocking(*rt, [] { throw 1; });
  }(&rt));
  EXPECT_FALSE(job.has_value());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(hooked, (std::vector<std::string>{"in a task", "non-string panic payload"}));
  }
  EXPECT_FALSE(logs.mentions("panic")) << "the hook writes the record";

  // Returns the test's hook (non-empty) and restores the default log record.
  EXPECT_TRUE(set_panic_hook(nullptr));
  report_panic("after");
  EXPECT_TRUE(logs.contains(log::Level::Error, "panic: after"));
  std::lock_guard lock(mutex);
  // Still 2: the removed hook did not receive "after".
  EXPECT_EQ(hooked.size(), 2u);
}

}  // namespace
}  // namespace ombrix_core::runtime
