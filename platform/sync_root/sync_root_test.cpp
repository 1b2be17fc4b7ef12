/*
 * Tests the sync-root manager on a test machine with a scratch folder. Registration writes and
 * removes the registry keys and serves the root meanwhile; one folder cannot back two roots; bad
 * input and injected faults fail without leaving a registration. A last test checks the identity
 * calls that registration relies on. TearDown clears faults so one armed but never consumed cannot
 * fail a later test.
 */
#include "platform/sync_root/sync_root.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "platform/filter/filter.hpp"
#include "platform/host/host.hpp"
#include "platform/registry/store.hpp"
#include "platform/win32/identity.hpp"
#include "platform/win32/path.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::sync_root {
namespace {

namespace fs = std::filesystem;
using registry::Hive;

class SyncRootTest : public ::testing::Test {
 protected:
  void TearDown() override { faults::clear(); }

  // Fills enough fields that a round trip through the registry compares every kind of value. The
  // modifier, hardlink, protection and sibling settings keep their defaults.
  SyncRootInfo info(std::u16string id, const fs::path& root) {
    return SyncRootInfo{.id = std::move(id), .path = win32::platform_path(root),
                        .display_name_resource = u"Quillmere", .icon_resource = u"icon.dll,-3",
                        .provider_id = u"{6B1C0F7E-2F61-4D7A-9C1B-0A5D3E2F4C11}", .version = u"0.1.0",
                        .hydration_policy = HydrationPolicy::Full, .population_policy = PopulationPolicy::Full,
                        .in_sync_policy = in_sync_policy::kFileLastWriteTime, .allow_pinning = true};
  }
  // Registers the scratch folder itself as the root.
  SyncRootInfo info(std::u16string id) { return info(std::move(id), dir_.path()); }
  // Goes through get_current_sync_roots, so only roots of the current user are listed.
  std::vector<std::u16string> ids() {
    std::vector<SyncRootInfo> roots;
    EXPECT_EQ(get_current_sync_roots(&roots), win32::kOk);
    std::vector<std::u16string> out;
    for (auto& r : roots) out.push_back(r.id);
    return out;
  }

  testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-syncroot"};
};

TEST_F(SyncRootTest, KeysAppearAndVanishWithRegistrationAndTheRootIsServedMeanwhile) {
  std::u16string sid;
  ASSERT_EQ(win32::current_user_sid(&sid), win32::kOk);
  ASSERT_EQ(register_sync_root(info(u"Quillmere!S-1!host.0541574b")), win32::kOk);
  // The id's own key is skipped in the overlap check, and the previous root equals the new one, so
  // nothing is unserved.
  ASSERT_EQ(register_sync_root(info(u"Quillmere!S-1!host.0541574b")), win32::kOk) << "again: nothing changes";
  EXPECT_EQ(ids(), std::vector<std::u16string>{u"Quillmere!S-1!host.0541574b"});
  std::u16string key = std::u16string(kManagerKey) + u"\\Quillmere!S-1!host.0541574b";
  auto& store = machine_.registry();
  EXPECT_EQ(store.get_string(Hive::LocalMachine, key + u"\\UserSyncRoots", sid), win32::platform_path(dir_.path()));
  // 38 characters: two braces, 32 hex digits and four dashes.
  EXPECT_EQ(store.get_string(Hive::LocalMachine, key, u"NamespaceCLSID").value_or(u"").size(), 38u);
  SyncRootInfo read;
  ASSERT_EQ(get_sync_root_information(u"Quillmere!S-1!host.0541574b", &read), win32::kOk);
  // Whole-struct equality shows every field, path included, survives the write and the read.
  EXPECT_EQ(read, info(u"Quillmere!S-1!host.0541574b"));
  ombrix_core::RelPath rel;
  EXPECT_TRUE(filter::Filter::find(dir_.path(), &rel)) << "a registered root is served";

  EXPECT_EQ(unregister_sync_root(u"Quillmere!S-1!host.0541574b"), win32::kOk);
  EXPECT_FALSE(store.key_exists(Hive::LocalMachine, key));
  EXPECT_FALSE(filter::Filter::find(dir_.path(), &rel)) << "and no longer once unregistered";
  // The key is already gone, so delete_tree fails and the call reports kFileNotFound.
  EXPECT_EQ(unregister_sync_root(u"Quillmere!S-1!host.0541574b"), win32::kFileNotFound);
  ASSERT_EQ(register_sync_root(info(u"Other!x")), win32::kOk);
  // unregister_path finds the registration by its folder, whatever its id.
  EXPECT_EQ(unregister_path(win32::platform_path(dir_.path())), win32::kOk);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(unregister_path(win32::platform_path(dir_.path())), win32::kNotUnderSyncRoot);
}

// Root a stays registered while id b tries each folder. Only the sibling folder succeeds, and it
// is unregistered so the next case again sees a alone.
TEST_F(SyncRootTest, OneFolderOneRoot) {
  fs::create_directories(dir_ / "root" / "inner");
  fs::create_directories(dir_ / "other");
  ASSERT_EQ(register_sync_root(info(u"Quillmere!a", dir_ / "root")), win32::kOk);
  struct Case {
    const char* what;
    fs::path folder;
    win32::Hresult expected;
  } cases[] = {
      {"the same folder under another id", dir_ / "root", win32::kAlreadyExists},
      {"a folder inside the root", dir_ / "root" / "inner", win32::kInvalidArg},
      {"a folder holding the root", dir_.path(), win32::kInvalidArg},
      {"a folder beside it", dir_ / "other", win32::kOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(register_sync_root(info(u"Quillmere!b", c.folder)), c.expected) << c.what;
    if (c.expected == win32::kOk) { EXPECT_EQ(unregister_sync_root(u"Quillmere!b"), win32::kOk); }
  }
  EXPECT_EQ(ids(), std::vector<std::u16string>{u"Quillmere!a"});
}

TEST_F(SyncRootTest, RefusesAMissingFolderOrAnEmptyIdAndFailsOnPurpose) {
  EXPECT_EQ(register_sync_root(info(u"Quillmere!x", dir_ / "missing")), win32::kPathNotFound);
  EXPECT_EQ(register_sync_root(info(u"")), win32::kInvalidArg);
  // The SID fault is reached only after the folder check passes, so this proves that order.
  faults::fail_next("current_user_sid", 1, win32::kAccessDenied);
  EXPECT_EQ(register_sync_root(info(u"Quillmere!x")), win32::kAccessDenied);
  // The fault's key must equal the platform path register_sync_root passes to faults::check.
  faults::fail_next("sync_root_manager.register", 1, win32::kFail, win32::platform_path(dir_.path()));
  EXPECT_EQ(register_sync_root(info(u"Quillmere!x")), win32::kFail);
  // Neither failed call left a registration behind.
  EXPECT_TRUE(ids().empty());
  ASSERT_EQ(register_sync_root(info(u"Quillmere!x")), win32::kOk);
  // A count of 1 fails exactly one call; the retry then succeeds.
  faults::fail_next("sync_root_manager.unregister", 1, win32::kAccessDenied, u"Quillmere!x");
  EXPECT_EQ(unregister_sync_root(u"Quillmere!x"), win32::kAccessDenied);
  EXPECT_EQ(unregister_sync_root(u"Quillmere!x"), win32::kOk);
}

// The SID is the same on each call and has the form S-1-5-21- with seven dashes. The executable
// path is /proc/self/exe with slashes turned into backslashes. Faults are cleared at the end
// because this TEST has no fixture TearDown.
TEST(Identity, SidAndExecutableAreStableAndCanFail) {
  std::u16string sid, again;
  ASSERT_EQ(win32::current_user_sid(&sid), win32::kOk);
  ASSERT_EQ(win32::current_user_sid(&again), win32::kOk);
  EXPECT_EQ(sid, again);
  std::string text = ombrix_core::text::utf8_from_utf16(sid);
  EXPECT_TRUE(text.starts_with("S-1-5-21-")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 7) << text;
  std::u16string computer;
  ASSERT_EQ(win32::computer_name(&computer), win32::kOk);
  EXPECT_FALSE(computer.empty());
  std::u16string exe;
  ASSERT_EQ(win32::executable_path(&exe), win32::kOk);
  std::string own = std::filesystem::read_symlink("/proc/self/exe").string();
  std::replace(own.begin(), own.end(), '/', '\\');
  EXPECT_EQ(ombrix_core::text::utf8_from_utf16(exe), own);

  faults::fail_next("current_user_sid", 1, win32::kAccessDenied);
  EXPECT_EQ(win32::current_user_sid(&sid), win32::kAccessDenied);
  faults::fail_next("executable_path", 1, win32::kFileNotFound);
  EXPECT_EQ(win32::executable_path(&exe), win32::kFileNotFound);
  faults::clear();
}

}  // namespace
}  // namespace ombrix_platform::sync_root
