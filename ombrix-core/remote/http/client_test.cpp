// The HTTP transport's settings that need a peer of their own: proxies from the environment (through
// tinyproxy) and certificate checks (a self-signed certificate served by Python's ssl module).
#include "ombrix-core/remote/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

extern char** environ;

namespace ombrix_core::remote {
namespace {

// A child process started by the test and stopped by its process id.
class Child {
 public:
  Child(std::vector<std::string> args, bool capture_stdout) {
    int out[2] = {-1, -1};
    if (capture_stdout && pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_stdout) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      posix_spawn_file_actions_addclose(&actions, out[1]);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_stdout) {
      close(out[1]);
      out_ = out[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Child() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  // The first line the child prints, within 20 s.
  std::string first_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool wait_for_listener(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sets proxy variables for the life of the value; every other proxy variable is unset meanwhile.
class ProxyEnv {
 public:
  explicit ProxyEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A tinyproxy on loopback, for the life of the value.
class Tinyproxy {
 public:
  Tinyproxy() : port_(free_port()) {
    {
      std::ofstream conf(dir_ / "tinyproxy.conf");
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Critical\n";
    }
    child_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, false);
  }
  bool listening() const { return wait_for_listener(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ombrix_testing::ScratchDir dir_;
  std::uint16_t port_;
  std::optional<Child> child_;
};

TEST(HttpProxyTest, ProxiesComeFromTheEnvironmentInEitherCase) {
  ombrix_testing::QuillmereServer server;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.listening());
  std::string proxy_url = proxy.url();
  runtime::Runtime rt(2);

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool via_proxy;
  } cases[] = {
      {{{"HTTP_PROXY", proxy_url}}, true},
      {{{"http_proxy", proxy_url}}, true},
      {{{"ALL_PROXY", proxy_url}}, true},
      {{{"all_proxy", proxy_url}}, true},
      {{{"HTTPS_PROXY", proxy_url}}, false},  // for https only
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy_url}, {"no_proxy", "127.0.0.1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::optional<Remote> r;
    {
      ProxyEnv env(c.env);
      auto q = quillmere::Quillmere::create(server.url(), server.token(), false);
      ASSERT_TRUE(q);
      r.emplace(*q);
    }
    auto ls = runtime::block_on(rt, (*r)->ls("/"));
    EXPECT_TRUE(ls) << (ls ? "" : ls.error().display());
    auto log = server.take_requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("via").has_value(), c.via_proxy) << c.env.size() << (c.env.empty() ? "" : c.env[0].first);
    // The token reaches the server, not a log of ours, either way.
    EXPECT_EQ(log[0].header("authorization"), "Bearer " + server.token());
  }
}

TEST(HttpTlsTest, SelfSignedCertificateIsRefusedUnlessInsecure) {
  ombrix_testing::ScratchDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                    " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    std::ofstream py(dir / "tls.py");
    py << R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("X-Powered-By", "Quillmere/7.7")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("PORT", srv.server_address[1], flush=True)
srv.serve_forever()
)";
  }
  Child server({"python3", (dir / "tls.py").string(), cert, key}, true);
  std::string line = server.first_line();
  ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
  std::string url = "https://127.0.0.1:" + std::to_string(std::stoi(line.substr(5)));
  runtime::Runtime rt(2);
  ProxyEnv no_proxies({});

  auto strict = RemoteBuilder(url, "", false).build();
  ASSERT_TRUE(strict);
  auto refused = runtime::block_on(rt, (*strict)->probe());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);

  auto insecure = RemoteBuilder(url, "", true).build();
  ASSERT_TRUE(insecure);
  EXPECT_EQ(runtime::block_on(rt, (*insecure)->probe()), Result<std::string>("7.7"));

  // Through a proxy the connection is a CONNECT tunnel: the proxy's own answer to CONNECT is not the server's.
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.listening());
  std::optional<Remote> tunnelled;
  {
    ProxyEnv env({{"HTTPS_PROXY", proxy.url()}});
    auto r = RemoteBuilder(url, "", true).build();
    ASSERT_TRUE(r);
    tunnelled.emplace(std::move(*r));
  }
  EXPECT_EQ(runtime::block_on(rt, (*tunnelled)->probe()), Result<std::string>("7.7"));
}

TEST(HttpProtocolTest, OnlyHttpAndHttpsLeaveTheMachine) {
  runtime::Runtime rt(2);
  for (const char* url : {"file:///etc", "ftp://127.0.0.1:1", "gopher://127.0.0.1:1"}) {
    auto r = RemoteBuilder(url, "t", false).build();
    if (!r) continue;  // refused at parse time is fine too
    auto probe = runtime::block_on(rt, (*r)->probe());
    ASSERT_FALSE(probe) << url;
    EXPECT_EQ(probe.error().kind(), ErrorKind::Http) << url;
  }
}

}  // namespace
}  // namespace ombrix_core::remote
