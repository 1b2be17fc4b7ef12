// The HTTP transport's settings that need a peer of their own: proxies from the environment (through
// tinyproxy) and certificate checks (a self-signed certificate served by Python's ssl module).
#include "ombrix-core/remote/http/client.hpp"

#include <cstdlib>
#include <fstream>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/net.hpp"
#include "testing/process.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::remote {
namespace {

using ombrix_testing::free_port;
using ombrix_testing::Process;
using ombrix_testing::wait_for_listener;

// Sets proxy variables for the life of the value; every other proxy variable is unset meanwhile.
class ProxyEnv {
 public:
  // Each of the eight names is saved if it is set and then unset. Only after that are `vars`
  // applied, so a case sees exactly its own proxy variables and none from the shell that runs the
  // tests. A name given twice in `vars` takes its later value, since setenv overwrites.
  explicit ProxyEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // Unsetting all eight names first also removes a name that the constructor set but that was
  // absent before. The restore loop then puts back only the saved names.
  ~ProxyEnv() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // Both spellings of each name are listed because the cases set either one. A name left out here
  // would leak from the outer environment into every case.
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  // Only the names that were set at construction, with their values at that time.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A tinyproxy on loopback, for the life of the value.
class Tinyproxy {
 public:
  // dir_ is declared before port_ and child_, so it exists before the body writes into it. It is
  // destroyed after child_, so the directory goes only after the process object.
  Tinyproxy() : port_(free_port()) {
    {
      // The inner scope closes the stream, so the configuration is flushed to disk before
      // tinyproxy is started on it.
      std::ofstream conf(dir_ / "tinyproxy.conf");
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Critical\n";
    }
    child_.emplace(Process::spawn({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                                  {.log = dir_ / "tinyproxy.log"}));
  }
  // spawn returns before the proxy has bound its port, so callers assert this before sending
  // anything through it.
  bool listening() const { return wait_for_listener(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ombrix_testing::ScratchDir dir_;
  std::uint16_t port_;
  std::optional<Process> child_;
};

// Each Remote is built inside its ProxyEnv scope, but ls runs after that scope has restored the
// environment. A case therefore passes only if the proxy choice is fixed when the Remote is
// created, not read again at request time.
TEST(HttpProxyTest, ProxiesComeFromTheEnvironmentInEitherCase) {
  ombrix_testing::QuillmereServer server;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.listening());
  std::string proxy_url = proxy.url();
  runtime::Runtime rt(2);

  // `via_proxy` is checked through a "via" header on the request as the server logged it.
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
    // Declared outside the ProxyEnv scope so the Remote outlives the changed environment.
    std::optional<Remote> r;
    {
      ProxyEnv env(c.env);
      auto q = quillmere::Quillmere::create(server.url(), server.token(), false);
      ASSERT_TRUE(q);
      r.emplace(*q);
    }
    // Runs with the environment already restored.
    auto ls = runtime::block_on(rt, (*r)->ls("/"));
    EXPECT_TRUE(ls) << (ls ? "" : ls.error().display());
    auto log = server.take_requests();
    // Each case's single ls call must reach the server once, directly or through the proxy.
    ASSERT_EQ(log.size(), 1u);
    // The failure message names the case by its variable count and its first variable.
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
    // Port 0 lets the system choose a free port. The script prints it with flush so the parent can
    // read it at once. The probe's expected "7.7" is the version in the X-Powered-By header this
    // handler sends.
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
  // capture_stdout lets read_line receive the "PORT n" line.
  auto server = Process::spawn({"python3", (dir / "tls.py").string(), cert, key},
                               {.capture_stdout = true, .log = dir / "tls.log"});
  std::string line = server.read_line().value_or("");
  // rfind at position 0 is a prefix test. substr(5) skips "PORT ", so "PORT 40123" gives 40123.
  ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
  std::string url = "https://127.0.0.1:" + std::to_string(std::stoi(line.substr(5)));
  runtime::Runtime rt(2);
  // No proxy variables apply for the rest of the test, so the first three probes connect directly.
  ProxyEnv no_proxies({});

  // With the third argument false, the self-signed certificate must make probe fail with an Http
  // error.
  auto strict = RemoteBuilder(url, "", false).build();
  ASSERT_TRUE(strict);
  auto refused = runtime::block_on(rt, (*strict)->probe());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);

  // The same server with the third argument true must answer and report version "7.7".
  auto insecure = RemoteBuilder(url, "", true).build();
  ASSERT_TRUE(insecure);
  EXPECT_EQ(runtime::block_on(rt, (*insecure)->probe()), Result<std::string>("7.7"));

  // `insecure` saved for another server does not reach this one.
  auto elsewhere = RemoteBuilder("https://other.example", "", true).url(url).build();
  ASSERT_TRUE(elsewhere);
  auto checked = runtime::block_on(rt, (*elsewhere)->probe());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Http);

