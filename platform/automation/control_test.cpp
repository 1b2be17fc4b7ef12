/*
 * Tests a running ControlServer end to end. Each test starts from a fake cloud provider serving a
 * sync root with one placeholder, p.txt, whose three bytes "abc" arrive on demand. An Automation
 * works over that provider's filter, the root, shell and faults command groups are registered, and
 * a server listens in the scratch folder's "ctl". Clients speak to it through ControlClient, the
 * free call(), raw lines, or the ombrix-automate binary run as a child, and every answer is
 * compared field by field. Tests that need another user fork a child that drops to "nobody".
 */
#include "platform/automation/control.hpp"

#include "platform/automation/automation.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "platform/registry/store.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/shell/shell.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/fake_source.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::automation {
namespace {

namespace fs = std::filesystem;
namespace cf = cloud_files;
using filter::FakeProvider;
using protocol::Answer;
using protocol::Request;

// Class id of the fake search source that EachOperationRoundTrips answers "search" requests with.
constexpr com::Guid kSourceClass = com::guid("{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}");

// An ok answer. With no fields it is what ping, write, mkdir and the other plain operations
// answer.
Answer ok(std::vector<std::string> fields = {}) { return Answer{true, std::move(fields)}; }

class ControlTest : public ::testing::Test {
 protected:
  // Logs and windows are cleared first, so the "windows", "commands" and "notifications" answers
  // later hold only what a test itself caused. The groups are added before the server starts, so
  // its first request already finds them.
  void SetUp() override {
    shell::close_all_windows();
    shell::clear_commands();
    shell::clear_notifications();
    ASSERT_EQ(provider_.connect(), win32::kOk);
    std::vector<cf::PlaceholderCreateInfo> entries{FakeProvider::entry("p.txt", 3)};
    ASSERT_EQ(cf::create_placeholders(win32::platform_path(root_), entries, 0, nullptr), win32::kOk);
    // The placeholder declares 3 bytes. serve gives the "abc" that a fetch returns, which is what
    // "read" sees after "pin" and what the FETCH_DATA record's length of 3 counts.
    provider_.serve("p.txt", "abc");
    automation_ = std::make_shared<Automation>(provider_.filter());
    ASSERT_TRUE(add_commands("root", root_commands(automation_)));
    ASSERT_TRUE(add_commands("shell", shell_commands()));
    ASSERT_TRUE(add_commands("faults", fault_commands()));
    auto server = ControlServer::start(dir_ / "ctl");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  // The server is dropped first, which ends its connections, and only then are the groups it
  // serves removed and the fault and shell state cleared.
  void TearDown() override {
    server_.reset();
    for (auto group : {"root", "shell", "faults"}) remove_commands(group);
    faults::clear();
    shell::close_all_windows();
    shell::clear_commands();
  }

  testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-control"};
  fs::path root_ = dir_ / "root";
  // made_ exists only to create root_ during member initialisation. Members are built in
  // declaration order, so dir_, then root_, then the folder, then provider_ over it.
  bool made_ = fs::create_directory(root_);
  FakeProvider provider_{root_};
  std::shared_ptr<Automation> automation_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlTest, EachOperationRoundTrips) {
  // What the program under test would have put in place: a verb, a connector file and its search source.
  const std::u16string verb_key = u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal";
  // Registers a verb on all filesystem objects, shown as "Show in folder" and running explorer
  // with "%1". The later "verbs" and "verb" steps find it there.
  auto& registry = machine_.registry();
  registry.create_key(registry::Hive::CurrentUser, verb_key + u"\\command");
  registry.set_value(registry::Hive::CurrentUser, verb_key, u"MUIVerb", registry::Value::string(u"Show in folder"));
  registry.set_value(registry::Hive::CurrentUser, verb_key + u"\\command", u"",
                     registry::Value::string(u"explorer.exe /select,\"%1\""));
  search::FakeSource source(kSourceClass);
  // Answers every query with p.txt under the root. Only the "search" step reaches it, which the
  // count of one checked later confirms.
  source.answer = [&](std::u16string_view) {
    return search::FakeSource::feed_of({{"p.txt", ombrix_core::text::utf8_from_utf16(win32::platform_path(root_ / "p.txt"))}});
  };
  fs::create_directory(dir_ / "Searches");
  const fs::path connector = dir_ / "Searches" / "Quillmere.searchConnector-ms";
  fs::copy_file(fs::path(OMBRIX_SOURCE_DIR) / "platform/search/testdata/Quillmere.searchConnector-ms", connector);

  // The content covers every escape: tab, LF, backslash, CR, NUL, and a byte above 0x7F that
  // travels unescaped. escape turns it into x\ty\n\\\r\x00 followed by the raw 0xFF byte.
  const std::string binary = std::string("x\ty\n\\\r") + '\0' + "\xFF";
  const std::string p_txt = ombrix_core::text::utf8_from_utf16(win32::platform_path(root_ / "p.txt"));
  struct Step {
    Request request;
    Answer expected;
  };
  // The steps run in order on one connection, and each sees what the earlier ones did. p.txt is
  // partial until "pin" fetches it. "hold" hands out handle 1, so its second "release" fails with
  // EBADF. d is removed, so reading it gives ENOENT. A fault whose HRESULT is 5 is refused as not
  // a failure. "show" answers a new window's id, which no step can know beforehand.
  const Step steps[] = {
      {{"ping", {}}, ok()},
      {{"write", {"a.txt", binary}}, ok()},
      {{"read", {"a.txt"}}, ok({binary})},
      {{"mkdir", {"d"}}, ok()},
      {{"rename", {"a.txt", "d/b.txt"}}, ok()},
      {{"list", {"d"}}, ok({"b.txt"})},
      {{"state", {"p.txt"}}, ok({"placeholder,in-sync,partial", "unspecified"})},
      {{"pin", {"p.txt"}}, ok()},
      {{"read", {"p.txt"}}, ok({"abc"})},
      {{"state", {"p.txt"}}, ok({"placeholder,in-sync", "pinned"})},
      {{"unpin", {"p.txt"}}, ok()},
      {{"hold", {"p.txt"}}, ok({"1"})},
      {{"release", {"1"}}, ok()},
      {{"release", {"1"}}, Answer::error("errno:9", std::strerror(EBADF))},
      {{"give-up", {"p.txt"}}, ok({"0"})},
      {{"recycle", {"d/b.txt"}}, ok()},
      {{"remove", {"d"}}, ok()},
      {{"read", {"d"}}, Answer::error("errno:2", std::strerror(ENOENT))},
      {{"verbs", {"p.txt"}}, ok({"QuillmereReveal", "Show in folder"})},
      {{"verb", {"p.txt", "Show in folder"}}, ok({"explorer.exe /select,\"" + p_txt + "\""})},
      {{"verb", {"p.txt", "Delete"}}, Answer::error("hresult:0x80070002", win32::hresult_text(win32::kFileNotFound))},
      {{"commands", {}}, ok({"explorer.exe /select,\"" + p_txt + "\""})},
      {{"search", {connector.string(), "p"}}, ok({(root_ / "p.txt").string()})},
      {{"timeout", {"500"}}, ok()},
      {{"fault", {"open_file_with_oplock", "1", "0x80070005", (root_ / "p.txt").string()}}, ok()},
      {{"fault", {"open_file_with_oplock", "1", "5"}}, Answer::error("request", "HRESULT must be a failure, as 0x80070005")},
      {{"delay", {"execute", "1", "10"}}, ok()},
      {{"clear-faults", {}}, ok()},
      {{"show", {"My Docs"}}, ok({"*"})},
  };
  auto client = ControlClient::connect(server_->socket_path());
  ASSERT_TRUE(client) << client.error();
  for (const auto& step : steps) {
    auto answer = client->call(step.request);
    ASSERT_TRUE(answer) << step.request.name << ": " << answer.error();
    Answer expected = step.expected;
    // A lone "*" stands for whatever single field came back: it lets "show" match any window id.
    if (expected.fields == std::vector<std::string>{"*"} && answer->fields.size() == 1) expected.fields = answer->fields;
    // The first field is printed escaped, so binary content stays readable in a failure message.
    EXPECT_EQ(*answer, expected) << step.request.name << " "
                                 << (answer->fields.empty() ? "" : protocol::escape(answer->fields[0]));
  }
  // The "timeout" step must have reached the filter as 500 ms.
  EXPECT_EQ(automation_->filter().callback_timeout(), std::chrono::milliseconds(500));
  // Opening the root gives a second window. Its id is the answer's only field.
  auto window = client->call(Request{"show", {""}}).value().fields.at(0);
  // "windows" gives an id and a location per window: the "My Docs" one opened by the steps, then
  // the root's. So fields 2 and 3 belong to the window just opened.
  auto shown = client->call(Request{"windows", {}}).value();
  ASSERT_EQ(shown.fields.size(), 4u);
  EXPECT_EQ(shown.fields[1], ombrix_core::text::utf8_from_utf16(shell::file_url(root_ / "My Docs")));
  EXPECT_EQ(shown.fields[2], window);
  EXPECT_EQ(shown.fields[3], ombrix_core::text::utf8_from_utf16(shell::file_url(root_)));
  // Closing by id leaves only the "My Docs" window open.
  EXPECT_EQ(client->call(Request{"close", {window}}), ok());
  EXPECT_EQ(shell::window_locations(), std::vector<std::u16string>{shell::file_url(root_ / "My Docs")});
  EXPECT_EQ(source.asked().size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "d"));
  // The free call opens a connection of its own. With d removed, the root lists only p.txt.
  EXPECT_EQ(call(server_->socket_path(), Request{"list", {""}}), ok({"p.txt"})) << "a connection per call";

