// The SSH session against a private OpenSSH sshd: host-key check before any sign-in, key order, RSA with
// SHA-2, the SFTP channel, the end of the connection.
#include "ombrix-core/remote/sftp/ssh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "ombrix-core/runtime/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/sshd.hpp"

namespace ombrix_core::remote::sftp::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class SshTest : public ::testing::Test {
 protected:
  SshTest() : sshd_(dir_ / "server") { fs::create_directories(ssh_dir()); }

  fs::path ssh_dir() const { return dir_ / "home" / ".ssh"; }
  known_hosts::Verifier verifier(bool insecure = false) const {
    return {"127.0.0.1", sshd_.port(), ssh_dir() / "known_hosts", insecure};
  }
  void trust_server() const { ombrix_testing::write_file(ssh_dir() / "known_hosts", sshd_.known_hosts_line()); }

  Result<std::shared_ptr<Session>> connect(bool insecure = false, std::optional<Timing> timing = std::nullopt) {
    if (!timing) return runtime::block_on(rt_, Session::connect("127.0.0.1", sshd_.port(), verifier(insecure)));
    return runtime::block_on(rt_, Session::connect("127.0.0.1", sshd_.port(), verifier(insecure), std::move(*timing)));
  }
  // A signed-in connection whose deadlines follow `clock`, with an SFTP channel open (as the back-end keeps
  // one), which stays quiet.
  std::shared_ptr<Session> signed_in_on(std::shared_ptr<runtime::ManualClock> clock) {
    ombrix_testing::make_ssh_key(ssh_dir() / "id_ed25519", "ed25519");
    sshd_.authorize(ssh_dir() / "id_ed25519");
    trust_server();
    auto h = connect(false, Timing{std::move(clock), std::chrono::milliseconds(5)});
    EXPECT_TRUE(h) << h.error().text;
    if (!h) return nullptr;
    EXPECT_TRUE(authenticate(**h).value_or(false));
    auto channel = runtime::block_on(rt_, (*h)->open_sftp());
    EXPECT_TRUE(channel) << channel.error().text;
    if (!channel) return nullptr;
    // The SFTP version exchange is a round trip behind whatever the server sent on sign-in and channel
    // open, so once it is done the client has read all of that, and nothing read later moves the keep-alive
    // deadline past the clock the test sets.
    auto started = runtime::block_on(rt_, Client::start(std::move(*channel), runtime::system_clock()));
    EXPECT_TRUE(started) << started.error().message;
    if (started) sftp_ = *started;
    return *h;
  }
  int keepalives_received() const {
    std::string log = sshd_.log();
    int n = 0;
    for (auto at = log.find("rtype keepalive@openssh.com"); at != std::string::npos;
         at = log.find("rtype keepalive@openssh.com", at + 1)) {
      ++n;
    }
    return n;
  }
  // Moves the clock on in 30 s steps until the next keep-alive has gone out and the server has logged it
  // and answered it; the time moved. The server may still send something of its own (a window adjustment)
  // after the test goes on, which starts the 30 s of silence again, hence the steps.
  std::chrono::seconds next_keepalive(Session& h, runtime::ManualClock& clock, std::chrono::seconds first_step) {
    using std::chrono::seconds;
    int before = h.keepalives_sent();
    seconds elapsed(0);
    for (int step = 0; step < 4 && h.keepalives_sent() == before; ++step) {
      seconds by = step == 0 ? first_step : seconds(30);
      clock.advance(by);
      elapsed += by;
      ombrix_testing::eventually([&] { return h.keepalives_sent() > before; }, seconds(2));
    }
    EXPECT_TRUE(ombrix_testing::eventually([&] {
      return h.keepalives_sent() == before + 1 && keepalives_received() == h.keepalives_sent() &&
             h.keepalives_unanswered() == 0;
    })) << "sent " << h.keepalives_sent() << ", received " << keepalives_received() << ", unanswered "
        << h.keepalives_unanswered();
    return elapsed;
  }
  Result<bool> authenticate(Session& h) {
    return runtime::block_on(rt_, h.authenticate(sshd_.user(), ssh_dir()));
  }

  ombrix_testing::ScratchDir dir_;
  ombrix_testing::Sshd sshd_;
  runtime::Runtime rt_{4};
  std::shared_ptr<Client> sftp_;
};

TEST_F(SshTest, UnknownHostKeyIsRefusedBeforeAnySignIn) {
  ombrix_testing::make_ssh_key(ssh_dir() / "id_ed25519", "ed25519");
  sshd_.authorize(ssh_dir() / "id_ed25519");
  for (std::string known : {std::string(), std::string("[127.0.0.1]:") + std::to_string(sshd_.port()) +
                                               " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"}) {
    ombrix_testing::write_file(ssh_dir() / "known_hosts", known);
    auto h = connect();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text, "Unknown server key");
  }
  ASSERT_TRUE(ombrix_testing::eventually([&] { return sshd_.log().find("Connection closed") != std::string::npos ||
                                                      sshd_.log().find("Disconnected from") != std::string::npos; }));
  EXPECT_THAT(sshd_.log(), Not(HasSubstr("userauth-request")));
}

