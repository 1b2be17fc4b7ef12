/*
 * Checks the shell wiring in two layers. The pure functions (`id_of`, `without_password`,
 * `default_icon`) get fixed inputs. The registry-touching calls run against a test machine whose
 * registry starts empty, and the results are read back through the sync-root manager's registry
 * key. `faults::fail_next` makes one named platform call fail, optionally only for one argument,
 * and `TearDown` clears it so nothing leaks into the next test. The autostart entry is also
 * checked end to end: this binary is re-run in a child process, and the entry it writes is
 * launched as a desktop session would launch it.
 */
#include "ombrix-windows/wire/shell.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "platform/host/host.hpp"
#include "platform/registry/registry.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/identity.hpp"
#include "platform/win32/path.hpp"
#include "testing/platform/desktop_session.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows::wire::shell {
namespace {

// A fixed SID, so the expected ids below can be literal strings; the machine tests use `sid()`
// instead.
constexpr std::string_view kSid = "S-1-5-21-1-2-3-1001";

// One `id_of` case; `name` becomes the generated test's name through `PrintTo` and
// `PrintToStringParamName`.
struct IdCase {
  const char* name;
  std::string_view provider, account, lowered_root;
  std::string_view id;
};
// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class SyncRootId : public testing::TestWithParam<IdCase> {};

TEST_P(SyncRootId, NamesProviderUserAccountAndFolder) {
  const IdCase& c = GetParam();
  // `id_of` takes the root already lower-cased and the SID as text, so these cases pin the '!'
  // replacement and the hash formatting without any filesystem or SID lookup.
  EXPECT_EQ(id_of(c.provider, kSid, c.account, c.lowered_root), c.id);
}

// BangsBecomeUnderscores shows '!' replaced in both provider and account while the three
// separators stay. HashKeepsLeadingZeros pins the 8-digit padding ("008662d6"). The cases with
// root "abc" share one hash suffix, so among them only the account part differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncRootId,
    testing::Values(
        IdCase{"BangsBecomeUnderscores", "My!Drive", "srv!01", "abc", "My_Drive!S-1-5-21-1-2-3-1001!srv_01.0541574b"},
        IdCase{"HashKeepsLeadingZeros", "Quillmere", "files.example.com", "c:\\users\\ann\\q77800",
               "Quillmere!S-1-5-21-1-2-3-1001!files.example.com.008662d6"},
        IdCase{"PasswordLeftOut", "Quillmere", "ann:s3cret@files.example.com:8443", "abc",
               "Quillmere!S-1-5-21-1-2-3-1001!ann@files.example.com:8443.0541574b"},
        IdCase{"UserKept", "Quillmere", "ann@sftp.example.com", "abc",
               "Quillmere!S-1-5-21-1-2-3-1001!ann@sftp.example.com.0541574b"},
        IdCase{"EmptyAccount", "Quillmere", "", "abc", "Quillmere!S-1-5-21-1-2-3-1001!.0541574b"}),
    testing::PrintToStringParamName());

// Only text before an '@' can be cut: "host:8443" has no '@' and keeps its port, and ":pw@host"
// with an empty user leaves "@host".
TEST(WithoutPassword, DropsOnlyWhatFollowsTheUsersColon) {
  EXPECT_EQ(without_password("host:8443"), "host:8443");
  EXPECT_EQ(without_password("ann@host"), "ann@host");
  EXPECT_EQ(without_password("ann:pw@host"), "ann@host");
  EXPECT_EQ(without_password(":pw@host"), "@host");
  // The host follows the last '@': a password holding '@' or ':' is gone whole.
  EXPECT_EQ(without_password("ann:p@ss:w@host:22"), "ann@host:22");
}

TEST(DefaultIcon, ComesFromSystemRootOrCWindows) {
  // `keep` copies the value, since a later `setenv` may overwrite the storage `saved` points at.
  const char* saved = std::getenv("SystemRoot");
  std::string keep = saved ? saved : "";
  ::setenv("SystemRoot", "D:\\Win", 1);
  EXPECT_EQ(default_icon(), "D:\\Win\\system32\\imageres.dll,-3");
  ::setenv("SystemRoot", "\xff", 1);
  EXPECT_EQ(default_icon(), "C:\\Windows\\system32\\imageres.dll,-3");
  ::unsetenv("SystemRoot");
  EXPECT_EQ(default_icon(), "C:\\Windows\\system32\\imageres.dll,-3");
  // Restores the caller's environment; when there was no value, the `unsetenv` above already left
  // it absent.
  if (saved) ::setenv("SystemRoot", keep.c_str(), 1);
}

