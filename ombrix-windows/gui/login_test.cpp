/*
 * Tests of the login flow that drive the real tray thread through a TrayDriver, which takes text
 * commands and answers with lists of text fields. Each test starts a tray with a boot mode, often
 * against a local QuillmereServer, and opens the login dialog from the tray menu or at start. It
 * then types, clicks or injects faults and checks the dialog's controls, the message boxes and the
 * events the tray sends to the main loop. settle() is called after each step that queues window
 * messages, so the following checks see their effect.
 */
#include "ombrix-windows/gui/login.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/gui/tray_driver.hpp"
#include "ombrix-windows/gui/webview.hpp"
#include "platform/faults/faults.hpp"
#include "testing/quillmere_server.hpp"

namespace ombrix_windows::gui::login {
namespace {

using ombrix_testing::TrayDriver;
using Fields = std::vector<std::string>;

// Every web-view failure box ends with this text after the stage's own reason.
constexpr std::string_view kInstall = "\n\nInstall the WebView2 runtime, or use --token from the command line.";

// The dialog's controls as "id:text" with the focused one marked.
Fields controls(TrayDriver& driver) {
  Fields fields = driver.ok({"controls", "ombrix_login"}), out;
  for (std::size_t i = 0; i + 4 < fields.size(); i += 5)
    out.push_back(fields[i] + ":" + fields[i + 2] + (fields[i + 4] == "yes" ? "*" : ""));
  return out;
}

// Opens the dialog from the tray menu and waits for it.
void open_dialog(TrayDriver& driver) {
  // The menu is opened the way a user would, and the driver settles after each step so that the
  // menu and then the dialog are up before the next command.
  driver.ok({"tray-click", "right"});
  driver.settle();
  driver.ok({"menu-choose", "Login"});
  driver.settle();
  ASSERT_TRUE(driver.call({"window", "ombrix_login"}).ok);
}

class LoginTest : public ::testing::Test {
 protected:
  // Injected faults are global; clearing them keeps one test's ui-fault from reaching the next.
  void TearDown() override { ombrix_platform::faults::clear(); }
  // Signs in on the open sign-in page: the tray sends Login with the server and its token, and the page goes.
  void sign_in_on_the_page(TrayDriver& driver) {
    driver.ok({"web-submit", "username", "tester", "password", "secret"});
    auto event = driver.next_event();
    ASSERT_TRUE(event);
    // The credentials carry the server's URL without a trailing '/', even when the field showed
    // one.
    EXPECT_EQ(*event, TrayEvent(Login{Credentials{server_.url(), server_.token()}}));
    driver.settle();
    // The web-view window closes once the token has been sent.
    EXPECT_FALSE(driver.call({"window", "ombrix_webview"}).ok);
  }
  ombrix_testing::QuillmereServer server_;
};

TEST_F(LoginTest, TheDialogProposesTheServerAndItsKeysActAsItsButtons) {
  // An Ask start proposes its server, so the field holds it before anything is typed.
  TrayDriver driver(app::Boot{app::Boot::Ask{"https://files.example.org"}});
  open_dialog(driver);
  EXPECT_EQ(driver.ok({"window", "ombrix_login"}).front(), "Quillmere — Login");
  EXPECT_EQ(driver.ok({"window", "ombrix_login"})[3], "360");
  // The label has id 0, and the field has the focus with the whole proposed server in it.
  EXPECT_EQ(controls(driver), (Fields{"0:Server", "101:https://files.example.org*", "1:Login", "2:Cancel"}));
  driver.ok({"key", "tab"});
  driver.settle();
  EXPECT_EQ(controls(driver)[2], "1:Login*");
  driver.ok({"key", "tab"});
  driver.ok({"key", "tab"});
  driver.settle();
  // From Login, two tabs pass Cancel and wrap around to the field.
  EXPECT_EQ(controls(driver)[1], "101:https://files.example.org*") << "round to the field again";

  // Escape, the close box and Cancel end it without a word; so does Login with only spaces.
  driver.ok({"key", "escape"});
  driver.settle();
  EXPECT_FALSE(driver.call({"window", "ombrix_login"}).ok);
  open_dialog(driver);
  driver.ok({"close-window", "ombrix_login"});
  driver.settle();
  EXPECT_FALSE(driver.call({"window", "ombrix_login"}).ok);
  open_dialog(driver);
  driver.ok({"click", "ombrix_login", "2"});
  driver.settle();
  EXPECT_FALSE(driver.call({"window", "ombrix_login"}).ok);
  open_dialog(driver);
  // One backspace per character of the proposed server empties the field.
  for (std::size_t i = 0; i < std::string("https://files.example.org").size(); ++i) driver.ok({"key", "backspace"});
  driver.ok({"type", "   "});
  // A field of only spaces counts as empty: the dialog closes with no box and no event.
  driver.ok({"key", "enter"});
  driver.settle();
  EXPECT_FALSE(driver.call({"window", "ombrix_login"}).ok);
  EXPECT_TRUE(driver.ok({"boxes"}).empty());
  EXPECT_FALSE(driver.has_event());
}

TEST_F(LoginTest, AServerThatIsNoQuillmereServerIsSaidSo) {
  // Without powered_by the server fails the Quillmere check.
  server_.set_features({{"powered_by", nullptr}});
  std::string hostport = server_.url().substr(std::string("http://").size());
  TrayDriver driver;
  struct Case {
    std::string typed;
    std::string box;
  };
  const Case cases[] = {
      {server_.url(), server_.url() + " does not look like a Quillmere server.\n\nnot a Quillmere server"},
      // Normalized before the check (and in the text): a scheme in front, no trailing '/'.
      {"  " + hostport + "///  ", "https://" + hostport + " does not look like a Quillmere server.\n\n"},
  };
  for (const auto& c : cases) {
    open_dialog(driver);
    driver.ok({"type", c.typed});
    driver.ok({"key", "enter"});
    driver.settle();
    Fields boxes = driver.ok({"boxes"});
    // A box is reported as kind, title and text.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "error");
    EXPECT_EQ(boxes[1], "Quillmere");
    EXPECT_TRUE(boxes[2].starts_with(c.box)) << boxes[2];
    driver.ok({"box-dismiss"});
    driver.settle();
    EXPECT_FALSE(driver.call({"window", "ombrix_login"}).ok) << "the dialog is not shown again";
  }
  EXPECT_FALSE(driver.has_event());
}

TEST_F(LoginTest, ALockedServerIsCheckedWithoutTheDialog) {
  server_.set_features({{"powered_by", nullptr}});
  // With the server locked and known, Login goes straight to the check, and the failure box shows
  // with no dialog.
  TrayDriver driver(app::Boot{app::Boot::Ask{server_.url()}}, /*server_locked=*/true);
  driver.ok({"tray-click", "right"});
  driver.settle();
  driver.ok({"menu-choose", "Login"});
  driver.settle();
  Fields boxes = driver.ok({"boxes"});
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2], server_.url() + " does not look like a Quillmere server.\n\nnot a Quillmere server");
  driver.ok({"box-dismiss"});
}

