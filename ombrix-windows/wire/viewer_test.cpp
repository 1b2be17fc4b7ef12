/*
 * Tests `report` alone over a channel, then `shown_folders` and the spawned thread against the
 * process's simulated Explorer windows, with `faults::fail_next` failing one COM call. The fixture
 * enters a single-threaded apartment on the test thread, as the viewer thread does. Each test
 * starts and ends with all windows closed, because the window list is shared across the process.
 */
#include "ombrix-windows/wire/viewer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "platform/com/com.hpp"
#include "platform/faults/faults.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/win32/path.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows::wire::viewer {
namespace {

using testing::ElementsAre;
using testing::Pair;

// Takes every message already waiting without blocking, as (path text, newly) pairs that the
// matchers can compare.
std::vector<std::pair<std::string, bool>> drain(ombrix_core::runtime::Receiver<std::pair<RelPath, bool>>& rx) {
  std::vector<std::pair<std::string, bool>> out;
  while (auto m = rx.try_recv()) out.emplace_back(m->first.str(), m->second);
  return out;
}

TEST(Report, SaysNewlyShownOnlyForFoldersThePreviousPollLacked) {
  auto [tx, rx] = ombrix_core::runtime::channel<std::pair<RelPath, bool>>();
  std::set<RelPath> previous;
  // Given as b, a; sent as a, b because the set orders them.
  ASSERT_TRUE(report({RelPath("b"), RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", true), Pair("b", true)));
  // a was in the previous poll, so it is sent again but not as new.
  ASSERT_TRUE(report({RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", false)));
  // A failed poll reports nothing and forgets: what shows next is new again.
  ASSERT_TRUE(report({}, previous, tx));
  ASSERT_TRUE(report({RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", true)));

  { auto gone = std::move(rx); }
  EXPECT_FALSE(report({RelPath("a")}, previous, tx));
}

namespace shell = ombrix_platform::shell;
namespace faults = ombrix_platform::faults;
namespace com = ombrix_platform::com;

// Explorer windows on folders under a root and elsewhere; the simulated Explorer is the process's, so each
// test starts and ends with none open.
class ExplorerWindows : public testing::Test {
 protected:
  void SetUp() override {
    shell::close_all_windows();
    // This thread polls as the viewer's does: in a single-threaded apartment.
    ASSERT_TRUE(ombrix_platform::win32::succeeded(com::initialize(com::Apartment::SingleThreaded)));
  }
  void TearDown() override {
    com::uninitialize();
    shell::close_all_windows();
    faults::clear();
  }
  int show(const std::filesystem::path& folder) { return shell::open_window(shell::file_url(folder)); }

  ombrix_testing::ScratchDir dir_{"ombrix-viewer"};
  std::filesystem::path local_ = dir_ / "Quillmere";
  PlatformPath root_ = ombrix_platform::win32::platform_path(local_);
};

TEST_F(ExplorerWindows, APollFindsTheFoldersShownUnderTheRoot) {
  show(local_ / "My Docs");
  show(local_);
  show(local_ / "My Docs");
  show(dir_ / "Other");
  shell::open_window(u"search-ms:query=x");
  // The two windows on "My Docs" count once; the window outside the root and the non-file
  // "search-ms:" location are left out; the root itself is RelPath("").
  EXPECT_EQ(shown_folders(root_), (std::set<RelPath>{RelPath(""), RelPath("My Docs")}));

  // Fails the URL read only for the window showing the root, so the root drops out while "My Docs"
  // stays.
  faults::fail_next("get_location_url", 1, ombrix_platform::win32::kFail, shell::file_url(local_));
  EXPECT_EQ(shown_folders(root_), std::set<RelPath>{RelPath("My Docs")}) << "a window that cannot be read is passed over";
  // A failed count fails the whole poll with none, not an empty set.
  faults::fail_next("get_count", 1, ombrix_platform::win32::kFail);
  EXPECT_EQ(shown_folders(root_), std::nullopt);
}

TEST_F(ExplorerWindows, TheThreadReportsEveryPollAndNewlyShownAfterAFailedOne) {
  auto [tx, rx] = ombrix_core::runtime::channel<std::pair<RelPath, bool>>();
  show(local_ / "a");
  // A 5 ms interval keeps several polls within the test's wait.
  ASSERT_TRUE(spawn(root_, std::move(tx), std::chrono::milliseconds(5)));
  std::vector<std::pair<std::string, bool>> seen;
  auto until = [&](auto done) {
    return ombrix_testing::eventually([&] {
      for (auto& m : drain(rx)) seen.push_back(m);
      return done();
    });
  };
  ASSERT_TRUE(until([&] { return seen.size() >= 3; }));
  // The first poll reports a as new; each later poll reports it again as not new.
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3),
              ElementsAre(Pair("a", true), Pair("a", false), Pair("a", false)));

  // One failed count gives a poll that sends nothing and empties `previous`, so the next poll
  // reports a as new: two newly-shown messages in all.
  faults::fail_next("get_count", 1, ombrix_platform::win32::kFail);
  std::size_t before = seen.size();
  const std::pair<std::string, bool> newly("a", true);
  ASSERT_TRUE(until([&] { return std::count(seen.begin() + before, seen.end(), newly) > 0; }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), newly), 2);
}

TEST_F(ExplorerWindows, AThreadWithoutComSaysSoAndReportsNothing) {
  ombrix_core::log::Capture log;
  auto [tx, rx] = ombrix_core::runtime::channel<std::pair<RelPath, bool>>();
  show(local_);
  faults::fail_next("initialize", 1, ombrix_platform::win32::kOutOfMemory);
  // `spawn` still succeeds, because the COM failure happens inside the started thread.
  ASSERT_TRUE(spawn(root_, std::move(tx), std::chrono::milliseconds(5)));
  EXPECT_TRUE(ombrix_testing::eventually([&] {
    return log.contains(ombrix_core::log::Level::Error,
                        "viewer CoInitializeEx: " + ombrix_platform::win32::hresult_text(ombrix_platform::win32::kOutOfMemory));
  }));
  // Although a window shows the root, nothing is sent: the thread ended before its first poll.
  EXPECT_THAT(drain(rx), testing::IsEmpty());
}

}  // namespace
}  // namespace ombrix_windows::wire::viewer
