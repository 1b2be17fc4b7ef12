#pragma once
// A child process started by a test (a peer server, a reference tool) and stopped by its process id.
// One owner; not shared between threads.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ombrix_testing {

class Process {
 public:
  struct Options {
    bool capture_stdout = false;          // read it with `read_line`
    std::vector<std::string> environment;  // "NAME=value" added to (or replacing in) this process's own
    // Where the child's standard error goes (appended), and its standard output unless captured; its input is
    // then /dev/null. Every peer that runs beside the test (a server) names one: a child that holds the test's
    // own output open outlives a crashed test and keeps the test runner waiting for that output to end. Empty:
    // the child shares the test's output (for tools that end by themselves).
    std::filesystem::path log;
  };
  // Starts `argv[0]` (looked up in PATH) with `argv`; throws std::runtime_error when it cannot start.
  static Process spawn(std::vector<std::string> argv, Options options);
  static Process spawn(std::vector<std::string> argv) { return spawn(std::move(argv), Options{}); }

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Stops the child (see `stop`) if it still runs.
  ~Process();

  pid_t pid() const { return pid_; }
  // The next line the child writes to its captured stdout (without its '\n'); none at its end or after
  // `deadline`.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // SIGTERM, then SIGKILL when it has not ended after `grace`; reaps it. Returns its wait status, or -1 when
  // it was already stopped.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the child to end by itself; its wait status.
  int wait();
  // Waits at most `deadline` for the child to end by itself: its wait status, or none while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds deadline);

 private:
  Process() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;  // captured bytes after the last line handed out
};

// Kills `process` as a crash would (SIGKILL), reaps it, and waits until the FUSE mount it served at `mount` is
// dead (a stat of it answers ENOTCONN): the kernel may answer for the folder from its cache for a moment, and a
// platform starting again takes a folder that answers for one still served. False when it still answers.
bool crash(Process& process, const std::filesystem::path& mount);

// Runs `command` through /bin/sh (for a test's own commands with its own paths) and returns its exit status
// (-1 when it did not exit normally) and what it wrote to standard output.
std::pair<int, std::string> run_shell(const std::string& command);

}  // namespace ombrix_testing
