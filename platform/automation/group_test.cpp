/*
 * Tests that a CommandGroup handed to ControlServer::start is served beside the socket's own
 * commands. Echo answers "echo" with its arguments reversed. A server without a sync root still
 * answers ping, answers file commands as unavailable and refuses unknown names. The
 * ombrix-automate binary passes an operation it does not know to the server unchanged.
 */
#include "platform/automation/group.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/automation/control.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::automation {
namespace {

using protocol::Answer;

// Answers "echo ARG..." with its arguments reversed.
class Echo final : public CommandGroup {
 public:
  bool has(std::string_view op) const override { return op == "echo"; }
  // fields holds the operation first. The reverse range stops one short of rend, so the operation
  // is dropped: echo a b gives b a.
  Answer serve(const std::vector<std::string>& fields) override {
    return Answer{true, {fields.rbegin(), fields.rend() - 1}};
  }
};

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ControlServer::start(nullptr, dir_ / "ctl", {std::make_shared<Echo>()});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  ombrix_testing::ScratchDir dir_{"ombrix-group"};
  std::unique_ptr<ControlServer> server_;
};

TEST_F(GroupTest, AGroupsOperationsAreServedBesideTheSocketsOwn) {
  auto client = ControlClient::connect(server_->socket_path());
  ASSERT_TRUE(client);
  // The escaped \t arrives as a real tab inside one field, so the three fields are echo, "a<tab>b"
  // and c.
  EXPECT_EQ(client->call_raw("echo\ta\\tb\tc"), (Answer{true, {"c", "a\tb"}}));
  EXPECT_EQ(client->call_raw("ping"), Answer{});
  // File operations need a sync root. This server has none.
  EXPECT_EQ(client->call_raw("read\tp.txt"), Answer::error("unavailable", "no sync root is served here"));
  auto unknown = client->call_raw("nothing");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->fields.at(0), "request");
}

TEST_F(GroupTest, TheCommandSendsAGroupsOperationAsItIs) {
  auto child = ombrix_testing::Process::spawn(
      {OMBRIX_AUTOMATE_COMMAND, "--socket", server_->socket_path().string(), "echo", "one", "two"},
      {.capture_stdout = true});
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Each answer field is printed on a line of its own.
  EXPECT_EQ(lines, (std::vector<std::string>{"two", "one"}));
}

}  // namespace
}  // namespace ombrix_platform::automation