TEST_F(LoginTest, ALockedButEmptyServerStillAsks) {
  // A locked start with no server still shows the dialog, with an empty field that has the focus.
  TrayDriver driver(app::Boot{app::Boot::Ask{std::nullopt}}, /*server_locked=*/true);
  open_dialog(driver);
  EXPECT_EQ(controls(driver)[1], "101:*");
}

TEST_F(LoginTest, SigningInOnTheServersPageSendsLoginWithTheToken) {
  // A ServerOnly start opens the dialog by itself, with no menu click.
  TrayDriver driver(app::Boot{app::Boot::ServerOnly{server_.url() + "/"}});
  driver.settle();
  // The field shows the server exactly as given, trailing slash included.
  EXPECT_EQ(controls(driver)[1], "101:" + server_.url() + "/*");
  driver.ok({"key", "enter"});
  driver.settle();
  Fields window = driver.ok({"window", "ombrix_webview"});
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window[0], "Quillmere — Login");
  EXPECT_EQ(window[3], "480");
  Fields page = driver.ok({"web"});
  ASSERT_GE(page.size(), 3u);
  // The third field of the page description is the sign-in page's title.
  EXPECT_EQ(page[2], "Quillmere sign-in");
  sign_in_on_the_page(driver);
  EXPECT_TRUE(driver.ok({"boxes"}).empty());
}

