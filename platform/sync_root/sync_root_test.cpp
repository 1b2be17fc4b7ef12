#include "platform/sync_root/sync_root.hpp"

#include <gtest/gtest.h>

#include "platform/registry/registry.hpp"
#include "platform/win32/identity.hpp"
#include "platform/win32/wide.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::sync_root {
namespace {

using registry::Hive;

class SyncRootTest : public ::testing::Test {
 protected:
  void SetUp() override { registry::set_machine(registry_); }
  void TearDown() override { registry::set_machine(nullptr); }

  SyncRootInfo info(std::u16string id) {
    return SyncRootInfo{.id = std::move(id), .path = win32::platform_path(dir_.path()),
                        .display_name_resource = u"Quillmere", .icon_resource = u"icon.dll,-3",
                        .provider_id = u"{6B1C0F7E-2F61-4D7A-9C1B-0A5D3E2F4C11}", .version = u"0.1.0",
                        .hydration_policy = HydrationPolicy::Full, .population_policy = PopulationPolicy::Full,
                        .in_sync_policy = in_sync_policy::kFileLastWriteTime, .allow_pinning = true};
  }

  std::shared_ptr<registry::Registry> registry_ = std::make_shared<registry::Registry>();
  ombrix_testing::ScratchDir dir_{"ombrix-syncroot"};
};

TEST_F(SyncRootTest, KeysAppearAndVanishWithRegistration) {
  auto sid = win32::current_user_sid().value();
  ASSERT_EQ(register_sync_root(info(u"Quillmere!S-1!host.0541574b")), win32::kOk);
  ASSERT_EQ(register_sync_root(info(u"Other!x")), win32::kOk);
  EXPECT_EQ(registered_ids(), (std::vector<std::u16string>{u"Other!x", u"Quillmere!S-1!host.0541574b"}));
  std::u16string key = std::u16string(kManagerKey) + u"\\Quillmere!S-1!host.0541574b";
  auto root = registry_->get_value(Hive::LocalMachine, key + u"\\UserSyncRoots", sid);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root->as_string(), win32::platform_path(dir_.path()));
  auto clsid = registry_->get_value(Hive::LocalMachine, key, u"NamespaceCLSID");
  ASSERT_TRUE(clsid);
  EXPECT_EQ(clsid->as_string()->size(), 38u);
  EXPECT_EQ(registration(u"Quillmere!S-1!host.0541574b"), info(u"Quillmere!S-1!host.0541574b"));

  EXPECT_EQ(unregister_sync_root(u"Quillmere!S-1!host.0541574b"), win32::kOk);
  EXPECT_FALSE(registry_->key_exists(Hive::LocalMachine, key));
  EXPECT_EQ(unregister_sync_root(u"Quillmere!S-1!host.0541574b"), win32::kFileNotFound);
  EXPECT_EQ(unregister_path(win32::platform_path(dir_.path())), win32::kOk) << "the other one has the same root";
  EXPECT_TRUE(registered_ids().empty());
  EXPECT_EQ(unregister_path(win32::platform_path(dir_.path())), win32::kNotUnderSyncRoot);
}

TEST_F(SyncRootTest, RefusesAMissingFolderOrAnEmptyId) {
  auto missing = info(u"Quillmere!x");
  missing.path = win32::platform_path(dir_ / "missing");
  EXPECT_EQ(register_sync_root(missing), win32::kPathNotFound);
  EXPECT_EQ(register_sync_root(info(u"")), win32::kInvalidArg);
  EXPECT_TRUE(registered_ids().empty());
}

TEST(Identity, SidIsStableAndShapedAsTheUsersSid) {
  auto sid = win32::current_user_sid();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, win32::current_user_sid().value());
  std::string text = win32::narrow(*sid);
  EXPECT_TRUE(text.starts_with("S-1-5-21-")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 7) << text;
  EXPECT_FALSE(win32::computer_name().empty());
}

}  // namespace
}  // namespace ombrix_platform::sync_root
