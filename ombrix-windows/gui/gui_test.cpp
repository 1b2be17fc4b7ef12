/*
 * Checks the shared tray helpers. It covers URL to account, the exact titles, and that formatting
 * never shows a token. It checks the shell target for the sync folder before and after its root is
 * registered. It also checks that send drops an event once the receiver is gone but panics off the
 * tray thread.
 */
#include "ombrix-windows/gui/gui.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ombrix-windows/utils.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "platform/registry/store.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "testing/platform/machine.hpp"

namespace ombrix_windows::gui {
namespace {

TEST(Gui, TheAccountIsUserHostAndPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://ann:pw@files.example.org:8443/drive?x=1", "ann:pw@files.example.org:8443"},
      {"https://files.example.org", "files.example.org"},
      {"files.example.org/drive", "files.example.org"},
      {"host?query/x", "host"},
      {"sftp://ann@host:22/home/ann", "ann@host:22"},
      {"https://", ""},
      {"", ""},
  };
  for (auto [url, account] : cases) EXPECT_EQ((Credentials{std::string(url), "t"}.account()), account) << url;
}

TEST(Gui, StatusTitlesAreExact) {
  // The em dash is written as its UTF-8 bytes.
  EXPECT_EQ(title(Status::SignedOut), "Quillmere \xE2\x80\x94 not signed in");
  EXPECT_EQ(title(Status::Unreachable), "Quillmere \xE2\x80\x94 server unreachable");
  EXPECT_EQ(title(Status::Idle), "Quillmere");
  EXPECT_EQ(title(Status::Syncing), "Quillmere \xE2\x80\x94 syncing");
  EXPECT_EQ(title(Status::SyncError), "Quillmere \xE2\x80\x94 sync error");
}

TEST(Gui, TheTokenNeverShowsInFormattedEvents) {
  Credentials c{"https://files.example.org", "s3cr3t-t0ken"};
  // Only the url appears; the token is replaced by <redacted>, alone and inside a Login.
  EXPECT_EQ(fmt::format("{}", c), "Credentials { url: \"https://files.example.org\", token: <redacted> }");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Login{c})),
            "Login(Credentials { url: \"https://files.example.org\", token: <redacted> })");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Browse{})), "Browse");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Logout{})), "Logout");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Quit{})), "Quit");
}

TEST(Gui, TheSyncFolderOpensInItsShellFormWhenTheShellKnowsIt) {
  // Every trailing '\' is dropped after "shell:" is prefixed; with no path, the root comes in its
  // '\' form.
  EXPECT_EQ(open_target("/home/ann/Quillmere", u"::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}\\"),
            u"shell:::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}");
  EXPECT_EQ(open_target("/home/ann/Quillmere", u"::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}\\a\\\\"),
            u"shell:::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}\\a");
  EXPECT_EQ(open_target("/home/ann/Quillmere", std::nullopt), u"\\home\\ann\\Quillmere");
}

TEST(Gui, OpeningTheSyncFolderGivesTheShellItsNamespaceFormOnceTheRootIsRegistered) {
  namespace shell = ombrix_platform::shell;
  ombrix_platform::testing::TestMachine machine;
  std::filesystem::path root = machine.home() / "Quillmere";
  std::filesystem::create_directories(root);
  shell::clear_commands();
  shell::close_all_windows();

  // Before registration no namespace path exists, so the plain folder opens.
  open_folder(root);
  std::string id = "Quillmere!" + wire::shell::current_user_sid().value_or("") + "!host.00000001";
  ASSERT_TRUE(wire::shell::register_root(utils::wstr(root), {.id = id, .display_name = "Quillmere", .icon = "i"}));
  // The CLSID the registration stored, read back to build the expected target.
  std::u16string clsid = machine.registry()
                             .get_string(ombrix_platform::registry::Hive::LocalMachine,
                                         std::u16string(ombrix_platform::sync_root::kManagerKey) + u"\\" + utils::wstr(id),
                                         u"NamespaceCLSID")
                             .value_or(u"");
  ASSERT_FALSE(clsid.empty());
  open_folder(root);

  EXPECT_EQ(shell::commands(), (std::vector<std::u16string>{utils::wstr(root), u"shell:::" + clsid}));
  // Both targets lead the shell to the same folder.
  EXPECT_EQ(shell::window_locations(), (std::vector<std::u16string>{shell::file_url(root), shell::file_url(root)}));
}

TEST(Gui, AnEventForAMainLoopThatIsGoneIsDropped) {
  // A separate thread, so its context slot is its own and goes with it.
  std::thread([] {
    auto [sender, receiver] = ombrix_core::runtime::channel<TrayEvent>();
    auto state = std::make_shared<ombrix_core::runtime::Locked<TrayState>>();
    // The receiver is dropped in the scope that follows.
    detail::ctx_slot() = Ctx{"/data", state, std::move(sender)};
    { auto gone = std::move(receiver); }
    // The channel is closed, yet send returns normally.
    EXPECT_NO_THROW(send(Quit{}));
    // Drops the context and its sender before the thread ends.
    detail::ctx_slot().reset();
  }).join();
  // This thread never filled its slot.
  EXPECT_THROW(send(Quit{}), ombrix_core::Panic) << "no context outside the tray thread";
}

}  // namespace
}  // namespace ombrix_windows::gui
