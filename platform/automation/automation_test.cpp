#include "platform/automation/automation.hpp"

#include <gtest/gtest.h>

#include "platform/filter/fake_provider.hpp"
#include "platform/shell/shell.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::automation {
namespace {

namespace cf = cloud_files;
using filter::FakeProvider;

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter_ = filter::Filter::open(filter::Options{dir_ / "root", dir_ / "root"}).value();
    provider_ = std::make_unique<FakeProvider>(dir_ / "root");
  }
  void place(const std::string& base, std::vector<cf::PlaceholderCreateInfo> entries) {
    auto path = base.empty() ? dir_ / "root" : dir_ / "root" / base;
    ASSERT_EQ(cf::create_placeholders(win32::platform_path(path), entries, 0, nullptr), win32::kOk);
  }

  ombrix_testing::ScratchDir dir_{"ombrix-automate"};
  bool made_ = std::filesystem::create_directory(dir_ / "root");
  std::shared_ptr<filter::Filter> filter_;
  std::unique_ptr<FakeProvider> provider_;
};

TEST_F(AutomationTest, ExplorerDeletesAFolderDeepestFirstAndRecyclesThroughTheProvider) {
  std::vector<std::string> asked;
  std::mutex mu;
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
  Automation automation(filter_);
  ASSERT_TRUE(automation.remove(RelPath("d")));
  EXPECT_EQ(asked, (std::vector<std::string>{"d/x", "d"}));

  ASSERT_TRUE(automation.recycle(RelPath("r.txt")));
  EXPECT_EQ(recycled.flags, cf::rename_flags::kSourceInScope) << "the target is outside the root";
  std::string target = win32::narrow(recycled.target_path);
  EXPECT_TRUE(target.starts_with("\\$Recycle.Bin\\S-1-5-21-")) << target;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "root.recycle" / "r.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "root" / "r.txt"));
}

TEST_F(AutomationTest, WritesPinsAndShowsFolders) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("a.txt", 3)});
  provider_->serve("a.txt", "abc");
  Automation automation(filter_);
  namespace ps = cf::placeholder_state;
  EXPECT_EQ(automation.placeholder_state(RelPath("a.txt")).value(), ps::kPlaceholder | ps::kInSync | ps::kPartial);
  ASSERT_TRUE(automation.pin(RelPath("a.txt")));
  EXPECT_EQ(automation.read_file(RelPath("a.txt")).value(), "abc");
  ASSERT_TRUE(automation.write_file(RelPath("a.txt"), "new"));
  EXPECT_EQ(automation.placeholder_state(RelPath("a.txt")).value(), ps::kPlaceholder);
  ASSERT_TRUE(automation.write_file(RelPath("plain.txt"), "p"));
  EXPECT_EQ(automation.placeholder_state(RelPath("plain.txt")).value(), ps::kNoStates);

  shell::close_all_windows();
  automation.show_in_explorer(RelPath("My Docs"));
  EXPECT_EQ(shell::window_locations(), std::vector<std::u16string>{shell::file_url(dir_ / "root" / "My Docs")});
  shell::close_all_windows();
}

}  // namespace
}  // namespace ombrix_platform::automation
