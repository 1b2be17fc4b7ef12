#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/sshd.hpp"

namespace ombrix_testing {
namespace {

// Reads `fd` until its end or until `deadline` passes; true when the end came.
bool reaches_end(int fd, std::chrono::milliseconds deadline, std::string& read) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return n == 0;
    read.append(buffer, static_cast<std::size_t>(n));
  }
}

// A test that crashes while its peers run must not leave them holding its output: the test runner reads that
// output to its end, and would wait for the peers (until its time-out) instead of reporting the crash at once.
TEST(TestPeers, ACrashedTestsOutputEndsAtOnce) {
  ScratchDir dir;
  // The crashed test's peers become ours when it dies: they are then stopped as our own children, whose ids
  // nobody else can have until we reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int output[2], report[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The crashing test: its output is the pipe; it reports its peers' ids, then dies without stopping them.
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    QuillmereServer server;
    Sshd sshd(dir / "sshd");
    std::string peers = std::to_string(server.pid()) + " " + std::to_string(sshd.pid()) + " " +
                        server.root().parent_path().string();
    (void)::write(report[1], peers.data(), peers.size());
    std::abort();
  }
  ::close(output[1]);
  ::close(report[1]);
  std::string reported;
  bool reported_all = reaches_end(report[0], std::chrono::seconds(60), reported);
  std::string written;
  bool ended = reaches_end(output[0], std::chrono::seconds(10), written);
  ::close(output[0]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(test, &status, 0);

  // The peers are stopped, and the server's tree removed.
  std::istringstream peers(reported);
  pid_t server = 0, sshd = 0;
  std::string tree;
  if (peers >> server >> sshd >> tree) {
    for (pid_t peer : {server, sshd}) {
      int peer_status = 0;
      if (::waitpid(peer, &peer_status, WNOHANG) != 0) continue;  // not ours, or ended and reaped just now
      ::kill(peer, SIGKILL);
      ::waitpid(peer, &peer_status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
  }

  ASSERT_TRUE(reported_all) << written;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(ended) << "a peer still holds the crashed test's output";
}

}  // namespace
}  // namespace ombrix_testing
