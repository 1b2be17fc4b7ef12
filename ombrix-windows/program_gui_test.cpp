// The program whole on the GTK windows, on a desktop of its own (testing/gui_session): from a start with
// nothing saved, the tray's Login, the login dialog, the server's sign-in page in WebKitGTK (a second Login
// while it is up brings it to the front), and the signed-in session with its status in the tooltip; then Quit.
// A Logout with work the server does not have, and a SIGTERM in the middle of one. Driven through the program's
// automation socket as a person (or ombrix-automate) would.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/config/config.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/machine.hpp"
#include "testing/program.hpp"
#include "testing/quillmere_server.hpp"

namespace ombrix_windows {
namespace {

using namespace std::chrono_literals;
using ombrix_testing::eventually;
using ombrix_testing::ProgramHome;
using testing::HasSubstr;

const std::filesystem::path kShots = std::filesystem::path(OMBRIX_ARTIFACT_DIR) / "gui";

// A screenshot of the whole screen once it stopped changing (two captures in a row alike).
void screenshot(const std::string& name) {
  std::filesystem::create_directories(kShots);
  std::string shot = (kShots / (name + ".png")).string(), before = shot + ".before.png";
  std::string capture = fmt::format("import -window root '{}' && import -window root '{}' && cmp -s '{}' '{}'", before,
                                    shot, before, shot);
  EXPECT_TRUE(eventually([&] { return ombrix_testing::run_shell(capture).first == 0; })) << name;
  std::filesystem::remove(before);
}

TEST(ProgramOnGtk, SignsInFromTheTrayThroughTheWebPageAndShowsTheStatus) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under testing/gui_session";
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::QuillmereServer server;
  ProgramHome home("ombrix-program-gtk");
  auto program = home.start({}, /*gui=*/true);
  auto ok = [&](const std::vector<std::string>& fields) {
    auto [done, out] = home.automate(fields);
    EXPECT_TRUE(done) << fields.front() << ": " << out;
    return out;
  };
  ASSERT_TRUE(eventually([&] { return home.automate({"tray"}).second.starts_with("Quillmere — not signed in"); }, 60s))
      << home.log();

  ok({"tray-click", "right"});
  ASSERT_TRUE(eventually([&] { return home.automate({"menu"}).second.find("Login") != std::string::npos; }));
  ok({"menu-choose", "Login"});
  ASSERT_TRUE(eventually([&] { return home.automate({"window", "ombrix_login"}).first; }));
  ok({"type", server.url()});
  ok({"key", "enter"});
  // The page in WebKitGTK: its user name field has the keyboard once it is loaded; typed into as a person does.
  ASSERT_TRUE(eventually([&] { return home.automate({"web"}).second.find("Quillmere sign-in") != std::string::npos; },
                         60s))
      << "the sign-in page did not load: " << home.automate({"web"}).second;
  ok({"settle"});
  // Login again while the page is up: one sign-in at a time, its page brought to the front, no second dialog.
  ok({"tray-click", "right"});
  ASSERT_TRUE(eventually([&] { return home.automate({"menu"}).second.find("Login") != std::string::npos; }));
  ok({"menu-choose", "Login"});
  ok({"settle"});
  EXPECT_FALSE(home.automate({"window", "ombrix_login"}).first) << "a second dialog opened";
  EXPECT_TRUE(ok({"window", "ombrix_webview"}).ends_with("\nyes\n")) << "the page is not in front";
  screenshot("sign-in-page-after-a-second-login");
  std::string page;
  ASSERT_TRUE(eventually([&] {
    auto [status, out] = ombrix_testing::run_shell("xdotool search --onlyvisible --class '^ombrix_webview$' 2>/dev/null");
    page = out.substr(0, out.find('\n'));
    return status == 0 && !page.empty();
  }));
  for (std::string keys : {"windowfocus --sync " + page, std::string("type --delay 20 tester"), std::string("key Tab"),
                           std::string("type --delay 20 secret"), std::string("key Return")})
    EXPECT_EQ(ombrix_testing::run_shell("xdotool " + keys).first, 0) << keys;

