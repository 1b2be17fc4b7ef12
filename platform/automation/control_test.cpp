#include "platform/automation/control.hpp"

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

#include "platform/filter/fake_provider.hpp"
#include "platform/registry/registry.hpp"
#include "platform/search/fake_source.hpp"
#include "platform/shell/shell.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::automation {
namespace {

namespace fs = std::filesystem;
namespace cf = cloud_files;
using filter::FakeProvider;
using protocol::Answer;
using protocol::Op;
using protocol::Request;

constexpr com::Guid kSourceClass = com::guid("{0B6E2F0A-7C51-4D1E-9A37-51E0C2D1F001}");

Answer ok(std::vector<std::string> fields = {}) { return Answer{true, std::move(fields)}; }

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::set_machine(registry_);
    shell::close_all_windows();
    shell::clear_commands();
    auto filter = filter::Filter::open(filter::Options{root_, root_}).value();
    ASSERT_EQ(provider_.connect(), win32::kOk);
    std::vector<cf::PlaceholderCreateInfo> entries{FakeProvider::entry("p.txt", 3)};
    ASSERT_EQ(cf::create_placeholders(win32::platform_path(root_), entries, 0, nullptr), win32::kOk);
    provider_.serve("p.txt", "abc");
    automation_ = std::make_shared<Automation>(filter);
    auto server = ControlServer::start(automation_, dir_ / "ctl");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    registry::set_machine(nullptr);
    shell::close_all_windows();
    shell::clear_commands();
  }

  ombrix_testing::ScratchDir dir_{"ombrix-control"};
  fs::path root_ = dir_ / "root";
  bool made_ = fs::create_directory(root_);
  std::shared_ptr<registry::Registry> registry_ = std::make_shared<registry::Registry>();
  FakeProvider provider_{root_};
  std::shared_ptr<Automation> automation_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlTest, EachOperationRoundTrips) {
  // What the program under test would have put in place: a verb, a connector file and its search source.
  const std::u16string verb_key = u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal";
  registry_->create_key(registry::Hive::CurrentUser, verb_key + u"\\command");
  registry_->set_value(registry::Hive::CurrentUser, verb_key, u"MUIVerb", registry::Value::string(u"Show in folder"));
  registry_->set_value(registry::Hive::CurrentUser, verb_key + u"\\command", u"",
                       registry::Value::string(u"explorer.exe /select,\"%1\""));
  search::FakeSource source(kSourceClass);
  source.answer = [&](std::u16string_view) {
    return search::FakeSource::feed_of({{"p.txt", win32::narrow(win32::platform_path(root_ / "p.txt"))}});
  };
  fs::create_directory(dir_ / "Searches");
  const fs::path connector = dir_ / "Searches" / "Quillmere.searchConnector-ms";
  fs::copy_file(fs::path(OMBRIX_SOURCE_DIR) / "platform/search/testdata/Quillmere.searchConnector-ms", connector);

  namespace ps = cf::placeholder_state;
  const std::string binary = std::string("x\ty\n\\\r") + '\0' + "\xFF";
  struct Step {
    Request request;
    Answer expected;
  };
  const Step steps[] = {
      {{Op::Ping, {}}, ok()},
      {{Op::Write, {"a.txt", binary}}, ok()},
      {{Op::Read, {"a.txt"}}, ok({binary})},
      {{Op::Mkdir, {"d"}}, ok()},
      {{Op::Rename, {"a.txt", "d/b.txt"}}, ok()},
      {{Op::List, {"d"}}, ok({"b.txt"})},
      {{Op::State, {"p.txt"}}, ok({std::to_string(ps::kPlaceholder | ps::kInSync | ps::kPartial)})},
      {{Op::Pin, {"p.txt"}}, ok()},
      {{Op::Read, {"p.txt"}}, ok({"abc"})},
      {{Op::Unpin, {"p.txt"}}, ok()},
      {{Op::Recycle, {"d/b.txt"}}, ok()},
      {{Op::Remove, {"d"}}, ok()},
      {{Op::Read, {"d"}}, Answer::error("errno:2", std::strerror(ENOENT))},
      {{Op::Verbs, {"p.txt"}}, ok({"QuillmereReveal", "Show in folder"})},
      {{Op::Verb, {"p.txt", "Show in folder"}},
       ok({"explorer.exe /select,\"" + win32::narrow(win32::platform_path(root_ / "p.txt")) + "\""})},
      {{Op::Verb, {"p.txt", "Delete"}}, Answer::error("hresult:0x80070002", win32::hresult_text(win32::kFileNotFound))},
      {{Op::Search, {connector.string(), "p"}}, ok({(root_ / "p.txt").string()})},
      {{Op::Show, {"My Docs"}}, ok({"*"})},
  };
  auto client = ControlClient::connect(server_->socket_path());
  ASSERT_TRUE(client) << client.error();
  for (const auto& step : steps) {
    auto answer = client->call(step.request);
    ASSERT_TRUE(answer) << protocol::op_name(step.request.op) << ": " << answer.error();
    Answer expected = step.expected;
    if (expected.fields == std::vector<std::string>{"*"} && answer->fields.size() == 1) expected.fields = answer->fields;
    EXPECT_EQ(*answer, expected) << protocol::op_name(step.request.op) << " "
                                 << (answer->fields.empty() ? "" : protocol::escape(answer->fields[0]));
  }
  auto window = client->call(Request{Op::Show, {""}}).value().fields.at(0);
  auto shown = client->call(Request{Op::Windows, {}}).value();
  ASSERT_EQ(shown.fields.size(), 4u);
  EXPECT_EQ(shown.fields[1], win32::narrow(shell::file_url(root_ / "My Docs")));
  EXPECT_EQ(shown.fields[2], window);
  EXPECT_EQ(shown.fields[3], win32::narrow(shell::file_url(root_)));
  EXPECT_EQ(client->call(Request{Op::Close, {window}}), ok());
  EXPECT_EQ(shell::window_locations(), std::vector<std::u16string>{shell::file_url(root_ / "My Docs")});
  EXPECT_EQ(source.asked().size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "d"));
  EXPECT_EQ(call(server_->socket_path(), Request{Op::List, {""}}), ok({"p.txt"})) << "a connection per call";
}

