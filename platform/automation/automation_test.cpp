/*
 * Tests `Automation` against a `FakeProvider` serving a scratch root on a `TestMachine`. The
 * fixture creates the root folder during member initialisation, before the provider and the
 * automation that use it are built. Each test installs provider callbacks, connects, places
 * placeholders with `place`, then drives the automation and checks what the provider was asked,
 * the placeholder states, and the files left on disk.
 */
#include "platform/automation/automation.hpp"

#include <gtest/gtest.h>

#include <future>

#include "ombrix-core/text/text.hpp"
#include "platform/shell/explorer.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::automation {
namespace {

namespace cf = cloud_files;
using filter::FakeProvider;

class AutomationTest : public ::testing::Test {
 protected:
  // An empty base means the root itself.
  void place(const std::string& base, std::vector<cf::PlaceholderCreateInfo> entries) {
    auto path = base.empty() ? root_ : root_ / base;
    ASSERT_EQ(cf::create_placeholders(win32::platform_path(path), entries, 0, nullptr), win32::kOk);
  }

  testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-automate"};
  std::filesystem::path root_ = dir_ / "root";
  // Evaluated in declaration order, so the root folder exists before `provider_` is constructed on
  // it.
  bool made_ = std::filesystem::create_directory(root_);
  std::unique_ptr<FakeProvider> provider_ = std::make_unique<FakeProvider>(root_);
  Automation automation_{provider_->filter()};
};

TEST_F(AutomationTest, ExplorerDeletesAFolderDeepestFirstAndRecyclesThroughTheProvider) {
  std::vector<std::string> asked;
  std::mutex mu;
  // Guarded by `mu` because the delete callback may run on another thread than the test.
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    std::lock_guard lock(mu);
    asked.push_back(provider_->relative(info.normalized_path));
    FakeProvider::ack(info, cf::OperationType::AckDelete, 0);
  };
  cf::CallbackParameters::Rename recycled;
  provider_->on_rename = [&](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    recycled = p.rename;
    FakeProvider::ack(info, cf::OperationType::AckRename, 0);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("d", -1, true), FakeProvider::entry("r.txt", 1)});
  place("d", {FakeProvider::entry("x", 1)});
  ASSERT_TRUE(automation_.remove(RelPath("d")));
  // The child "d/x" is deleted before its folder "d".
  EXPECT_EQ(asked, (std::vector<std::string>{"d/x", "d"}));

  ASSERT_TRUE(automation_.recycle(RelPath("r.txt")));
  // Only the source is in scope, since the recycle bin lies outside the root.
  EXPECT_EQ(recycled.flags, cf::rename_flags::kSourceInScope) << "the target is outside the root";
  std::string target = ombrix_core::text::utf8_from_utf16(recycled.target_path);
  EXPECT_TRUE(target.starts_with("\\$Recycle.Bin\\S-1-5-21-")) << target;
  // The recycled file turns up in "root.recycle" beside the root and is gone from the root.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "root.recycle" / "r.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "r.txt"));
}

TEST_F(AutomationTest, WritesPinsHoldsAndShowsFolders) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("a.txt", 3)});
  provider_->serve("a.txt", "abc");
  namespace ps = cf::placeholder_state;
  // An unread placeholder is in sync and partial.
  EXPECT_EQ(automation_.placeholder_state(RelPath("a.txt")).value(), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  using State = std::pair<std::string, std::string>;
  EXPECT_EQ(automation_.state_text(RelPath("a.txt")).value(), (State{"placeholder,in-sync,partial", "unspecified"}));
  ASSERT_TRUE(automation_.pin(RelPath("a.txt")));
  // Reading a pinned placeholder hydrates it, so the partial bit is gone in the next check.
  EXPECT_EQ(automation_.read_file(RelPath("a.txt")).value(), "abc");
  EXPECT_EQ(automation_.state_text(RelPath("a.txt")).value(), (State{"placeholder,in-sync", "pinned"}));
  ASSERT_TRUE(automation_.write_file(RelPath("a.txt"), "new"));
  // After the program's write only the placeholder bit is left: the file is no longer in sync.
  EXPECT_EQ(automation_.placeholder_state(RelPath("a.txt")).value(), ps::kPlaceholder);
  ASSERT_TRUE(automation_.write_file(RelPath("plain.txt"), "p"));
  EXPECT_EQ(automation_.state_text(RelPath("plain.txt")).value(), (State{"plain", "unspecified"}));

  auto held = automation_.hold(RelPath("a.txt"));
  ASSERT_TRUE(held);
  // While held, the file counts one open descriptor; after release it counts none, and a second
  // release of the same handle gives EBADF.
  EXPECT_EQ(automation_.filter().open_count(RelPath("a.txt")), 1);
  ASSERT_TRUE(automation_.release(*held));
  EXPECT_EQ(automation_.filter().open_count(RelPath("a.txt")), 0);
  EXPECT_EQ(automation_.release(*held).error(), EBADF);

  shell::close_all_windows();
  // "My Docs" is never placed; the window still opens on the URL of where it would be.
  automation_.show_in_explorer(RelPath("My Docs"));
  EXPECT_EQ(shell::window_locations(), std::vector<std::u16string>{shell::file_url(root_ / "My Docs")});
  shell::close_all_windows();
}