  ASSERT_TRUE(home.wait_logged(home.connected_message())) << home.log();
  EXPECT_TRUE(home.mounted());
  ASSERT_TRUE(eventually([&] { return home.automate({"tray"}).second.starts_with("Quillmere\n"); }, 30s))
      << "the tooltip shows the idle status: " << home.automate({"tray"}).second;
  EXPECT_EQ(ombrix_core::config::load(home.data()).token, server.token());
  EXPECT_THAT(home.log(), Not(HasSubstr(server.token())));

  ok({"tray-click", "right"});
  ASSERT_TRUE(eventually([&] { return home.automate({"menu"}).second.find("Quit") != std::string::npos; }));
  ok({"menu-choose", "Quit"});
  EXPECT_EQ(ProgramHome::exit_code(program.wait()), 0);
  EXPECT_FALSE(home.mounted());
}

// Signed in with a token on the GTK windows, an upload that the server keeps failing, and a new file: the
// file is still the user's alone when the Logout comes. The sign-out then puts it aside, tells so in a box
// drawn on the GTK thread, and deletes the web view's cookies, which loads WebKit for the first time.
class LogoutOnGtk : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under testing/gui_session";
    OMBRIX_REQUIRE_FUSE();
    program_.emplace(home_.start({"--server", server_.url(), "--token", server_.token()}, /*gui=*/true));
    ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
    server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .count = 1000, .status = 503});
    std::ofstream(home_.root() / "notes.txt") << "not on the server yet\n";
    auto refused_upload = [&] {
      for (const auto& r : server_.requests())
        if (r.method == "POST" && r.faulted && r.query_value("path") == "/notes.txt") return true;
      return false;
    };
    ASSERT_TRUE(eventually(refused_upload, 60s)) << home_.log();
  }
  void TearDown() override {
    if (program_) program_->stop(60s);
  }
  void choose_from_tray(const std::string& entry) {
    ASSERT_TRUE(home_.automate({"tray-click", "right"}).first);
    ASSERT_TRUE(eventually([&] { return home_.automate({"menu"}).second.find(entry) != std::string::npos; }));
    auto chosen = home_.automate({"menu-choose", entry});
    ASSERT_TRUE(chosen.first) << chosen.second;
  }
  int ended() {
    int status = program_->wait();
    program_.reset();
    return ProgramHome::exit_code(status);
  }

  ombrix_testing::QuillmereServer server_;
  ProgramHome home_{"ombrix-logout-gtk"};
  std::optional<ombrix_testing::Process> program_;
};

TEST_F(LogoutOnGtk, PutsUnsyncedWorkAsideTellsSoAndStaysUsable) {
  choose_from_tray("Logout");
  std::string boxes;
  ASSERT_TRUE(eventually([&] {
    boxes = home_.automate({"boxes"}).second;
    return !boxes.empty();
  }, 90s)) << home_.log();
  EXPECT_THAT(boxes, HasSubstr("were moved to"));
  screenshot("logout-with-unsynced-work");
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere — not signed in"); }, 30s))
      << "the sign-out ends: " << home_.automate({"tray"}).second << "\n" << home_.log();
  ASSERT_TRUE(home_.automate({"box-dismiss"}).first);
  EXPECT_EQ(ombrix_core::config::load(home_.data()).token, "");

  choose_from_tray("Quit");
  EXPECT_EQ(ended(), 0);
  EXPECT_FALSE(home_.mounted());
}

TEST_F(LogoutOnGtk, SigtermDuringTheLogoutEndsTheProgramOnceTheSignOutIsDone) {
  choose_from_tray("Logout");
  ASSERT_TRUE(home_.wait_logged("disconnecting")) << home_.log();
  // SIGTERM, and SIGKILL only when the program has not ended two minutes later.
  int status = program_->stop(120s);
  program_.reset();
  EXPECT_EQ(ProgramHome::exit_code(status), 0) << home_.log();
  EXPECT_FALSE(home_.mounted());
  EXPECT_EQ(ombrix_core::config::load(home_.data()).token, "") << "the sign-out was carried out";
}

}  // namespace
}  // namespace ombrix_windows