// One sign-in at a time: Login chosen while the dialog or the sign-in page is up brings that window to the
// front (the tray's window took the foreground for its menu) and opens no other. The page's sign-in then ends
// the one sign-in, and the tray thread is back in its own loop: what the tray is told next is on the icon.
TEST_F(LoginTest, ALoginWhileOneIsUnderWayBringsItsWindowToTheFront) {
  TrayDriver driver(app::Boot{app::Boot::Ask{server_.url()}});
  auto login_again = [&](const std::string& open) {
    driver.ok({"tray-click", "right"});
    driver.settle();
    driver.ok({"menu-choose", "Login"});
    driver.settle();
    Fields tops = driver.ok({"top-windows"});
    // Both window names are counted among the top-level windows: exactly one of them may exist.
    auto open_of = [&](std::string_view name) { return std::count(tops.begin(), tops.end(), name); };
    EXPECT_EQ(open_of("ombrix_login") + open_of("ombrix_webview"), 1) << testing::PrintToString(tops);
    // The last field of a window description is "yes" for the window in front.
    EXPECT_EQ(driver.ok({"window", open}).back(), "yes") << open << " in front";
  };
  open_dialog(driver);
  login_again("ombrix_login");
  driver.ok({"key", "enter"});
  driver.settle();
  ASSERT_TRUE(driver.call({"window", "ombrix_webview"}).ok);
  login_again("ombrix_webview");
  sign_in_on_the_page(driver);
  // The repeated Login sent nothing of its own; only the page's sign-in sent an event.
  EXPECT_FALSE(driver.has_event());
  driver.tray().set_status(Status::Idle);
  driver.settle();
  // The status change is shown on the icon, which proves the tray thread is back in its own
  // message loop.
  EXPECT_EQ(driver.ok({"tray"}).at(0), "Quillmere");
  // A sign-in that ended in a message box is over: Login while the box is up starts the next one.
  server_.set_features({{"powered_by", nullptr}});
  driver.tray().set_status(Status::SignedOut);
  open_dialog(driver);
  driver.ok({"key", "enter"});
  driver.settle();
  // This sign-in ends in the failure box, and Login is chosen again while that box is still up.
  ASSERT_EQ(driver.ok({"boxes"}).size(), 3u);
  open_dialog(driver);
  driver.ok({"close-window", "ombrix_login"});
  driver.ok({"box-dismiss"});
  driver.settle();
  // Closing the new dialog and dismissing the old box leaves no box behind.
  EXPECT_TRUE(driver.ok({"boxes"}).empty());
}

TEST_F(LoginTest, ClosingTheSignInWindowSendsNothing) {
  TrayDriver driver(app::Boot{app::Boot::ServerOnly{server_.url()}});
  driver.settle();
  driver.ok({"key", "enter"});
  driver.settle();
  ASSERT_TRUE(driver.call({"window", "ombrix_webview"}).ok);
  driver.ok({"close-window", "ombrix_webview"});
  driver.settle();
  EXPECT_FALSE(driver.call({"window", "ombrix_webview"}).ok);
  EXPECT_TRUE(driver.ok({"boxes"}).empty());
  EXPECT_FALSE(driver.has_event());
}

