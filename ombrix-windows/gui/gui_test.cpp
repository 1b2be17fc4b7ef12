#include "ombrix-windows/gui/gui.hpp"

#include <gtest/gtest.h>

#include <thread>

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
  EXPECT_EQ(title(Status::SignedOut), "Quillmere \xE2\x80\x94 not signed in");
  EXPECT_EQ(title(Status::Unreachable), "Quillmere \xE2\x80\x94 server unreachable");
  EXPECT_EQ(title(Status::Idle), "Quillmere");
  EXPECT_EQ(title(Status::Syncing), "Quillmere \xE2\x80\x94 syncing");
  EXPECT_EQ(title(Status::SyncError), "Quillmere \xE2\x80\x94 sync error");
}

TEST(Gui, TheTokenNeverShowsInFormattedEvents) {
  Credentials c{"https://files.example.org", "s3cr3t-t0ken"};
  EXPECT_EQ(fmt::format("{}", c), "Credentials { url: \"https://files.example.org\", token: <redacted> }");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Login{c})),
            "Login(Credentials { url: \"https://files.example.org\", token: <redacted> })");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Browse{})), "Browse");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Logout{})), "Logout");
  EXPECT_EQ(fmt::format("{}", TrayEvent(Quit{})), "Quit");
}

TEST(Gui, TheSyncFolderOpensInItsShellFormWhenTheShellKnowsIt) {
  EXPECT_EQ(open_target("/home/ann/Quillmere", std::string("::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}\\")),
            u"shell:::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}");
  EXPECT_EQ(open_target("/home/ann/Quillmere", std::string("::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}\\a\\\\")),
            u"shell:::{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}\\a");
  EXPECT_EQ(open_target("/home/ann/Quillmere", std::nullopt), u"\\home\\ann\\Quillmere");
}

TEST(Gui, AnEventForAMainLoopThatIsGoneIsDropped) {
  std::thread([] {
    auto [sender, receiver] = ombrix_core::runtime::channel<TrayEvent>();
    auto state = std::make_shared<ombrix_core::runtime::Locked<TrayState>>();
    detail::ctx_slot() = Ctx{"/data", state, std::move(sender)};
    { auto gone = std::move(receiver); }
    EXPECT_NO_THROW(send(Quit{}));
    detail::ctx_slot().reset();
  }).join();
  EXPECT_THROW(send(Quit{}), ombrix_core::Panic) << "no context outside the tray thread";
}

}  // namespace
}  // namespace ombrix_windows::gui