  // The logs: the provider's answers (eight fields each) and the change notifications (four each).
  auto answers = client->call(Request{"answers", {}}).value();
  // The log is flat, eight fields per record. The loop keeps only the FETCH_DATA records, and
  // there must be exactly one, for p.txt from offset 0 for 3 bytes.
  ASSERT_EQ(answers.fields.size() % 8, 0u);
  std::vector<std::vector<std::string>> fetches;
  for (std::size_t i = 0; i + 8 <= answers.fields.size(); i += 8)
    if (answers.fields[i] == "FETCH_DATA") fetches.emplace_back(answers.fields.begin() + i, answers.fields.begin() + i + 8);
  EXPECT_EQ(fetches, (std::vector<std::vector<std::string>>{
                         {"FETCH_DATA", "p.txt", "TRANSFER_DATA", "0x00000000", "0x00000000", "0", "3", "0x00000000"}}));
  // One change notification for the path \x, read back as its four logged fields.
  shell::change_notify(shell::change_event::kUpdateItem, shell::change_flags::kPathW, u"\\x");
  EXPECT_EQ(client->call(Request{"notifications", {}}), ok({"0x00002000", "0x00000005", "\\x", ""}));
}

// Groups share one namespace of operations: "read" already belongs to root, so "clash" is refused
// as a whole.
TEST_F(ControlTest, ANewGroupOfCommandsIsServedBesideTheOthers) {
  EXPECT_FALSE(add_commands("clash", {{"read", {}, "", "", [](const Arguments&) { return Answer{}; }}}))
      << "a name another group has";
  // One Text argument. "BUTTON" and the help text are what "help" prints, as name, space, usage,
  // tab, help.
  ASSERT_TRUE(add_commands("tray", {{"click", {{protocol::Arg::Text}}, "BUTTON", "clicks the tray icon",
                                     [](const Arguments& args) { return ok({"clicked " + args.at(0)}); }}}));
  auto client = ControlClient::connect(server_->socket_path()).value();
  EXPECT_EQ(client.call(Request{"click", {"left"}}), ok({"clicked left"}));
  auto help = client.call(Request{"help", {}}).value();
  EXPECT_NE(std::find(help.fields.begin(), help.fields.end(), "click BUTTON\tclicks the tray icon"), help.fields.end());
  remove_commands("tray");
  // Once the group is removed, "click" is an unknown command and gets an error of kind "request".
  EXPECT_EQ(client.call_raw("click\tleft").value().fields.at(0), "request");
}

// A request that makes the program quit (the tray's Quit) runs while the program stops the server: its
// client must still hear that it was done.
TEST_F(ControlTest, ARequestUnderWayIsAnsweredWhileTheServerStops) {
  // The promise makes sure the server is dropped only once the handler runs. The 300 ms sleep
  // keeps the request under way while the destructor runs.
  std::promise<void> started;
  auto quit = [&](const Arguments&) {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server stops meanwhile
    return ok({"done"});
  };
  ASSERT_TRUE(add_commands("quitting", {{"quit", {}, "", "answers once the server began to stop", quit}}));
  auto client = ControlClient::connect(server_->socket_path()).value();
  auto answer = std::async(std::launch::async, [&] { return client.call(Request{"quit", {}}); });
  started.get_future().wait();
  server_.reset();
  // The answer still arrives, because dropping the server lets a running request answer before its
  // connection ends.
  EXPECT_EQ(answer.get(), ok({"done"}));
  remove_commands("quitting");
}

TEST_F(ControlTest, TheCommandSendsOneRequest) {
  const std::string socket = server_->socket_path().string();
  // Runs the binary with this test's socket put before the given arguments. It returns the exit
  // code, or -1 when the child did not exit normally, and each line printed.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {OMBRIX_AUTOMATE_COMMAND, "--socket", socket});
    auto child = ombrix_testing::Process::spawn(args, {.capture_stdout = true});
    std::vector<std::string> lines;
    while (auto line = child.read_line()) lines.push_back(*line);
    int status = child.wait();
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines);
  };
  ASSERT_TRUE(automation_->make_dir(RelPath("d")));
  // The empty argument names the root. Folders print with a trailing '/'. The order is not fixed,
  // so the lines are sorted before comparing.
  auto listed = run({"list", ""});
  std::sort(listed.second.begin(), listed.second.end());
  EXPECT_EQ(listed, std::make_pair(0, std::vector<std::string>{"d/", "p.txt"}));
  EXPECT_EQ(run({"pin", "p.txt"}).first, 0);
  EXPECT_EQ(automation_->filter().pin_state(RelPath("p.txt")), cf::PinState::Pinned);
  // Exit 1: the server answered with an error. Exit 2 for "../x": the binary's own shape check
  // refuses the path before connecting.
  EXPECT_EQ(run({"read", "missing"}).first, 1);
  EXPECT_EQ(run({"read", "../x"}).first, 2);
  EXPECT_EQ(run({"--socket", (dir_ / "none").string(), "ping"}).first, 2) << "no server there";
  auto help = run({"--help"});
  EXPECT_EQ(help.first, 0);
  // The binary's own usage text prints the built-in commands without asking any server.
  EXPECT_NE(std::find(help.second.begin(), help.second.end(), "  give-up PATH -> COUNT"), help.second.end());
  EXPECT_NE(std::find_if(help.second.begin(), help.second.end(),
                         [](const std::string& line) { return line.find("a running program") != std::string::npos; }),
            help.second.end());
}