TEST_F(SshTest, InsecureAcceptsAnyKeyAndNoKeyFilesSignIn) {
  auto h = connect(/*insecure=*/true);
  ASSERT_TRUE(h) << h.error().text;
  auto signed_in = authenticate(**h);
  ASSERT_TRUE(signed_in) << signed_in.error().text;
  EXPECT_FALSE(*signed_in);
  EXPECT_THAT(sshd_.log(), Not(HasSubstr("userauth-request")));
}

// An encrypted id_ed25519 is passed over without a prompt, the unauthorised id_ecdsa is offered and refused,
// id_rsa signs in with a SHA-2 signature; the host is found through a hashed known_hosts line.
TEST_F(SshTest, KeyOrderAndRsaWithSha2) {
  ombrix_testing::make_ssh_key(ssh_dir() / "id_ed25519", "ed25519", "secret");
  ombrix_testing::make_ssh_key(ssh_dir() / "id_ecdsa", "ecdsa");
  ombrix_testing::make_ssh_key(ssh_dir() / "id_rsa", "rsa");
  sshd_.authorize(ssh_dir() / "id_ed25519");
  sshd_.authorize(ssh_dir() / "id_rsa");
  trust_server();
  auto hash = ombrix_testing::Process::spawn({"ssh-keygen", "-q", "-H", "-f", (ssh_dir() / "known_hosts").string()});
  ASSERT_EQ(hash.wait(), 0);
  ASSERT_THAT(ombrix_testing::read_file(ssh_dir() / "known_hosts"), Not(HasSubstr("127.0.0.1")));

  auto h = connect();
  ASSERT_TRUE(h) << h.error().text;
  auto signed_in = authenticate(**h);
  ASSERT_TRUE(signed_in) << signed_in.error().text;
  EXPECT_TRUE(*signed_in);
  // The pre-authentication process's lines reach the log through the monitor, a little later.
  ASSERT_TRUE(ombrix_testing::eventually([&] {
    std::string l = sshd_.log();
    return l.find("pkalg rsa-sha2-512") != std::string::npos && l.find("Accepted publickey") != std::string::npos;
  }));
  std::string log = sshd_.log();
  EXPECT_THAT(log, Not(HasSubstr("ED25519")));
  auto ecdsa = log.find("ECDSA");
  auto rsa = log.find("Accepted publickey");
  ASSERT_NE(ecdsa, std::string::npos) << log;
  ASSERT_NE(rsa, std::string::npos) << log;
  EXPECT_LT(ecdsa, rsa);
}

TEST_F(SshTest, SftpOverTheConnectionAndItsEnd) {
  ombrix_testing::make_ssh_key(ssh_dir() / "id_ed25519", "ed25519");
  sshd_.authorize(ssh_dir() / "id_ed25519");
  trust_server();
  ombrix_testing::write_file(sshd_.root() / "hello.txt", "hello");
  auto h = connect();
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(authenticate(**h).value_or(false));
  auto channel = runtime::block_on(rt_, (*h)->open_sftp());
  ASSERT_TRUE(channel) << channel.error().text;
  auto started = runtime::block_on(rt_, Client::start(std::move(*channel), runtime::system_clock()));
  ASSERT_TRUE(started) << started.error().message;
  auto sftp = *started;
  auto attrs = runtime::block_on(rt_, sftp->stat("hello.txt"));
  ASSERT_TRUE(attrs) << attrs.error().message;
  EXPECT_EQ(attrs->size, 5u);
  EXPECT_FALSE((*h)->closed());

  sshd_.drop_connections();
  ASSERT_TRUE(ombrix_testing::eventually([&] { return (*h)->closed(); }));
  auto after = runtime::block_on(rt_, sftp->stat("hello.txt"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "session closed");
  auto gone = runtime::block_on(rt_, (*h)->open_sftp());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "Channel send error");
  auto disconnect = runtime::block_on(rt_, (*h)->disconnect());
  ASSERT_FALSE(disconnect);
  EXPECT_EQ(disconnect.error().text, "Channel send error");
}

TEST_F(SshTest, DisconnectEndsTheConnection) {
  ombrix_testing::make_ssh_key(ssh_dir() / "id_ecdsa", "ecdsa");
  sshd_.authorize(ssh_dir() / "id_ecdsa");
  trust_server();
  auto h = connect();
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(authenticate(**h).value_or(false));
  ASSERT_TRUE(runtime::block_on(rt_, (*h)->disconnect()));
  ASSERT_TRUE(ombrix_testing::eventually([&] { return (*h)->closed(); }));
  ASSERT_TRUE(ombrix_testing::eventually([&] { return sshd_.log().find("Received disconnect") != std::string::npos; }, std::chrono::seconds(3))) << sshd_.log().substr(sshd_.log().size() > 3000 ? sshd_.log().size() - 3000 : 0);
}