  // Through a proxy the connection is a CONNECT tunnel: the proxy's own answer to CONNECT is not the server's.
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.listening());
  // Declared outside the scope so the Remote built under HTTPS_PROXY is probed after the
  // environment is restored.
  std::optional<Remote> tunnelled;
  {
    ProxyEnv env({{"HTTPS_PROXY", proxy.url()}});
    auto r = RemoteBuilder(url, "", true).build();
    ASSERT_TRUE(r);
    tunnelled.emplace(std::move(*r));
  }
  // "7.7" can come only from the server behind the tunnel, not from the proxy's reply to CONNECT.
  EXPECT_EQ(runtime::block_on(rt, (*tunnelled)->probe()), Result<std::string>("7.7"));
}

// Each URL either fails to build or fails its probe with an Http error; neither outcome may count
// as success.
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

TEST(HttpGuardTest, ARefusedSecuritySettingFailsTheRequestBeforeAnythingIsSent) {
  ombrix_testing::QuillmereServer server;
  runtime::Runtime rt(2);
  // Each call builds a fresh Client that refuses the listed options, then sends one GET to /about.
  auto get = [&](std::vector<int> refused) {
    auto client = http::Client::create({.user_agent = "t", .refuse_for_tests = std::move(refused)});
    EXPECT_TRUE(client);
    return runtime::block_on(rt, client->send(http::Request{.method = "GET", .url = server.url() + "/about"}));
  };
  // Each option is refused alone, and every refusal must fail the request with the builder error
  // text.
  for (CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_FOLLOWLOCATION,
                            CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_NETRC, CURLOPT_PROXY,
                            CURLOPT_SUPPRESS_CONNECT_HEADERS}) {
    auto sent = get({static_cast<int>(option)});
    ASSERT_FALSE(sent) << option;
    EXPECT_THAT(sent.error().text, ::testing::StartsWith("builder error: the HTTP library refused the setting"));
  }
  // No request reached the server across all eight refusals, so each failure happened before
  // anything was sent.
  EXPECT_TRUE(server.take_requests().empty());
  // With nothing refused, the same request succeeds. This shows the failures came from the
  // refusals and not from the server.
  auto plain = get({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status(), 200);
}

// Bytes that come after a complete answer on a kept-alive connection (here an answer of their own) are never
// taken for the next request's answer: that connection is not used again, and each later request gets its
// own answer, over a new connection.
TEST(HttpConnectionTest, BytesAfterACompleteAnswerAreNeverTheNextAnswer) {
  ombrix_testing::QuillmereServer server;
  // A 200,000-byte body.
  const std::string big(200'000, 'b');
  ombrix_testing::write_file(server.root() / "big", big);
  for (int i = 0; i < 4; ++i) ombrix_testing::write_file(server.root() / ("f" + std::to_string(i)), "file " + std::to_string(i));
  // After the answer to a GET on /api/files/cat, the server appends a complete second answer whose
  // 5-byte body is "JUNK!".
  server.add_fault({.endpoint = "/api/files/cat", .method = "GET",
                    .trailing = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\nJUNK!"});
  runtime::Runtime rt(2);
  auto remote = RemoteBuilder(server.url(), server.token(), false).build();
  ASSERT_TRUE(remote);
  // The coroutine takes the Remote and the path by value, so both live in its frame while block_on
  // runs it.
  auto cat = [&](std::string path) {
    auto body = [](Remote r, std::string path) -> runtime::Task<std::string> {
      auto opened = co_await r->cat(path);
      if (!opened) co_return "error: " + opened.error().display();
      auto bytes = co_await opened->second.collect();
      if (!bytes) co_return "error: " + bytes.error().display();
      co_return std::string(bytes->begin(), bytes->end());
    };
    return runtime::block_on(rt, body(*remote, std::move(path)));
  };
  // EXPECT_TRUE on the comparison means a failure does not print both 200,000-byte strings.
  EXPECT_TRUE(cat("/big") == big);
  // Waits until the server reports the trailing answer sent once, so the junk is on the connection
  // before the next requests go out.
  ASSERT_TRUE(ombrix_testing::eventually([&] { return server.trailing_sent() == 1; }));
  // Each later read must return its own file's text, never "JUNK!".
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cat("/f" + std::to_string(i)), "file " + std::to_string(i));
}

}  // namespace
}  // namespace ombrix_core::remote