namespace log = ombrix_core::log;
namespace reg = ombrix_platform::registry;
namespace sr = ombrix_platform::sync_root;
namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;
namespace faults = ombrix_platform::faults;

// A machine of the test's own (its registry starts empty) and folders to register.
class ShellOnTheMachine : public testing::Test {
 protected:
  // Drops any injected failure that a test left unconsumed, so it cannot fire in the next test.
  void TearDown() override { faults::clear(); }

  // Creates the folder under the scratch directory and returns it in platform form, ready to pass
  // to `register_root`.
  PlatformPath folder(std::string_view name) {
    std::filesystem::create_directories(dir_ / name);
    return win32::platform_path(dir_ / name);
  }
  // Yields "(no SID)" when the SID cannot be read, so the helper can sit inline in string
  // concatenation.
  std::string sid() { return current_user_sid().value_or("(no SID)"); }
  // Lists every subkey name of the sync-root manager key, including ones only written straight
  // into the registry; a key that cannot be opened reads as an empty list.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    reg::Key manager = 0;
    if (win32::failed(reg::open_key(reg::hkey::kLocalMachine, sr::kManagerKey, reg::access::kRead, &manager))) return out;
    std::u16string name;
    // Enumerates by index and stops at the first index that fails.
    for (std::uint32_t i = 0; win32::succeeded(reg::enum_key(manager, i, &name)); ++i) out.push_back(text::utf8_from_utf16(name));
    reg::close_key(manager);
    return out;
  }
  // A registration another user of the computer made: only the registry knows of it here.
  void registered_by_someone_else(std::string_view id) {
    reg::Key key = 0;
    // Writes only manager key\{id}\UserSyncRoots with a value named by another SID. The sweep can
    // therefore find the registration by its key name although no manager call made it.
    std::u16string path = std::u16string(sr::kManagerKey) + u"\\" + text::utf16_from_utf8(id) + u"\\UserSyncRoots";
    ASSERT_EQ(reg::create_key(reg::hkey::kLocalMachine, path, reg::access::kReadWrite, &key), win32::kOk);
    ASSERT_EQ(reg::set_value(key, u"S-1-5-21-9-9-9-1002", reg::Value::string(u"\\home\\bob\\Quillmere")), win32::kOk);
    reg::close_key(key);
  }

  ombrix_platform::testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-wire-shell"};
  // Captures log records for the whole test, so `log_.contains` can check what `register_root` and
  // `vacuum` wrote.
  log::Capture log_;
};

TEST_F(ShellOnTheMachine, RegistersTheRootWithTheProgramsPolicies) {
  PlatformPath root = folder("Quillmere");
  // Every field is set away from its default (own icon, pinning off), so the read-back proves each
  // one is passed through.
  Registration r{.id = "Work!" + sid() + "!host.00000001", .display_name = "Work", .icon = "C:\\q.ico,0",
                 .allow_pinning = false};
  ASSERT_TRUE(register_root(root, r));
  EXPECT_TRUE(log_.contains(log::Level::Debug,
                            fmt::format("shell register id={} root={} icon=C:\\q.ico,0", r.id, text::utf8_from_utf16(root))));
  sr::SyncRootInfo info;
  ASSERT_EQ(sr::get_sync_root_information(text::utf16_from_utf8(r.id), &info), win32::kOk);
  // Besides the `Registration` fields, the read-back checks the fixed policies: full hydration and
  // population, in-sync by last-write time, and version "0.1.0".
  EXPECT_EQ(info, (sr::SyncRootInfo{.id = text::utf16_from_utf8(r.id),
                                    .path = root,
                                    .display_name_resource = u"Work",
                                    .icon_resource = u"C:\\q.ico,0",
                                    .provider_id = text::utf16_from_utf8(kProviderId),
                                    .version = u"0.1.0",
                                    .hydration_policy = sr::HydrationPolicy::Full,
                                    .population_policy = sr::PopulationPolicy::Full,
                                    .in_sync_policy = sr::in_sync_policy::kFileLastWriteTime,
                                    .allow_pinning = false}));

  ASSERT_TRUE(unregister(r.id));
  // A second `unregister` of the same id fails with file-not-found text: `unregister` reports the
  // manager's error, unlike `vacuum`, which only logs it.
  auto again = unregister(r.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, win32::hresult_text(win32::kFileNotFound));
  // An empty root is rejected before any manager call, with the path error's own text.
  EXPECT_EQ(register_root(u"", r).error().text, "cannot make an empty path absolute");
  // The next manager register call fails with access denied; the returned error text is the
  // platform's text alone.
  faults::fail_next("sync_root_manager.register", 1, win32::kAccessDenied);
  EXPECT_EQ(register_root(root, r).error().text, win32::hresult_text(win32::kAccessDenied));
}