TEST_F(LoginTest, QuitWhileTheSignInWindowIsOpenEndsTheTrayLoop) {
  TrayDriver driver(app::Boot{app::Boot::ServerOnly{server_.url()}});
  driver.ok({"key", "enter"});
  driver.settle();
  ASSERT_TRUE(driver.call({"window", "ombrix_webview"}).ok);
  // Hiding the tray while the web view's own loop runs still ends the tray loop: the thread closes
  // and no tray window is left.
  driver.tray().hide();
  EXPECT_TRUE(driver.closed());
  EXPECT_FALSE(Tray::running());
  EXPECT_FALSE(driver.has_event());
}

TEST_F(LoginTest, EachStageOfTheSignInFailsWithItsText) {
  // Each fault name is paired with the text that its failing stage shows.
  const std::pair<std::string, std::string> cases[] = {
      {"webview.load_runtime", "the WebView2 runtime is not installed"},
      {"ui.create_window", ombrix_platform::win32::hresult_text(ombrix_platform::win32::kFail)},
      {"webview.create_environment", "webview2: environment failed (0x80004005)"},
      {"webview.environment", "webview2: environment failed (0x80004005)"},
      {"webview.create_controller", "webview2: controller failed (0x80004005)"},
      {"webview.controller", "webview2: controller failed (0x80004005)"},
      {"webview.web_view", "webview2: no webview"},
  };
  TrayDriver driver(app::Boot{app::Boot::Ask{server_.url()}});
  for (const auto& [fault, text] : cases) {
    // The window-creation fault is aimed at the web-view window, so the dialog itself still opens.
    driver.ok({"ui-fault", fault, "1", fault == "ui.create_window" ? "ombrix_webview" : ""});
    open_dialog(driver);
    driver.ok({"key", "enter"});
    driver.settle();
    EXPECT_EQ(driver.ok({"boxes"}), (Fields{"error", "Quillmere", text + std::string(kInstall)})) << fault;
    driver.ok({"box-dismiss"});
    driver.settle();
    // After each failure, no web-view window remains.
    EXPECT_FALSE(driver.call({"window", "ombrix_webview"}).ok) << fault;
  }
  EXPECT_FALSE(driver.has_event());
}

TEST_F(LoginTest, AFailedCookieRequestIsAskedAgainAtTheNextMatchingAddress) {
  TrayDriver driver(app::Boot{app::Boot::ServerOnly{server_.url()}});
  driver.settle();
  driver.ok({"ui-fault", "webview.get_cookies", "1"});
  driver.ok({"key", "enter"});
  driver.settle();
  driver.ok({"web-submit", "username", "tester", "password", "secret"});
  driver.settle();
  // After a failed cookie request, the page stays open and nothing is sent.
  EXPECT_TRUE(driver.call({"window", "ombrix_webview"}).ok) << "the window stays";
  EXPECT_FALSE(driver.has_event());
  // Reaching the token endpoint again repeats the cookie request, which now succeeds.
  driver.ok({"web-navigate", server_.url() + "/api/session/token"});
  auto event = driver.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, TrayEvent(Login{Credentials{server_.url(), server_.token()}}));
}

TEST(LoginAddress, TheTokenEndpointIsAByteWisePrefix) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://s.example/api/session/token", true},
      {"https://s.example/api/session/token?x=1", true},
      {"https://s.example/api/session/token/more", true},
      {"https://s.example/API/session/token", false},
      {"https://S.example/api/session/token", false},
      {"https://s.example/api/session", false},
  };
  // The match is case-sensitive in host and path alike, and any suffix after the endpoint, whether
  // a query or more path, still matches.
  for (auto [address, matches] : cases) EXPECT_EQ(webview::at_token_endpoint(address, "https://s.example"), matches) << address;
}

}  // namespace
}  // namespace ombrix_windows::gui::login