TEST_F(ControlTest, TheCommandSendsOneRequest) {
  const std::string socket = server_->socket_path().string();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {OMBRIX_AUTOMATE_COMMAND, "--socket", socket});
    auto child = ombrix_testing::Process::spawn(args, {.capture_stdout = true});
    std::vector<std::string> lines;
    while (auto line = child.read_line()) lines.push_back(*line);
    int status = child.wait();
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines);
  };
  ASSERT_TRUE(automation_->make_dir(RelPath("d")));
  auto listed = run({"list", ""});
  std::sort(listed.second.begin(), listed.second.end());
  EXPECT_EQ(listed, std::make_pair(0, std::vector<std::string>{"d/", "p.txt"}));
  EXPECT_EQ(run({"pin", "p.txt"}).first, 0);
  EXPECT_EQ(automation_->filter().pin_state(RelPath("p.txt")), cf::PinState::Pinned);
  EXPECT_EQ(run({"read", "missing"}).first, 1);
  EXPECT_EQ(run({"read", "../x"}).first, 2);
  EXPECT_EQ(run({"--socket", (dir_ / "none").string(), "ping"}).first, 2) << "no server there";
}

TEST_F(ControlTest, TheSocketIsPrivateAndMalformedRequestsAreAnswered) {
  struct ::stat folder {}, socket {};
  ASSERT_EQ(::lstat((dir_ / "ctl").c_str(), &folder), 0);
  ASSERT_EQ(::lstat(server_->socket_path().c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);

  auto client = ControlClient::connect(server_->socket_path()).value();
  auto bad = client.call_raw("read\t../../etc/passwd");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->fields.at(0), "request");
  EXPECT_EQ(client.call_raw("bogus\x01"), Answer::error("request", "field 1 is malformed"));
  EXPECT_EQ(client.call(Request{Op::Ping, {}}), ok()) << "the connection stays after a malformed request";

  // A content whose escaped form would not fit in a line is refused, and the connection stays.
  ASSERT_TRUE(automation_->write_file(RelPath("big"), std::string(protocol::kMaxLine / 4 + 1, '\x01')));
  auto big = client.call(Request{Op::Read, {"big"}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_FALSE(big->ok);
  EXPECT_EQ(client.call(Request{Op::Ping, {}}), ok());

  auto too_long = client.call_raw(std::string(protocol::kMaxLine + 1, 'x'));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->fields.at(0), "request");
  EXPECT_FALSE(client.call(Request{Op::Ping, {}})) << "an over-long line ends the connection";

  // Another server on the same folder is refused while this one answers; once it is gone (its socket left
  // behind as after a crash), a new one takes the place.
  auto second = ControlServer::start(automation_, dir_ / "ctl");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another automation socket answers there"), std::string::npos);
  auto open = ControlClient::connect(server_->socket_path()).value();
  server_.reset();
  EXPECT_FALSE(open.call(Request{Op::Ping, {}})) << "stopping ends open connections";
  EXPECT_FALSE(fs::exists(dir_ / "ctl" / "control"));
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ / "ctl" / "control").c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  auto third = ControlServer::start(automation_, dir_ / "ctl");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(call((*third)->socket_path(), Request{Op::Ping, {}}), ok());
}

TEST_F(ControlTest, RefusesFoldersOthersCanReach) {
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto refused = ControlServer::start(automation_, dir_ / "open");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a private folder"), std::string::npos);
  fs::create_directory_symlink(dir_ / "ctl", dir_ / "link");
  EXPECT_FALSE(ControlServer::start(automation_, dir_ / "link")) << "a link to a private folder is no private folder";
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
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(ControlTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const fs::path socket = server_->socket_path();
  // 0: connected and was sent "error refused" then the end; 1: could not connect (EACCES); else: failed.
  auto attempt = [&socket]() -> int {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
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
  EXPECT_EQ(call(socket, Request{Op::Ping, {}}), ok()) << "the owner is still served";
}

}  // namespace
}  // namespace ombrix_platform::automation
