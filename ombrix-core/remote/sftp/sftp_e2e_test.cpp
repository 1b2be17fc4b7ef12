// The engine over an SFTP URL, end to end against a private sshd, through the real transfers: local edits
// arrive on the server (a second edit replaces the first), a rename becomes a move and a removal an rm, and no upload
// temporary is left behind.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/system.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/transfer_port.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/remote/sftp/sftp.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/eventually.hpp"
#include "testing/local_store.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/sshd.hpp"

namespace ombrix_core::remote::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix_testing::eventually;
using ombrix_testing::read_file;
using ombrix_testing::write_file;

class SftpEndToEnd : public ::testing::Test {
 protected:
  SftpEndToEnd() {
    fs::create_directories(root());
    fs::create_directories(server());
    fs::create_directories(home() / ".ssh");
    ombrix_testing::make_ssh_key(home() / ".ssh" / "id_ed25519", "ed25519");
    sshd_.authorize(home() / ".ssh" / "id_ed25519");
    write_file(home() / ".ssh" / "known_hosts", sshd_.known_hosts_line());
    ::setenv("USERPROFILE", home().c_str(), 1);
    auto backend = Sftp::create("sftp://" + sshd_.user() + "@127.0.0.1:" + std::to_string(sshd_.port()) + "/sync", false);
    EXPECT_TRUE(backend) << backend.error().display();
    if (!backend) return;
    engine_ = engine::Engine::spin_up(rt_, Remote(*backend),
                                      std::make_unique<ombrix_testing::FakeLocalStore>(root(), dir_ / "ombrix.db"),
                                      engine::live_transfers(), clock_);
    engine::System(*engine_).release();
  }
  ~SftpEndToEnd() override {
    if (engine_) engine::release_engine(engine_);
    rt_.shutdown();
    ::unsetenv("USERPROFILE");
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path server() const { return sshd_.root() / "sync"; }
  engine::Fs fs() { return engine::Fs(*engine_); }
  // Lets the journal's quiet time pass, so that what it holds is planned.
  void quiet() { clock_->advance(1s); }
  bool on_server(const std::string& name) const { return fs::exists(server() / name); }
  bool settled() { return engine_->pending() == 0; }
  std::vector<std::string> server_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(server())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  runtime::Runtime rt_{4};
  ombrix_testing::ScratchDir dir_{"ombrix-sftp-e2e"};
  ombrix_testing::Sshd sshd_{dir_ / "sshd"};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(SftpEndToEnd, LocalChangesReachTheServer) {
  ASSERT_TRUE(engine_);
  write_file(root() / "a.txt", "hello");
  fs().modified(RelPath("a.txt"));
  quiet();
  ASSERT_TRUE(eventually([&] { return on_server("a.txt") && settled(); }));
  EXPECT_EQ(read_file(server() / "a.txt"), "hello");

  // A second edit replaces the server's copy.
  write_file(root() / "a.txt", "hello again");
  fs().modified(RelPath("a.txt"));
  quiet();
  ASSERT_TRUE(eventually([&] { return on_server("a.txt") && read_file(server() / "a.txt") == "hello again" && settled(); }));

  // A rename becomes a move, a removal an rm.
  write_file(root() / "b.txt", "bye");
  fs().modified(RelPath("b.txt"));
  quiet();
  ASSERT_TRUE(eventually([&] { return on_server("b.txt") && settled(); }));
  fs::rename(root() / "a.txt", root() / "c.txt");
  ASSERT_TRUE(fs().rename(RelPath("a.txt"), RelPath("c.txt"), false).has_value());
  fs::remove(root() / "b.txt");
  ASSERT_TRUE(fs().delete_(RelPath("b.txt"), false).has_value());
  quiet();
  ASSERT_TRUE(eventually([&] { return server_names() == std::vector<std::string>{"c.txt"} && settled(); }))
      << ::testing::PrintToString(server_names());
  EXPECT_EQ(read_file(server() / "c.txt"), "hello again");
}

}  // namespace
}  // namespace ombrix_core::remote::sftp
