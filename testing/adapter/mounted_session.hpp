#pragma once
// The test server and a sync session connected to it in this process as the program does, its root served
// through a FUSE mount: for the tests and benchmarks that look at the program's own state (its transfers, its
// timings) while real programs act on the folder. What the server holds is made before `start`.
//
//   MountedSession m("ombrix-rows", std::chrono::seconds(20));
//   write_file(m.server.root() / "a.txt", "hello");
//   if (!TestMachine::can_mount(nullptr)) ...;           // skip
//   ASSERT_TRUE(m.start());
//   run_shell("cat " + (m.root / "a.txt").string());
//   m.session->adapter()->engine().activity()->snapshot();
//
// One owner, on a plain thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/adapter/session.hpp"
#include "testing/platform/machine.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_testing {

class MountedSession {
 public:
  using TestMachine = ombrix_platform::testing::TestMachine;

  // `scratch` names the scratch folder that holds the root and the ledger; `callback_timeout` is the
  // platform's wait for the program's answers.
  MountedSession(std::string scratch, std::chrono::milliseconds callback_timeout)
      : dir(std::move(scratch)), root(dir / "Quillmere"), callback_timeout_(callback_timeout) {}
  MountedSession(const MountedSession&) = delete;
  MountedSession& operator=(const MountedSession&) = delete;
  ~MountedSession() {
    if (session) session->quit();
    session.reset();
    rt.shutdown();
    machine.reset();
  }

  // Mounts the root and connects the session (FUSE must be able to mount here); the session's error.
  ombrix_core::IoResult<void> start() {
    machine.emplace(TestMachine::Serving::Mounted, callback_timeout_);
    return connect();
  }
  // Quits the session as the program does and signs in again on the same machine, as a restart of the
  // program does; the new session's error.
  ombrix_core::IoResult<void> restart() {
    session->quit();
    session.reset();
    return connect();
  }

  QuillmereServer server;
  ombrix_core::runtime::Runtime rt{4};
  std::optional<TestMachine> machine;
  ScratchDir dir;
  std::filesystem::path root;  // the sync folder
  std::unique_ptr<AdapterSession> session;

 private:
  ombrix_core::IoResult<void> connect() {
    auto connected = AdapterSession::connect(rt, {.url = server.url(), .token = server.token(), .root = root,
                                                  .data = dir / "data", .sweep_every = std::chrono::hours(1)});
    if (!connected) return std::unexpected(std::move(connected.error()));
    session = std::move(*connected);
    return {};
  }

  std::chrono::milliseconds callback_timeout_;
};

}  // namespace ombrix_testing