// Every operation names what the provider has not shown yet as a program does: each folder on the way is
// populated, and the name is found, never taken for a new plain file.
TEST_F(AutomationTest, NamesInFoldersThatPopulateOnDemandAreLookedUp) {
  // Serves each folder's names on demand, placing them one at a time, and disables further
  // on-demand population of that folder.
  provider_->on_populate = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    std::string dir = provider_->relative(info.normalized_path);
    std::vector<cf::PlaceholderCreateInfo> entries;
    if (dir.empty()) entries = {FakeProvider::entry("d", -1)};
    if (dir == "d") entries = {FakeProvider::entry("sub", -1), FakeProvider::entry("g.txt", 3)};
    if (dir == "d/sub") entries = {FakeProvider::entry("f.txt", 3)};
    for (auto& e : entries) {
      std::vector<cf::PlaceholderCreateInfo> one{e};
      cf::create_placeholders(info.normalized_path, one, 0, nullptr);  // a name placed already stays
    }
    FakeProvider::transfer_placeholders(info, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, 0);
  };
  provider_->serve("d/sub/f.txt", "fff");
  ASSERT_EQ(provider_->connect(), win32::kOk);
  // Reading the nested file first populates the root, "d" and "d/sub" in turn.
  EXPECT_EQ(automation_.read_file(RelPath("d/sub/f.txt")).value_or("(failed)"), "fff");
  // "d/g.txt" exists only on the server until population, so this write must find it rather than
  // create a plain file.
  ASSERT_TRUE(automation_.write_file(RelPath("d/g.txt"), "mine"));
  auto state = automation_.filter().stored_state(RelPath("d/g.txt"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->placeholder) << "the server's file, written by the program, not a new plain one";
  EXPECT_FALSE(state->in_sync);
  EXPECT_EQ(automation_.state_text(RelPath("d/sub")).value().first, "placeholder,in-sync");
  // A name the populated folder does not hold gives ENOENT.
  EXPECT_EQ(automation_.read_file(RelPath("d/none")).error(), ENOENT);
}

// The fetch handler blocks, the read is given up, and it fails with EINTR. A later transfer for
// that fetch is refused as cancelled, and once the read has returned nothing is left to give up.
TEST_F(AutomationTest, AReadGivenUpFailsAndItsRequestIsCancelled) {
  std::promise<cf::CallbackInfo> fetching;
  std::promise<void> release;
  provider_->on_fetch = [&, released = release.get_future().share()](const cf::CallbackInfo& info,
                                                                       const cf::CallbackParameters&) {
    fetching.set_value(info);
    released.wait();
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("a.txt", 5)});
  auto reader = std::async(std::launch::async, [&] { return automation_.read_file(RelPath("a.txt")); });
  auto info = fetching.get_future().get();
  EXPECT_EQ(automation_.give_up(RelPath("a.txt")), 1);
  EXPECT_EQ(reader.get().error(), EINTR);
  // The data transfer arrives after the reader gave up, so the platform refuses it as cancelled.
  EXPECT_EQ(FakeProvider::transfer(info, 0, "hello"), win32::kRequestCanceled);
  release.set_value();
  // `read_file` removed its entry before returning, so the count is 0.
  EXPECT_EQ(automation_.give_up(RelPath("a.txt")), 0) << "nobody reads it now";
}

}  // namespace
}  // namespace ombrix_platform::automation
