/*
 * Tests filter parsing against a table of spec, target and level cases, then the process-wide
 * `enabled` check and how a `Capture` overrides it. The second test changes the shared filter and
 * resets it to "info", the same spec the global state starts with.
 */
#include "ombrix-core/log/log.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::log {
namespace {

TEST(LogFilterTest, LongestMatchingTargetWins) {
  struct Case {
    std::string_view spec, target;
    Level level;
    bool enabled;
  };
  // Trace for "ombrix_core::engine::ledger" passes through the longest match
  // "ombrix_core::engine=trace", while Info for "ombrix_core::remote" falls under
  // "ombrix_core=warn" and is refused.
  const Case cases[] = {
      {"info", "ombrix_core::engine", Level::Info, true},
      {"info", "ombrix_core::engine", Level::Debug, false},
      {"info,ombrix_windows=debug", "ombrix_windows::adapter", Level::Debug, true},
      {"info,ombrix_windows=debug", "ombrix_core::engine", Level::Debug, false},
      {"debug,ombrix_core=warn,ombrix_core::engine=trace", "ombrix_core::engine::ledger", Level::Trace, true},
      {"debug,ombrix_core=warn,ombrix_core::engine=trace", "ombrix_core::remote", Level::Info, false},
      {"ombrix_core", "ombrix_core::x", Level::Trace, true},  // a bare target enables everything under it
      {" WARN , bogus=loud ,", "x", Level::Warn, true},       // malformed directives are skipped
      {"off", "x", Level::Error, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.spec).enabled(c.target, c.level), c.enabled) << c.spec;
}

TEST(LogTest, EnabledFollowsTheFilterAndEveryCaptureSeesAll) {
  set_filter(Filter::parse("warn,ombrix_core::engine=debug"));
  EXPECT_TRUE(enabled("ombrix_core::engine::state", Level::Debug));
  EXPECT_FALSE(enabled("ombrix_core::engine::state", Level::Trace));
  EXPECT_FALSE(enabled("ombrix_core::remote", Level::Info));
  {
    Capture capture;
    // With the capture alive, Trace passes even though the warn default would refuse it.
    EXPECT_TRUE(enabled("ombrix_core::remote", Level::Trace));
    trace("ombrix_core::remote", "seen {}", 1);
    EXPECT_TRUE(capture.contains(Level::Trace, "seen 1"));
  }
  EXPECT_FALSE(enabled("ombrix_core::remote", Level::Trace));
  // Put back the initial filter so later tests in the same process see the starting state.
  set_filter(Filter::parse("info"));
}

}  // namespace
}  // namespace ombrix_core::log
