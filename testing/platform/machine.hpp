#pragma once
// The platform's machine in a test process: a home folder in a scratch folder, a registry in memory, and how
// registered sync roots are served, with the test's own callback time-out.
//
// Every test program of the platform and of the program runs on such a machine from its start (a default one,
// served in process), so that no test ever meets the registrations, the home folder or the mounts of the
// person running it. A fixture that needs another one makes a `TestMachine`, which is in force for the whole
// process while it lives; at its end what it served is unserved and the default machine is back.
//
// Served in process, a registered root's folder is its own backing folder and nothing is mounted: the tests
// act on the root as programs do through the filter (the automation, the platform's file calls). What this
// mode cannot see: a write made straight to the folder (std::ofstream, std::filesystem) bypasses the filter,
// so the file keeps its in-sync state and its change number and no watcher hears of it. A test that means a
// program's change makes it through the automation or the platform's calls, never straight to the folder.
//
// Served through a mount, registering a root mounts the FUSE front over its folder, as a running program's
// platform does; real programs then act on it (ls, cat, an editor).
//
// One at a time, on the test's main thread.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "testing/scratch_dir.hpp"

// In a test body or SetUp: skips the test when FUSE cannot mount here and OMBRIX_SKIP_FUSE_TESTS is set, fails it
// when it is not set.
#define OMBRIX_REQUIRE_FUSE()                                                                                \
  do {                                                                                                       \
    std::string fuse_missing;                                                                                \
    if (!::ombrix_platform::testing::TestMachine::can_mount(&fuse_missing)) {                                \
      if (std::getenv("OMBRIX_SKIP_FUSE_TESTS")) GTEST_SKIP() << "FUSE cannot mount here: " << fuse_missing; \
      FAIL() << "FUSE cannot mount here (set OMBRIX_SKIP_FUSE_TESTS to skip this test): " << fuse_missing;   \
    }                                                                                                        \
  } while (false)

namespace ombrix_platform::registry {
class Registry;
}

namespace ombrix_platform::testing {

class TestMachine {
 public:
  enum class Serving { InProcess, Mounted };

  explicit TestMachine(Serving serving = Serving::InProcess,
                       std::chrono::milliseconds callback_timeout = std::chrono::seconds(20),
                       bool automation_socket = false);
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  registry::Registry& registry() { return *registry_; }

  // Whether this machine can mount FUSE file systems; a test that needs it skips itself when not and the
  // environment variable OMBRIX_SKIP_FUSE_TESTS is set, and fails otherwise.
  static bool can_mount(std::string* why);

  // What every test program starts with (installed before its first test).
  static void install_default();

 private:
  ombrix_testing::ScratchDir home_{"ombrix-platform-home"};
  std::shared_ptr<registry::Registry> registry_;
};

}  // namespace ombrix_platform::testing