// Keep-alives go every 30 s of silence, each one after an answered one too, but they are not activity: 300 s
// after sign-in with nothing else on the connection, it ends.
TEST_F(SshTest, KeepAlivesEvery30SecondsAndInactivityAfter300) {
  using std::chrono::seconds;
  auto clock = std::make_shared<runtime::ManualClock>();
  auto h = signed_in_on(clock);
  ASSERT_TRUE(h);
  clock->advance(seconds(29));
  EXPECT_EQ(h->keepalives_sent(), 0);
  seconds elapsed(29);
  elapsed += next_keepalive(*h, *clock, seconds(1));
  for (int i = 0; i < 3; ++i) elapsed += next_keepalive(*h, *clock, seconds(30));
  EXPECT_FALSE(h->closed());
  ASSERT_LT(elapsed, seconds(300));
  clock->advance(seconds(300) - elapsed);
  ASSERT_TRUE(ombrix_testing::eventually([&] { return h->closed(); }));
}

// Signed in, no channel opened yet: what the server sends meanwhile is read (the wait does not keep finding
// the socket readable), so keep-alives go out and their answers are seen.
TEST_F(SshTest, KeepAlivesBeforeAnyChannel) {
  using std::chrono::seconds;
  ombrix_testing::make_ssh_key(ssh_dir() / "id_ed25519", "ed25519");
  sshd_.authorize(ssh_dir() / "id_ed25519");
  trust_server();
  auto clock = std::make_shared<runtime::ManualClock>();
  auto h = connect(false, Timing{clock, std::chrono::milliseconds(5)});
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(authenticate(**h).value_or(false));
  for (int i = 0; i < 2; ++i) next_keepalive(**h, *clock, seconds(30));
  EXPECT_FALSE((*h)->closed());
}

// With the server's process stopped, three keep-alive deadlines pass unanswered (the first keep-alive stays
// outstanding) and the connection ends at the next one, well before the inactivity limit.
TEST_F(SshTest, ThreeUnansweredKeepAlivesAreAllowed) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto h = signed_in_on(clock);
  ASSERT_TRUE(h);
  ASSERT_GT(sshd_.signal_sessions(SIGSTOP), 0u);
  for (int i = 1; i <= 3; ++i) {
    clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(ombrix_testing::eventually([&] { return h->keepalives_unanswered() == i; }));
    EXPECT_FALSE(h->closed()) << "after " << i << " unanswered";
  }
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(ombrix_testing::eventually([&] { return h->closed(); }));
  sshd_.drop_connections();
}

// A server whose only key exchange is Diffie-Hellman group exchange, with 2048-bit groups: the client asks
// for no group exchange at all (it could not ask for 3072 bits or more), so the negotiation finds nothing in
// common, and the error names the client's list.
TEST(SshConnectTest, NoGroupExchangeIsOffered) {
  ombrix_testing::ScratchDir dir;
  std::string moduli;
  {
    std::ifstream system_moduli("/etc/ssh/moduli");
    for (std::string line; std::getline(system_moduli, line);) {
      std::istringstream fields(line);
      std::string time, type, tests, tries, size;
      if (fields >> time >> type >> tests >> tries >> size && size == "2047") moduli += line + "\n";
    }
  }
  ASSERT_FALSE(moduli.empty()) << "no 2048-bit group in /etc/ssh/moduli";
  ombrix_testing::write_file(dir / "moduli", moduli);
  ombrix_testing::Sshd sshd(dir / "server", {"KexAlgorithms diffie-hellman-group-exchange-sha256",
                                             "ModuliFile " + (dir / "moduli").string()});
  runtime::Runtime rt{2};
  known_hosts::Verifier v{"127.0.0.1", sshd.port(), std::nullopt, true};
  auto connected = runtime::block_on(rt, Session::connect("127.0.0.1", sshd.port(), v));
  ASSERT_FALSE(connected) << "a 2048-bit group was taken";
  const std::string& text = connected.error().text;
  auto client = text.find("client [");
  ASSERT_NE(client, std::string::npos) << text;
  EXPECT_THAT(text.substr(client), HasSubstr("curve25519-sha256"));
  EXPECT_THAT(text.substr(client), Not(HasSubstr("group-exchange")));
  EXPECT_THAT(sshd.log(), Not(HasSubstr("KEX_DH_GEX_REQUEST received")));
}

TEST(SshConnectTest, ConnectFailures) {
  runtime::Runtime rt{2};
  known_hosts::Verifier v{"127.0.0.1", 1, std::nullopt, true};
  // Nothing listens on port 1 of the loopback.
  auto refused = runtime::block_on(rt, Session::connect("127.0.0.1", 1, v));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("refused"));
  auto unknown = runtime::block_on(rt, Session::connect("no-such-host.invalid", 22, v));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().text.empty());
}

}  // namespace
}  // namespace ombrix_core::remote::sftp::ssh