TEST_F(ShellOnTheMachine, TheIdIsOneForOneUserServerAndFolderWhateverTheFoldersCase) {
  // The same root in upper and lower case, including Ä/ä, which needs full Unicode lower-casing,
  // must give one id.
  auto upper = sync_root_id("Quillmere", "files.example.com", u"C:\\USERS\\\u00c4NN\\Q");
  auto lower = sync_root_id("Quillmere", "files.example.com", u"c:\\users\\\u00e4nn\\q");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  // Ties `sync_root_id` to `id_of`: the root here is already absolute, so its lower-cased form is
  // exactly what `id_of` hashes.
  EXPECT_EQ(*upper, id_of("Quillmere", sid(), "files.example.com", "c:\\users\\\u00e4nn\\q"));
  EXPECT_TRUE(upper->starts_with("Quillmere!S-1-5-21-"));
  // A different folder gives a different hash suffix.
  EXPECT_NE(*upper, sync_root_id("Quillmere", "files.example.com", u"C:\\Users\\ann\\R").value());

  auto with_password = sync_root_id("Quillmere", "ann:s3cret@files.example.com", u"C:\\Q");
  ASSERT_TRUE(with_password);
  // Only the password is checked to be gone; the rest of the account stays in the id.
  EXPECT_EQ(with_password->find("s3cret"), std::string::npos);

  EXPECT_EQ(sync_root_id("Quillmere", "host", u"").error().text, "cannot make an empty path absolute");
  // When the SID lookup fails, `sync_root_id` returns that failure's text.
  faults::fail_next("current_user_sid", 1, win32::kAccessDenied);
  EXPECT_EQ(sync_root_id("Quillmere", "host", u"C:\\Q").error().text, win32::hresult_text(win32::kAccessDenied));
}

TEST_F(ShellOnTheMachine, VacuumSweepsTheProvidersOtherRegistrationsOfEveryUser) {
  std::string keep = "Quillmere!" + sid() + "!host.00000001";
  std::string stale = "Quillmere!" + sid() + "!old-host.00000002";
  // The name "Quillmere2" begins with "Quillmere", but its id starts "Quillmere2!". The '!' after
  // the provider name keeps it out of the "Quillmere!" sweep.
  std::string other_provider = "Quillmere2!" + sid() + "!host.00000003";
  ASSERT_TRUE(register_root(folder("a"), {.id = keep, .display_name = "Quillmere", .icon = "i"}));
  ASSERT_TRUE(register_root(folder("b"), {.id = stale, .display_name = "Quillmere", .icon = "i"}));
  ASSERT_TRUE(register_root(folder("c"), {.id = other_provider, .display_name = "Quillmere2", .icon = "i"}));
  // Two registrations of another SID, known only through the registry; the sweep must still reach
  // them.
  registered_by_someone_else("Quillmere!S-1-5-21-9-9-9-1002!host.00000004");
  registered_by_someone_else("Quillmere!S-1-5-21-9-9-9-1002!host.00000005");
  // Fails only the unregister of the id ending 00000005. The sweep logs a warning for it and goes
  // on with the rest.
  faults::fail_next("sync_root_manager.unregister", 1, win32::kAccessDenied,
                    u"Quillmere!S-1-5-21-9-9-9-1002!host.00000005");

  vacuum("Quillmere", keep);
  // Left after the sweep: `keep`, the other provider's id, and the one whose unregister failed.
  // `stale` and the other user's 00000004 are gone.
  EXPECT_THAT(ids(), testing::UnorderedElementsAre(keep, other_provider, "Quillmere!S-1-5-21-9-9-9-1002!host.00000005"));
  EXPECT_TRUE(log_.contains(log::Level::Info, "swept stale sync root " + stale));
  EXPECT_TRUE(log_.contains(log::Level::Info, "swept stale sync root Quillmere!S-1-5-21-9-9-9-1002!host.00000004"));
  EXPECT_TRUE(log_.contains(log::Level::Warn, "sweep Quillmere!S-1-5-21-9-9-9-1002!host.00000005: " +
                                                  win32::hresult_text(win32::kAccessDenied)));

  // With an empty `keep`, every id with the prefix goes, including the earlier `keep` and
  // 00000005, leaving only `other_provider`.
  vacuum("Quillmere", "");
  EXPECT_THAT(ids(), testing::ElementsAre(other_provider));
}

