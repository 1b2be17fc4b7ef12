// The program whole on the GTK windows, on a desktop of its own (testing/gui_session): from a start with
// nothing saved, the tray's Login, the login dialog, the server's sign-in page in WebKitGTK, and the signed-in
// session with its status in the tooltip; then Quit. Driven through the program's automation socket as a
// person (or ombrix-automate) would.

#include <chrono>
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

}  // namespace
}  // namespace ombrix_windows
