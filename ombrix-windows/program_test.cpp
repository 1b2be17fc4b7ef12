// The program whole, as a process, headless, against the test server through a FUSE mount: a start with a
// token, an edit, Quit, Logout, --unregister, a second instance, and `make run`'s script. The cases of each
// step live in the in-process tests beside their modules; these show the pieces working together.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/config/config.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/machine.hpp"
#include "testing/program.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/sshd.hpp"

namespace ombrix_windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix_platform::testing::TestMachine;
using ombrix_testing::eventually;
using ombrix_testing::Process;
using ombrix_testing::ProgramHome;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

void spit(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The command lines of the processes whose arguments hold `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string line = ProgramHome::slurp(e.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// `make run`'s script on what the build made, headless, its run folder `run_dir`; what it says on its standard
// error goes to "script.err" beside the run folder.
Process start_run_script(const fs::path& run_dir) {
  return Process::spawn({"bash", std::string(OMBRIX_SOURCE_DIR) + "/tools/run"},
                        {.capture_stdout = true,
                         .environment = {"OMBRIX_RUN_SKIP_BUILD=1", "BUILD_DIR=" OMBRIX_BUILD_DIR,
                                         "RUN_DIR=" + run_dir.string(), "DISPLAY=", "QUILLMERE_TOKEN="},
                         .log = run_dir.parent_path() / "script.err"});
}

// The automation examples the script prints once the program is connected, as printed; none when it never
// says it is ready.
std::optional<std::vector<std::string>> printed_examples(Process& script) {
  std::vector<std::string> examples;
  while (auto line = script.read_line(120s)) {
    if (line->starts_with("    $automate ")) examples.push_back(line->substr(4));
    if (line->starts_with("Ctrl-C quits")) return examples;
  }
  return std::nullopt;
}

class ProgramProcess : public testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_FUSE();
    spit(server_.root() / "a.txt", "alpha\n");
    spit(server_.root() / "docs/b.txt", "beta\n");
  }
  void TearDown() override {
    if (program_) program_->stop(60s);
  }

  // Starts the program signed in to the test server and waits until its sync root is connected.
  void start_signed_in() {
    program_.emplace(home_.start({"--server", server_.url(), "--token", server_.token()}));
    ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
  }
  void choose_from_tray(const std::string& entry) {
    ASSERT_TRUE(home_.automate({"tray-click", "right"}).first);
    ASSERT_TRUE(eventually([&] { return home_.automate({"menu"}).second.find(entry) != std::string::npos; }));
    auto chosen = home_.automate({"menu-choose", entry});
    ASSERT_TRUE(chosen.first) << chosen.second;
  }
  void sign_in_through_the_dialog(const std::function<void()>& before);
  // Kills the program as a crash would, leaving its sync root registered, and waits until its mount is dead.
  void crash() {
    ASSERT_TRUE(ombrix_testing::crash(*program_, home_.root()));
    program_.reset();
  }
  // Waits for the program to end by itself; its exit code.
  int ended() {
    int status = program_->wait();
    program_.reset();
    return ProgramHome::exit_code(status);
  }

  ombrix_testing::QuillmereServer server_;
  ProgramHome home_{"ombrix-program"};
  std::optional<Process> program_;
};

TEST_F(ProgramProcess, SignsInServesTheServersTreeUploadsAnEditAndQuitsLeavingNothingBehind) {
  start_signed_in();
  EXPECT_TRUE(home_.mounted());
  EXPECT_EQ(names_in(home_.root()), (std::vector<std::string>{"a.txt", "docs"}));
  EXPECT_EQ(ProgramHome::slurp(home_.root() / "docs/b.txt"), "beta\n");
  EXPECT_THAT(home_.registrations(), SizeIs(1));
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere\n"); }))
      << "the status tick shows the idle title once the probe heard the server: " << home_.automate({"tray"}).second;

  spit(home_.root() / "a.txt", "alpha, edited\n");
  ASSERT_TRUE(eventually([&] { return ProgramHome::slurp(server_.root() / "a.txt") == "alpha, edited\n"; }, 30s));

  choose_from_tray("Quit");
  EXPECT_EQ(ended(), 0);
  EXPECT_FALSE(home_.mounted());
  EXPECT_THAT(names_in(home_.root()), IsEmpty()) << "every clean placeholder vacuumed";
  EXPECT_THAT(home_.registrations(), IsEmpty()) << "an emptied root is unregistered";
  EXPECT_TRUE(home_.logged("disconnecting"));
  EXPECT_THAT(home_.log(), Not(HasSubstr(server_.token()))) << "the token never reaches the log";
  EXPECT_THAT(home_.log(), Not(HasSubstr("level=ERROR"))) << "a clean Quit logs no error";
  auto saved = ombrix_core::config::load(home_.data());
  EXPECT_EQ(saved.token, server_.token()) << "Quit keeps the sign-in for the next start";
}

// Signs in as a person does after a start with only --server: the login dialog open at once, Enter, and the
// server's sign-in page filled in. `before` runs once the dialog is up (to arm a fault).
void ProgramProcess::sign_in_through_the_dialog(const std::function<void()>& before) {
  ASSERT_TRUE(eventually([&] { return home_.automate({"window", "ombrix_login"}).first; }, 60s)) << home_.log();
  before();
  ASSERT_TRUE(home_.automate({"key", "enter"}).first);
  ASSERT_TRUE(eventually([&] { return home_.automate({"web"}).second.find("Quillmere sign-in") != std::string::npos; }));
  auto submitted = home_.automate({"web-submit", "username", "tester", "password", "secret"});
  ASSERT_TRUE(submitted.first) << submitted.second;
}

// The token revoked on the server while signed in: reads fail, and the tray says so instead of showing a
// healthy session; the failed read has its row in the transfers window. Nobody is signed out by it.
TEST_F(ProgramProcess, ARevokedTokenShowsASyncErrorAndTheFailedReadWithoutSigningOut) {
  start_signed_in();
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere\n"); }))
      << home_.automate({"tray"}).second;
  ASSERT_EQ(names_in(home_.root()), (std::vector<std::string>{"a.txt", "docs"}));
  const std::string token = server_.token();
  server_.set_token("revoked-elsewhere");
  EXPECT_NE(ProgramHome::slurp(home_.root() / "a.txt"), "alpha\n");
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere — sync error"); }))
      << home_.automate({"tray"}).second << home_.log();

  ASSERT_TRUE(home_.automate({"tray-click", "left"}).first);
  std::string rows;
  EXPECT_TRUE(eventually([&] {
    rows = home_.automate({"rows", "ombrix_stats", "202"}).second;
    return rows.find("✗ a.txt (permission denied)") != std::string::npos;
  })) << rows;
  EXPECT_EQ(ombrix_core::config::load(home_.data()).token, token) << "still signed in";
  EXPECT_TRUE(home_.mounted());
  ASSERT_TRUE(home_.automate({"tray-click", "right"}).first);
  EXPECT_TRUE(eventually([&] { return home_.automate({"menu"}).second.find("Logout") != std::string::npos; }));
}

TEST_F(ProgramProcess, AFailedRegistrationEndsTheSignInCleanlyAndShowsASyncError) {
  program_.emplace(home_.start({"--server", server_.url()}));
  sign_in_through_the_dialog([&] {
    ASSERT_TRUE(home_.automate({"fault", "sync_root_manager.register", "1", "0x80070005"}).first);
  });
  ASSERT_TRUE(eventually([&] { return home_.log().find("level=ERROR origin=ombrix_windows message=\"connect: ") !=
                                      std::string::npos; }, 60s))
      << home_.log();
  EXPECT_FALSE(home_.logged(home_.connected_message()));
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere — sync error"); }));
  EXPECT_FALSE(home_.mounted());
  EXPECT_EQ(ombrix_core::config::load(home_.data()).token, server_.token()) << "the new sign-in stays saved";
  // No click action after a failed sign-in: a left click shows the menu.
  ASSERT_TRUE(home_.automate({"tray-click", "left"}).first);
  EXPECT_TRUE(eventually([&] { return home_.automate({"menu"}).second.find("Quit") != std::string::npos; }));
  ASSERT_TRUE(home_.automate({"menu-choose", "Quit"}).first);
  EXPECT_EQ(ended(), 0);
}

TEST_F(ProgramProcess, AFailedSearchRegistrationIsOnlyWarned) {
  spit(home_.path() / "settings.toml", "[features]\nremote_search = true\n");
  program_.emplace(home_.start({"--server", server_.url(), "--config", (home_.path() / "settings.toml").string()}));
  sign_in_through_the_dialog([&] {
    ASSERT_TRUE(home_.automate({"fault", "register_class_object", "1", "0x80070005"}).first);
  });
  ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
  EXPECT_THAT(home_.log(), HasSubstr("level=WARN origin=ombrix_windows message=\"search: "));
  EXPECT_TRUE(home_.mounted());
  EXPECT_EQ(names_in(home_.root()), (std::vector<std::string>{"a.txt", "docs"}));
}

// A sign-in through the web view leaves the server's cookies in the data folder's profile; a sign-out deletes
// them, so that no credential stays on disk.
TEST_F(ProgramProcess, LogoutDeletesTheWebViewsCookiesForTheServer) {
  program_.emplace(home_.start({"--server", server_.url()}));
  sign_in_through_the_dialog([] {});
  ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
  fs::path jar = home_.data() / "webview" / "cookies.txt";
  ASSERT_TRUE(eventually([&] { return ProgramHome::slurp(jar).find("auth") != std::string::npos; }))
      << ProgramHome::slurp(jar);

  choose_from_tray("Logout");
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere — not signed in"); }, 60s))
      << home_.log();
  std::string left = ProgramHome::slurp(jar);
  EXPECT_EQ(left.find("auth"), std::string::npos) << left;
  EXPECT_EQ(left.find("127.0.0.1"), std::string::npos) << left;
  choose_from_tray("Quit");
  EXPECT_EQ(ended(), 0);
}

TEST_F(ProgramProcess, SigtermQuitsAsTheTrayDoes) {
  start_signed_in();
  ::kill(program_->pid(), SIGTERM);
  EXPECT_EQ(ended(), 0);
  EXPECT_TRUE(home_.logged("disconnecting"));
  EXPECT_FALSE(home_.mounted());
  EXPECT_THAT(home_.registrations(), IsEmpty());
}

TEST_F(ProgramProcess, LogoutKeepsUnsyncedWorkAsideEmptiesTheFolderAndForgetsTheToken) {
  start_signed_in();
  // Never uploaded (an ignored name), so not on the server: a sign-out must not delete it.
  spit(home_.root() / "docs/Thumbs.db", "the user's own");
  ASSERT_EQ(ProgramHome::slurp(home_.root() / "a.txt"), "alpha\n");

  choose_from_tray("Logout");
  std::string boxes;
  ASSERT_TRUE(eventually([&] {
    boxes = home_.automate({"boxes"}).second;
    return !boxes.empty();
  }, 60s)) << home_.log();
  EXPECT_THAT(boxes, HasSubstr("were moved to " + home_.data().parent_path().string() + "/Quillmere unsynced "));
  ASSERT_TRUE(home_.automate({"box-dismiss"}).first);

  EXPECT_THAT(names_in(home_.root()), IsEmpty());
  std::vector<std::string> beside = names_in(home_.data().parent_path());
  ASSERT_THAT(beside, SizeIs(2)) << "the data folder and the kept one";
  fs::path kept = home_.data().parent_path() / beside[1];
  EXPECT_EQ(ProgramHome::slurp(kept / "docs/Thumbs.db"), "the user's own");
  EXPECT_FALSE(fs::exists(kept / "a.txt")) << "what the server has is not kept";
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);

  auto saved = ombrix_core::config::load(home_.data());
  EXPECT_EQ(saved.token, "");
  EXPECT_EQ(saved.url, server_.url());
  EXPECT_THAT(home_.registrations(), SizeIs(1)) << "a sign-out leaves the root registered";
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere — not signed in"); }));

  choose_from_tray("Quit");
  EXPECT_EQ(ended(), 0);
  // Signed in again (the sign-out closed the server session: a new token), the folder shows the server's tree
  // at the first look.
  server_.set_token("signed-in-again");
  fs::remove(home_.log_file());
  start_signed_in();
  EXPECT_EQ(names_in(home_.root()), (std::vector<std::string>{"a.txt", "docs"})) << home_.log();
}

TEST_F(ProgramProcess, QuitFallsBackToCloudFilesWhenTheShellCannotUnregister) {
  start_signed_in();
  ASSERT_TRUE(home_.automate({"fault", "sync_root_manager.unregister", "1", "0x80070005"}).first);
  choose_from_tray("Quit");
  EXPECT_EQ(ended(), 0);
  EXPECT_THAT(home_.log(), HasSubstr("level=WARN origin=ombrix_windows message=\"unregister sync root: "));
  EXPECT_THAT(home_.log(), Not(HasSubstr("unregister Cloud Files root: "))) << "the fall-back succeeded";
  EXPECT_FALSE(home_.mounted());
  EXPECT_THAT(names_in(home_.root()), IsEmpty());
}

TEST_F(ProgramProcess, LogoutWithTheServerDownStillForgetsAndEmptiesTheFolder) {
  start_signed_in();
  ASSERT_EQ(ProgramHome::slurp(home_.root() / "a.txt"), "alpha\n");
  ::kill(server_.pid(), SIGKILL);
  choose_from_tray("Logout");
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere — not signed in"); }, 60s))
      << home_.log();
  EXPECT_THAT(names_in(home_.root()), IsEmpty());
  EXPECT_EQ(ombrix_core::config::load(home_.data()).token, "");
  EXPECT_THAT(home_.automate({"boxes"}).second, IsEmpty()) << "nothing to tell: all was on the server";
  choose_from_tray("Quit");
  EXPECT_EQ(ended(), 0);
}

TEST_F(ProgramProcess, UnregisterRemovesWhatACrashedRunLeftAndExits) {
  start_signed_in();
  crash();
  ASSERT_THAT(home_.registrations(), SizeIs(1));

  auto [code, out] = home_.run("--unregister");
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(home_.registrations(), IsEmpty());
  EXPECT_FALSE(home_.mounted());
  EXPECT_TRUE(home_.logged("unregistered " + home_.root().string()));
  EXPECT_EQ(ombrix_core::config::load(home_.data()).token, "");
}

// A run under one provider name ends with an edit not yet uploaded, which leaves the folder registered; the next
// start under another name replaces that registration and uploads the edit.
TEST_F(ProgramProcess, AStartUnderAnotherProviderNameReplacesTheFoldersRegistrationAndUploadsTheKeptEdit) {
  const fs::path settings = home_.path() / "settings.toml";
  auto start_as = [&](std::string_view name) {
    spit(settings, fmt::format("[windows]\nprovider_name = \"{}\"\n", name));
    fs::remove(home_.log_file());
    program_.emplace(
        home_.start({"--server", server_.url(), "--token", server_.token(), "--config", settings.string()}));
    ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
  };
  start_as("Old name");
  server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .count = 1000, .status = 503});
  spit(home_.root() / "a.txt", "alpha, edited\n");
  ASSERT_TRUE(eventually([&] { return home_.log().find("message=\"replay ") != std::string::npos; }, 30s))
      << home_.log();
  crash();
  ASSERT_THAT(home_.registrations(), testing::ElementsAre(testing::StartsWith("Old name!")));
  server_.clear_faults();

  start_as("New name");
  EXPECT_THAT(home_.registrations(), testing::ElementsAre(testing::StartsWith("New name!")));
  EXPECT_THAT(home_.log(), HasSubstr("swept stale sync root Old name!"));
  EXPECT_TRUE(eventually([&] { return ProgramHome::slurp(server_.root() / "a.txt") == "alpha, edited\n"; }, 30s))
      << home_.log();
  EXPECT_EQ(ProgramHome::slurp(home_.root() / "a.txt"), "alpha, edited\n");
}

TEST_F(ProgramProcess, ASecondInstanceIsRefusedAtOnceWhileTheFirstShowsItsTray) {
  start_signed_in();
  auto started = std::chrono::steady_clock::now();
  auto [code, out] = home_.run("");
  EXPECT_EQ(code, 2);
  EXPECT_THAT(out, HasSubstr("another instance is already running on " + home_.root().string() + " — quit it first"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "no minute of retries when the tray is up";
  EXPECT_TRUE(home_.mounted()) << "the first instance goes on";
}

// What the shell started for the program: each opening of the sync folder is one line.
std::vector<std::string> started(const ProgramHome& home) {
  auto [done, out] = home.automate({"commands"});
  EXPECT_TRUE(done) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The folder opens after a sign-in the user just made (a token on the command line) and on Browse, but not
// when the program signs in by itself with the saved sign-in.
TEST_F(ProgramProcess, OpensTheFolderAfterATokenStartAndOnBrowseButNotAfterASavedSignIn) {
  start_signed_in();
  // The status tick comes after the first sign-in's end, the opening included.
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere\n"); }));
  EXPECT_THAT(started(home_), SizeIs(1));
  choose_from_tray("Browse");
  EXPECT_TRUE(eventually([&] { return started(home_).size() == 2; })) << testing::PrintToString(started(home_));
  choose_from_tray("Quit");
  ASSERT_EQ(ended(), 0);

  program_.emplace(home_.start({}));
  ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere\n"); }));
  EXPECT_THAT(started(home_), IsEmpty()) << "a saved sign-in opens nothing";
}

TEST_F(ProgramProcess, ASignInFromTheDialogOpensTheFolder) {
  program_.emplace(home_.start({"--server", server_.url()}));
  sign_in_through_the_dialog([] {});
  ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
  EXPECT_TRUE(eventually([&] { return started(home_).size() == 1; })) << testing::PrintToString(started(home_));
}

// A folder shown in Explorer is refreshed from the server: a file that came without any event of the server's
// change feed appears once the folder is shown. A refresh that fails is warned of.
TEST_F(ProgramProcess, AFolderShownInExplorerIsRefreshed) {
  start_signed_in();
  ASSERT_EQ(names_in(home_.root() / "docs"), (std::vector<std::string>{"b.txt"}));
  spit(server_.root() / "docs/quiet.txt", "no event told of me\n");
  auto shown = home_.automate({"show", "docs"});
  ASSERT_TRUE(shown.first) << shown.second;
  EXPECT_TRUE(eventually([&] { return names_in(home_.root() / "docs").size() == 2; }, 30s))
      << testing::PrintToString(names_in(home_.root() / "docs"));
  EXPECT_EQ(ProgramHome::slurp(home_.root() / "docs/quiet.txt"), "no event told of me\n");

  // A refresh that fails is warned of with its folder's name; the root, whose path is empty, by that name.
  server_.set_metadata("/", {{"can_read", false}});
  shown = home_.automate({"show", ""});
  ASSERT_TRUE(shown.first) << shown.second;
  EXPECT_TRUE(home_.wait_logged("refresh the sync root: permission denied")) << home_.log();
}

// The same program against an SFTP server (a private sshd), with the user's own key and known hosts.
TEST_F(ProgramProcess, SignsInOverSftpWithTheUsersKey) {
  ombrix_testing::ScratchDir dir("ombrix-program-sftp");
  ombrix_testing::Sshd sshd(dir / "sshd");
  fs::path ssh = home_.profile() / ".ssh";
  fs::create_directories(ssh);
  ombrix_testing::make_ssh_key(ssh / "id_ed25519", "ed25519");
  sshd.authorize(ssh / "id_ed25519");
  spit(ssh / "known_hosts", sshd.known_hosts_line());
  spit(sshd.root() / "sync/over-ssh.txt", "secure\n");
  std::string url = "sftp://" + sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) + "/sync";

  program_.emplace(home_.start({"--server", url, "--token", "-"}));
  ASSERT_TRUE(home_.wait_logged(home_.connected_message())) << home_.log();
  EXPECT_EQ(names_in(home_.root()), (std::vector<std::string>{"over-ssh.txt"}));
  EXPECT_EQ(ProgramHome::slurp(home_.root() / "over-ssh.txt"), "secure\n");
  spit(home_.root() / "new.txt", "made here\n");
  EXPECT_TRUE(eventually([&] { return ProgramHome::slurp(sshd.root() / "sync/new.txt") == "made here\n"; }, 60s))
      << home_.log();
  ASSERT_TRUE(eventually([&] { return home_.automate({"tray"}).second.starts_with("Quillmere\n"); }))
      << home_.automate({"tray"}).second;
  choose_from_tray("Quit");
  EXPECT_EQ(ended(), 0);
  EXPECT_FALSE(home_.mounted());
}

// A loopback port that something holds, as long as the value lives.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot take a loopback port");
    port_ = ntohs(address.sin_port);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The sync-root ids that the program's sign-ins registered, in the order of its log.
std::vector<std::string> registered_ids(const fs::path& log) {
  std::vector<std::string> ids;
  std::istringstream lines(ProgramHome::slurp(log));
  constexpr std::string_view kMark = "shell register id=";
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    at += kMark.size();
    ids.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return ids;
}

// `make run`'s script on what the build made: the sample tree served, the folder printed and usable, the
// server's request log written, and Ctrl-C quitting the program and then the server. The run folder keeps the
// server's address, as a user's server keeps its own, so that the next run signs in to the same sync root; a
// kept port that something else holds by then gives way to a free one, said so, which the next runs keep.
TEST(RunScript, ServesTheSampleTreeUntilCtrlCAndAgainOnItsPort) {
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::ScratchDir dir("ombrix-run");
  fs::path run_dir = dir / "run";
  fs::path folder = run_dir / "profile/Quillmere";
  fs::path log = run_dir / "appdata/Quillmere/ombrix.log";
  std::optional<TakenPort> taken(std::in_place);
  std::string taken_port = taken->port();
  spit(run_dir / "port", taken_port + "\n");
  Process script = start_run_script(run_dir);
  ASSERT_TRUE(printed_examples(script)) << ProgramHome::slurp(log);
  EXPECT_THAT(names_in(folder), testing::IsSupersetOf({".settings", "Documents", "Photos", "README.txt"}));
  EXPECT_THAT(ProgramHome::slurp(folder / "README.txt"), HasSubstr("Welcome to Quillmere."));
  EXPECT_EQ(fs::file_size(folder / "Photos/Été à Genève/panorama.raw"), 3u << 20);
  EXPECT_THAT(ProgramHome::slurp(run_dir / "server.log"), HasSubstr("\"GET /api/files/cat?path=%2FREADME.txt"))
      << "the server's request log";

  ::kill(script.pid(), SIGINT);
  EXPECT_EQ(ProgramHome::exit_code(script.wait()), 0) << ProgramHome::slurp(log);
  EXPECT_THAT(processes_naming(run_dir.string()), IsEmpty()) << "the program and the server are gone";
  EXPECT_THAT(names_in(folder), IsEmpty()) << ProgramHome::slurp(log);
  EXPECT_THAT(ProgramHome::slurp(dir / "script.err"),
              HasSubstr("port " + taken_port + ", where the earlier runs served, is taken"));
  std::string port = ProgramHome::slurp(run_dir / "port");
  EXPECT_NE(port, taken_port + "\n");

  taken.reset();
  Process again = start_run_script(run_dir);
  ASSERT_TRUE(printed_examples(again)) << ProgramHome::slurp(log);
  EXPECT_THAT(names_in(folder), testing::Contains("README.txt"));
  ::kill(again.pid(), SIGINT);
  EXPECT_EQ(ProgramHome::exit_code(again.wait()), 0) << ProgramHome::slurp(log);
  EXPECT_EQ(ProgramHome::slurp(run_dir / "port"), port) << "kept, though the port first kept is free again";
  auto ids = registered_ids(log);
  ASSERT_THAT(ids, SizeIs(2)) << ProgramHome::slurp(log);
  EXPECT_EQ(ids[0], ids[1]) << "both runs signed in to one root";
  EXPECT_THAT(ids[0], HasSubstr("!127.0.0.1:" + port.substr(0, port.find('\n')) + "."));
}

// Every automation example the script prints works in the order printed (each tried until the program's
// windows are ready for it), the sign-out among them, and the printed sign-in signs in again.
TEST(RunScript, ThePrintedExamplesWorkInTheirOrder) {
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::ScratchDir dir("ombrix-run");
  fs::path run_dir = dir / "run";
  Process script = start_run_script(run_dir);
  fs::path folder = run_dir / "profile/Quillmere";
  fs::path log = run_dir / "appdata/Quillmere/ombrix.log";
  auto examples = printed_examples(script);
  ASSERT_TRUE(examples) << ProgramHome::slurp(log);
  ASSERT_THAT(*examples, SizeIs(testing::Ge(5u)));
  std::string automate = "OMBRIX_PLATFORM_HOME='" + (run_dir / "platform").string() + "' automate='" OMBRIX_AUTOMATE "' ";
  for (const auto& example : *examples) {
    std::string command = example.substr(0, example.find("    #"));
    std::pair<int, std::string> last;
    EXPECT_TRUE(eventually([&] {
      last = ombrix_testing::run_shell(automate + "sh -ec '" + command + "' 2>&1");
      return last.first == 0;
    }, 30s)) << command << ": " << last.second;
  }
  auto connected = [&] {
    std::string text = ProgramHome::slurp(log), mark = "sync root " + folder.string() + " connected";
    std::size_t first = text.find(mark);
    return first != std::string::npos && text.find(mark, first + 1) != std::string::npos;
  };
  EXPECT_TRUE(eventually(connected, 60s)) << ProgramHome::slurp(log);
  ::kill(script.pid(), SIGINT);
  EXPECT_EQ(ProgramHome::exit_code(script.wait()), 0) << ProgramHome::slurp(log);
  EXPECT_THAT(processes_naming(run_dir.string()), IsEmpty()) << "the program and the server are gone";
}

}  // namespace
}  // namespace ombrix_windows