// The folder registered by this program under another provider name goes; this program's other folders and
// another program's registrations stay.
TEST_F(ShellOnTheMachine, ReplaceEarlierUnregistersOnlyThisProgramsOtherRegistrationOfTheFolder) {
  PlatformPath root = folder("Quillmere");
  std::string earlier = "Old name!" + sid() + "!host.00000001";
  std::string elsewhere = "Old name!" + sid() + "!host.00000002";
  std::string theirs = "Another!" + sid() + "!host.00000003";
  // `earlier` and `elsewhere` carry this program's provider id by default, `earlier` on the root
  // and `elsewhere` on b. `theirs` uses another provider id on c.
  ASSERT_TRUE(register_root(root, {.id = earlier, .display_name = "Old name", .icon = "i"}));
  ASSERT_TRUE(register_root(folder("b"), {.id = elsewhere, .display_name = "Old name", .icon = "i"}));
  ASSERT_TRUE(register_root(folder("c"), {.id = theirs, .display_name = "Another", .icon = "i",
                                          .provider_id = "{00000000-0000-0000-0000-000000000001}"}));
  std::string id = "New name!" + sid() + "!host.00000001";

  // The root with a trailing '\' still matches the registered root, so `earlier` is swept although
  // its provider name differs from the new id's.
  replace_earlier(root + u"\\", id);
  EXPECT_THAT(ids(), testing::UnorderedElementsAre(elsewhere, theirs));
  EXPECT_TRUE(log_.contains(log::Level::Info, "swept stale sync root " + earlier));
  // With the earlier registration gone, the same folder registers under the new id.
  ASSERT_TRUE(register_root(root, {.id = id, .display_name = "New name", .icon = "i"}));

  // Nothing else goes: `keep` spares the root's own new id, and c is held only by another provider
  // id.
  replace_earlier(root, id);
  replace_earlier(folder("c"), id);
  EXPECT_THAT(ids(), testing::UnorderedElementsAre(id, elsewhere, theirs));
}

TEST_F(ShellOnTheMachine, NamespacePathOfPathsUnderARegisteredRoot) {
  PlatformPath root = folder("Quillmere");
  std::string id = "Quillmere!" + sid() + "!host.00000001";
  ASSERT_TRUE(register_root(root, {.id = id, .display_name = "Quillmere", .icon = "i"}));
  reg::Key key = 0;
  // The expected CLSID comes from the registration's NamespaceCLSID value instead of being fixed
  // in the test.
  ASSERT_EQ(reg::open_key(reg::hkey::kLocalMachine, std::u16string(sr::kManagerKey) + u"\\" + text::utf16_from_utf8(id),
                          reg::access::kRead, &key),
            win32::kOk);
  reg::Value clsid;
  ASSERT_EQ(reg::query_value(key, u"NamespaceCLSID", &clsid), win32::kOk);
  reg::close_key(key);

  // The root itself maps to "::{CLSID}\" with a trailing '\'; a path below keeps its remainder
  // after the root, spaces included.
  EXPECT_EQ(namespace_path(root), u"::" + *clsid.as_string() + u"\\");
  EXPECT_EQ(namespace_path(root + u"\\My Docs\\a.txt"), u"::" + *clsid.as_string() + u"\\My Docs\\a.txt");
  EXPECT_EQ(namespace_path(folder("elsewhere")), std::nullopt);
  // "…\QuillmereOld" starts with the root's text but is a sibling, not a path below the root, so
  // it has no namespace path.
  EXPECT_EQ(namespace_path(root + u"Old"), std::nullopt);
}

