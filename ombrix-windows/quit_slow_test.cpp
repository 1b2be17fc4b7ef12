// The program as a process, when Quit cannot finish its clean-up (the server stopped answering with an upload
// pending, and a platform call of the clean-up that does not return), when the server refuses the uploads the
// clean-up waits for, and when the main loop is held up as the user chooses Quit. Slow: each Quit takes the
// whole flush or the whole budget.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-windows/main_loop.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/machine.hpp"
#include "testing/program.hpp"
#include "testing/quillmere_server.hpp"

namespace ombrix_windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix_testing::eventually;
using ombrix_testing::ProgramHome;

// The next start signs in again, plays the upload the forced end left journaled once the server answers again,
// and quits cleanly.
TEST(QuitBudget, AQuitThatCannotFinishStillUnmountsAndEndsLeavingTheUploadForTheNextStart) {
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::QuillmereServer server;
  ProgramHome home("ombrix-quit");
  const std::vector<std::string> sign_in = {"--server", server.url(), "--token", server.token()};
  auto program = home.start(sign_in);
  ASSERT_TRUE(home.wait_logged(home.connected_message())) << home.log();

  // Larger than what the loopback connection buffers, so that an upload under way cannot have sent it whole.
  const std::string content(32u << 20, 'q');
  ::kill(server.pid(), SIGSTOP);
  std::ofstream(home.root() / "big.bin", std::ios::binary) << content;
  ASSERT_TRUE(home.automate({"delay", "disconnect_sync_root", "1", "600000"}).first);
  ::kill(program.pid(), SIGTERM);
  int status = program.wait();
  EXPECT_EQ(ProgramHome::exit_code(status), 0);
  EXPECT_TRUE(home.logged(fmt::format("quit: the clean-up did not end within {} s; the rest is left for the next start",
                                      kQuitBudget.count())))
      << home.log();
  EXPECT_FALSE(home.mounted());
  EXPECT_FALSE(fs::exists(server.root() / "big.bin")) << "nothing at the final name on the server";

  ::kill(server.pid(), SIGCONT);
  auto again = home.start(sign_in);
  ASSERT_TRUE(eventually([&] { return home.mounted(); }, 60s)) << home.log();
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(server.root() / "big.bin", ec) == content.size();
  }, 120s)) << home.log();
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(ProgramHome::exit_code(again.wait()), 0);
  EXPECT_FALSE(home.mounted());
  EXPECT_EQ(ProgramHome::slurp(server.root() / "big.bin"), content);
}

// The server refuses every upload (503, answered after a moment), and Quit comes right after the first refusal:
// the flush's rush fails at once, and the retry that follows falls due inside the flush and is still waiting for
// its answer when the flush gives up. That upload is cancelled, and the clean-up ends the process on its own
// within the budget.
TEST(QuitBudget, AQuitWithUploadsTheServerRefusesEndsAfterTheFlushWithinTheBudget) {
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::QuillmereServer server;
  ProgramHome home("ombrix-quit");
  auto program = home.start({"--server", server.url(), "--token", server.token()});
  ASSERT_TRUE(home.wait_logged(home.connected_message())) << home.log();
  server.add_fault({.endpoint = "/api/files/cat", .method = "POST", .count = 1000, .delay = 6s, .status = 503});
  std::ofstream(home.root() / "pending.txt") << "refused\n";
  ASSERT_TRUE(eventually([&] { return home.log().find("replay save pending.txt (new): ") != std::string::npos; }, 60s))
      << home.log();

  auto asked = std::chrono::steady_clock::now();
  ::kill(program.pid(), SIGINT);
  int status = program.wait();
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(ProgramHome::exit_code(status), 0);
  EXPECT_LT(took, kQuitBudget) << home.log();
  EXPECT_FALSE(home.logged(fmt::format(
      "quit: the clean-up did not end within {} s; the rest is left for the next start", kQuitBudget.count())));
  EXPECT_TRUE(home.logged("vacuum: " + home.root().string() + " not emptied")) << "the refused file stays";
  EXPECT_FALSE(home.mounted());
}

// The main loop is held up in a sign-out whose platform call does not return, and the user chooses Quit in the
// tray meanwhile: the icon goes at once, the loop never takes that Quit, and the budget, started as the user
// chose it, ends the process.
TEST(QuitBudget, AQuitFromTheTrayEndsTheProcessWithinTheBudgetWhileTheMainLoopIsHeldUp) {
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::QuillmereServer server;
  ProgramHome home("ombrix-quit");
  auto program = home.start({"--server", server.url(), "--token", server.token()});
  ASSERT_TRUE(home.wait_logged(home.connected_message())) << home.log();
  auto choose_from_tray = [&](const std::string& entry) {
    ASSERT_TRUE(home.automate({"tray-click", "right"}).first);
    ASSERT_TRUE(eventually([&] { return home.automate({"menu"}).second.find(entry) != std::string::npos; }));
    auto chosen = home.automate({"menu-choose", entry});
    ASSERT_TRUE(chosen.first) << chosen.second;
  };

  ASSERT_TRUE(home.automate({"delay", "disconnect_sync_root", "1", "600000"}).first);
  choose_from_tray("Logout");
  ASSERT_TRUE(home.wait_logged("disconnecting")) << home.log();
  choose_from_tray("Quit");
  EXPECT_TRUE(eventually([&] { return !home.automate({"tray"}).first; })) << "the icon is still up";
  // Well short of the held call's 600 s: only the budget ends the process in time.
  auto status = program.wait_for(kQuitBudget + 60s);
  ASSERT_TRUE(status.has_value()) << "the process did not end\n" << home.log();
  EXPECT_EQ(ProgramHome::exit_code(*status), 0);
  EXPECT_FALSE(home.logged("session event: Some(Quit)")) << "the loop never took the Quit";
  EXPECT_TRUE(home.logged(fmt::format("quit: the clean-up did not end within {} s; the rest is left for the next start",
                                      kQuitBudget.count())))
      << home.log();
  EXPECT_FALSE(home.mounted());
}

}  // namespace
}  // namespace ombrix_windows