// The folder must be 0700 and the socket itself 0600.
TEST_F(ControlTest, TheSocketIsPrivateAndMalformedRequestsAreAnswered) {
  struct ::stat folder {}, socket {};
  ASSERT_EQ(::lstat((dir_ / "ctl").c_str(), &folder), 0);
  ASSERT_EQ(::lstat(server_->socket_path().c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);

  auto client = ControlClient::connect(server_->socket_path()).value();
  // A path with ".." fails the path check and is answered with kind "request".
  auto bad = client.call_raw("read\t../../etc/passwd");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->fields.at(0), "request");
  // A raw control byte is not allowed inside a field, so field 1 fails to unescape.
  EXPECT_EQ(client.call_raw("bogus\x01"), Answer::error("request", "field 1 is malformed"));
  EXPECT_EQ(client.call(Request{"ping", {}}), ok()) << "the connection stays after a malformed request";

  // A content whose escaped form would not fit in a line is refused, and the connection stays.
  ASSERT_TRUE(automation_->write_file(RelPath("big"), std::string(protocol::kMaxLine / 4 + 1, '\x01')));
  auto big = client.call(Request{"read", {"big"}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_FALSE(big->ok);
  EXPECT_EQ(client.call(Request{"ping", {}}), ok());

  // One byte over the limit is answered with an error and the connection is closed, so the ping
  // after it fails.
  auto too_long = client.call_raw(std::string(protocol::kMaxLine + 1, 'x'));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->fields.at(0), "request");
  EXPECT_FALSE(client.call(Request{"ping", {}})) << "an over-long line ends the connection";

  // Another server on the same folder is refused while this one answers; once it is gone (its socket left
  // behind as after a crash), a new one takes the place.
  auto second = ControlServer::start(dir_ / "ctl");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another automation socket answers there"), std::string::npos);
  auto open = ControlClient::connect(server_->socket_path()).value();
  // Dropping the server ends the open connection and removes the socket file.
  server_.reset();
  EXPECT_FALSE(open.call(Request{"ping", {}})) << "stopping ends open connections";
  EXPECT_FALSE(fs::exists(dir_ / "ctl" / "control"));
  // Binding without listening leaves a socket file that nobody answers, as a crashed server would.
  // A new server must then take the place.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ / "ctl" / "control").c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  auto third = ControlServer::start(dir_ / "ctl");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(call((*third)->socket_path(), Request{"ping", {}}), ok());
}

// Group read and exec is already enough for the folder to count as not private.
TEST_F(ControlTest, RefusesFoldersOthersCanReach) {
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto refused = ControlServer::start(dir_ / "open");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a private folder"), std::string::npos);
  // A link to the good folder "ctl" is still refused.
  fs::create_directory_symlink(dir_ / "ctl", dir_ / "link");
  EXPECT_FALSE(ControlServer::start(dir_ / "link")) << "a link to a private folder is no private folder";
  // A private folder in a folder another user can write: it could be moved away and replaced there.
  fs::create_directory(dir_ / "shared");
  // Writable by everyone and not sticky: the private folder inside it is refused.
  fs::permissions(dir_ / "shared", fs::perms::all);
  auto inside_shared = ControlServer::start(dir_ / "shared" / "ctl");
  ASSERT_FALSE(inside_shared);
  EXPECT_NE(inside_shared.error().find("another user can change"), std::string::npos) << inside_shared.error();
  // Sticky, as /tmp is: nobody else moves what is ours.
  fs::permissions(dir_ / "shared", fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(ControlServer::start(dir_ / "shared" / "ctl"));
  // Nowhere to put it: no home and no runtime folder.
  EXPECT_EQ(default_control_folder(dir_ / "home"), dir_ / "home" / "automation");
}

// Runs `body` in a child process as the user nobody; its exit code.
int as_nobody(const std::function<int()>& body) {
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return -1;
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a server that never answers must not hang the test
    // The supplementary groups and the gid are dropped first. After setuid to a non-root user,
    // setgid would no longer be permitted.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(ControlTest, AnotherUserIsRefused) {
  // Only root can switch the child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const fs::path socket = server_->socket_path();
  // 0: connected and was sent "error refused" then the end; 1: could not connect (EACCES); else: failed.
  auto attempt = [&socket]() -> int {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    // Against the 0700 folder, connect fails with EACCES, because nobody may not search it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno == EACCES ? 1 : 2;
    // The server may have hung up already: a failed send is no failure here.
    const char ping[] = "ping\n";
    ::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL);
    // The first answer line, then whether the server hung up.
    std::string answer;
    char c = 0;
    while (answer.size() < 256 && ::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    if (!answer.starts_with("error\trefused\t")) return 4;
    return ::read(fd, &c, 1) <= 0 ? 0 : 5;  // the end, or a reset: the ping was never read
  };
  EXPECT_EQ(as_nobody(attempt), 1) << "the private folder keeps others out";

  // With the folder and the socket opened to everyone, the peer check still refuses.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(dir_ / "ctl", fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(socket, fs::perms::all);
  EXPECT_EQ(as_nobody(attempt), 0);
  EXPECT_EQ(call(socket, Request{"ping", {}}), ok()) << "the owner is still served";

  // A client believes no server of another user: run as nobody, ours refuses the owner's socket as theirs.
  EXPECT_EQ(as_nobody([&socket]() -> int {
              auto client = ControlClient::connect(socket);
              return !client && client.error().starts_with("refused: ") ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace ombrix_platform::automation