TEST_F(ShellOnTheMachine, AutostartIsOneQuotedValueOrNone) {
  // Reads the Run value straight from the registry; none when the key or the value is missing.
  auto value = [] {
    reg::Key run = 0;
    if (win32::failed(reg::open_key(reg::hkey::kCurrentUser, kRunKey, reg::access::kRead, &run)))
      return std::optional<std::u16string>();
    reg::Value v;
    bool found = win32::succeeded(reg::query_value(run, kAutostartValue, &v));
    reg::close_key(run);
    return found ? std::optional(*v.as_string()) : std::nullopt;
  };
  // Off while there is none writes nothing: a write would fail here.
  faults::fail_next("create_key", 1, win32::kAccessDenied);
  faults::fail_next("delete_value", 1, win32::kAccessDenied);
  ASSERT_TRUE(set_autostart(false));
  faults::clear();

  std::u16string executable;
  ASSERT_EQ(win32::executable_path(&executable), win32::kOk);
  ASSERT_TRUE(set_autostart(true));
  // Turning on twice still leaves one value holding the quoted executable path.
  ASSERT_TRUE(set_autostart(true));
  EXPECT_EQ(value(), u"\"" + executable + u"\"");
  ASSERT_TRUE(set_autostart(false));
  EXPECT_EQ(value(), std::nullopt);

  // When the executable path cannot be read, turning on fails with that error's text.
  faults::fail_next("executable_path", 1, win32::kAccessDenied);
  EXPECT_EQ(set_autostart(true).error().text, win32::hresult_text(win32::kAccessDenied));
  // A failed write leaves no value, because the last turn-off had removed it.
  faults::fail_next("set_value", 1, win32::kAccessDenied);
  EXPECT_EQ(set_autostart(true).error().text, win32::hresult_text(win32::kAccessDenied));
  EXPECT_EQ(value(), std::nullopt);
}

// Run by AutostartEntry below in a process of its own: turns autostart on as the program does at its start and
// hands the entry made of it over to the file that OMBRIX_AUTOSTART_ENTRY names.
TEST(AutostartOtherProcess, DISABLED_TurnsItOn) {
  const char* entry = std::getenv("OMBRIX_AUTOSTART_ENTRY");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(set_autostart(true));
  // Copies the entry that `set_autostart` produced in the host's autostart folder to where the
  // parent reads it.
  std::filesystem::copy_file(*ombrix_platform::host::autostart() / "Quillmere.desktop", entry);
}

// At log-in, a desktop session starts the running executable from the entry of the program's autostart value,
// also from a folder whose name holds a space.
TEST(AutostartEntry, StartsTheRunningExecutableAsADesktopSessionReadsIt) {
  namespace fs = std::filesystem;
  // The scratch directory's name holds a space, so every path built from it exercises quoting.
  ombrix_testing::ScratchDir scratch("ombrix autostart");
  // This test binary itself; it is run again as the child process.
  fs::path own = fs::read_symlink("/proc/self/exe");
  fs::path elsewhere = scratch / "Program Files" / own.filename();
  fs::create_directories(elsewhere.parent_path());
  std::error_code linked;
  // A hard link puts the same binary under "Program Files", a folder name with a space; a copy is
  // used when linking fails.
  fs::create_hard_link(own, elsewhere, linked);
  if (linked) fs::copy_file(own, elsewhere);  // on another file system
  // The environment is fixed so the launched command can be predicted exactly.
  std::vector<std::string> environment = {"USERPROFILE=" + (scratch / "profile").string(),
                                          "LOCALAPPDATA=" + (scratch / "profile" / "AppData" / "Local").string(),
                                          "SystemRoot=C:\\Windows", "OMBRIX_PLATFORM_HOME=" + (scratch / "home").string()};
  for (const fs::path& executable : {own, elsewhere}) {
    fs::path entry = scratch / "entry.desktop";
    fs::remove(entry);
    std::vector<std::string> child_environment = environment;
    child_environment.push_back("OMBRIX_AUTOSTART_ENTRY=" + entry.string());
    // The child runs only the disabled test, which turns autostart on and hands back the entry.
    auto child = ombrix_testing::Process::spawn(
        {executable.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=AutostartOtherProcess.DISABLED_TurnsItOn"},
        {.environment = child_environment});
    ASSERT_EQ(child.wait(), 0) << executable;
    // Expected command: "env", then the parent-side environment (without OMBRIX_AUTOSTART_ENTRY,
    // which only the child got), then the executable as a single argument despite its space.
    std::vector<std::string> expected = {"env"};
    expected.insert(expected.end(), environment.begin(), environment.end());
    expected.push_back(executable.string());
    EXPECT_EQ(ombrix_platform::testing::desktop_launch(entry), expected) << executable;
  }
}

}  // namespace
}  // namespace ombrix_windows::wire::shell
