#include "ombrix-windows/wire/viewer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix_windows::wire::viewer {
namespace {

using testing::ElementsAre;
using testing::Pair;

std::vector<std::pair<std::string, bool>> drain(ombrix_core::runtime::Receiver<std::pair<RelPath, bool>>& rx) {
  std::vector<std::pair<std::string, bool>> out;
  while (auto m = rx.try_recv()) out.emplace_back(m->first.str(), m->second);
  return out;
}

TEST(Report, SaysNewlyShownOnlyForFoldersThePreviousPollLacked) {
  auto [tx, rx] = ombrix_core::runtime::channel<std::pair<RelPath, bool>>();
  std::set<RelPath> previous;
  ASSERT_TRUE(report({RelPath("b"), RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", true), Pair("b", true)));
  ASSERT_TRUE(report({RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", false)));
  // A failed poll reports nothing and forgets: what shows next is new again.
  ASSERT_TRUE(report({}, previous, tx));
  ASSERT_TRUE(report({RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", true)));

  { auto gone = std::move(rx); }
  EXPECT_FALSE(report({RelPath("a")}, previous, tx));
}

}  // namespace
}  // namespace ombrix_windows::wire::viewer
