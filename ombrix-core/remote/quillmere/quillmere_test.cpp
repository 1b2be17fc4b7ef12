// The Quillmere HTTP client against the test server: what goes on the wire for every endpoint, how answers
// are judged, ranges, deltas checked with rdiff, the delta once-cell, the event stream, header checks and
// hostile answers.
#include "ombrix-core/remote/quillmere/quillmere.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/process.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::remote {
namespace {

namespace fs = std::filesystem;
using ombrix_testing::Fault;
using ombrix_testing::LoggedRequest;
using ombrix_testing::QuillmereServer;
using runtime::Task;
using ::testing::HasSubstr;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using ombrix_testing::read_file;

void sh(const std::string& cmd) { EXPECT_EQ(ombrix_testing::run_shell(cmd).first, 0) << cmd; }

class QuillmereTest : public ::testing::Test {
 protected:
  Remote client(std::string url = "", std::optional<std::string> token = std::nullopt,
                std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    auto q = quillmere::Quillmere::create(url.empty() ? server.url() : url, token.value_or(server.token()), false, idle);
    EXPECT_TRUE(q) << q.error().display();
    return Remote(*q);
  }
  template <class T>
  T run(Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }
  std::vector<LoggedRequest> requests() { return server.take_requests(); }

  runtime::Runtime rt{4};
  QuillmereServer server;
};

Task<Result<Bytes>> read_stream(ByteStream s) {
  auto all = co_await s.collect();
  if (!all) co_return std::unexpected(all.error().inner_as<Error>() ? *all.error().inner_as<Error>() : Error::api(all.error().text));
  co_return std::move(*all);
}

TEST_F(QuillmereTest, EveryEndpointSendsItsRequest) {
  write_file(server.root() / "f.txt", "0123456789");
  fs::create_directories(server.root() / "dir");
  Remote r = client(server.url() + "///");
  auto expected_time = http::parse_date("Sun, 06 Nov 2044 08:49:37 GMT");
  auto body = [](Remote r, std::optional<SystemTime> t) -> Task<std::vector<std::string>> {
    std::vector<std::string> failures;
    auto note = [&](const char* what, bool ok) {
      if (!ok) failures.push_back(what);
    };
    note("probe", (co_await r->probe()).has_value());
    note("ls", (co_await r->ls("/")).has_value());
    note("search", (co_await r->search("/", "f t")).has_value());
    note("stat", (co_await r->stat("/f.txt")).has_value());
    auto cat = co_await r->cat("/f.txt");
    note("cat", cat.has_value());
    if (cat) note("cat body", (co_await cat->second.collect()).has_value());
    note("cat_range", (co_await r->cat_range("/f.txt", 1, 3)).has_value());
    note("save", (co_await r->save("/a b/\xC3\xBC.txt", ByteStream::from_bytes(as_bytes("new")), std::nullopt)).error() == Error::not_found());
    note("save guarded", (co_await r->save("/g.txt", ByteStream::from_bytes(as_bytes("g")), t)).has_value());
    note("mkdir", (co_await r->mkdir("/d2/")).has_value());
    note("mv", (co_await r->mv("/g.txt", "/d2/g.txt")).has_value());
    note("rm", (co_await r->rm("/d2/")).has_value());
    note("delta_supported", co_await r->delta_supported());
    note("cat_delta", (co_await r->cat_delta("/f.txt", 1 << 20)).has_value());
    auto sd = co_await r->save_delta("/f.txt", ByteStream::from_bytes(as_bytes("junk")), *t, std::string("/dir/../x"));
    note("save_delta", !sd.has_value());
    auto w = co_await r->watch(std::string("42"));
    note("watch", w.has_value());
    note("logout", (co_await r->logout()).has_value());
    co_return failures;
  };
  EXPECT_THAT(run(body(r, expected_time)), ::testing::IsEmpty());

  struct Want {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers that must be there
  } want[] = {
      {"GET", "/about", {}},
      {"GET", "/api/files/ls?path=%2F", {}},
      {"GET", "/api/files/search?path=%2F&q=f+t", {}},
      {"HEAD", "/api/files/cat?path=%2Ff.txt", {}},
      {"GET", "/api/files/cat?path=%2Ff.txt", {}},
      {"GET", "/api/files/cat?path=%2Ff.txt", {{"range", "bytes=1-3"}}},
      {"POST", "/api/files/cat?path=%2Fa+b%2F%C3%BC.txt", {{"transfer-encoding", "chunked"}}},
      {"POST", "/api/files/cat?path=%2Fg.txt", {{"if-unmodified-since", "Sun, 06 Nov 2044 08:49:37 GMT"}}},
      {"POST", "/api/files/mkdir?path=%2Fd2%2F", {{"content-length", "0"}}},
      {"POST", "/api/files/mv?from=%2Fg.txt&to=%2Fd2%2Fg.txt", {}},
      {"POST", "/api/files/rm?path=%2Fd2%2F", {}},
      {"OPTIONS", "/api/files/save", {}},
      {"GET", "/api/files/cat?path=%2Ff.txt", {{"accept", "application/vnd.quillmere.delta.rdiff"}}},
      {"POST", "/api/files/cat?path=%2Ff.txt",
       {{"content-type", "application/vnd.quillmere.delta.rdiff"},
        {"if-unmodified-since", "Sun, 06 Nov 2044 08:49:37 GMT"},
        {"x-copy-source", "/dir/../x"},
        {"transfer-encoding", "chunked"}}},
      {"GET", "/api/files/watch", {{"accept", "text/event-stream"}, {"last-event-id", "42"}}},
      {"DELETE", "/api/session", {}},
  };
  auto log = requests();
  ASSERT_EQ(log.size(), std::size(want));
  std::set<std::string> ids;
  auto hex32 = [](std::string_view id) {
    return id.size() == 32 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    const LoggedRequest& q = log[i];
    SCOPED_TRACE(q.method + " " + q.target);
    EXPECT_EQ(q.method, want[i].method);
    EXPECT_EQ(q.target, want[i].target);
    for (const auto& [name, value] : want[i].headers) EXPECT_EQ(q.header(name), value) << name;
    EXPECT_EQ(q.header("x-requested-with"), "SDKHttpRequest");
    auto id = q.header("x-request-id");
    ASSERT_TRUE(id);
    EXPECT_TRUE(hex32(*id)) << *id;
    ids.insert(*id);
    EXPECT_EQ(q.header("user-agent"), "Quillmere/0.1.0 (windows; x86_64)");
    EXPECT_FALSE(q.header("expect"));
    if (q.target == "/about") {
      EXPECT_FALSE(q.header("authorization"));
    } else {
      EXPECT_EQ(q.header("authorization"), "Bearer " + server.token());
    }
    if (q.header("range") || q.header("accept") != "*/*") continue;
  }
  EXPECT_EQ(ids.size(), log.size());
  EXPECT_EQ(log[1].header("accept"), "*/*");
  EXPECT_FALSE(log[6].header("if-unmodified-since"));
  EXPECT_FALSE(log[8].header("content-type"));
}

TEST_F(QuillmereTest, StatusesMapToErrors) {
  Remote r = client();
  struct Case {
    int status;
    ombrix_testing::HeaderList headers;
    std::string display;
  } cases[] = {
      {401, {}, "permission denied"},
      {403, {}, "permission denied"},
      {404, {}, "not found"},
      {412, {}, "precondition failed"},
      {500, {}, "api error: unexpected status 500 Internal Server Error"},
      {302, {{"Location", "/about"}}, "api error: unexpected status 302 Found"},
      {418, {}, "api error: unexpected status 418 <unknown status code>"},
  };
  for (const auto& c : cases) {
    server.add_fault({.endpoint = "/api/files/ls", .status = c.status, .headers = c.headers});
    auto got = run(r->ls("/"));
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().display(), c.display);
    EXPECT_EQ(requests().size(), 1u) << "a redirect is never followed";
  }
  server.add_fault({.endpoint = "/api/files/ls", .status = 200, .body = "{}"});
  EXPECT_TRUE(run(r->mkdir("/x/")));  // other endpoints are not faulted
  requests();
}

// The errors of every operation but the probe and delta_supported, one for each that failed.
Task<std::vector<Error>> errors_of_every_operation(Remote r) {
  std::vector<Error> errors;
  auto keep = [&](auto result) {
    if (!result) errors.push_back(result.error());
  };
  keep(co_await r->logout());
  keep(co_await r->ls("/"));
  keep(co_await r->search("/", "x"));
  keep(co_await r->stat("/f"));
  keep(co_await r->cat("/f"));
  keep(co_await r->cat_range("/f", 0, 1));
  keep(co_await r->save("/f", ByteStream::from_bytes(as_bytes("x")), std::nullopt));
  keep(co_await r->mkdir("/d/"));
  keep(co_await r->rm("/f"));
  keep(co_await r->mv("/f", "/g"));
  keep(co_await r->cat_delta("/f", 1 << 20));
  keep(co_await r->save_delta("/f", ByteStream(), SystemTime{}, std::nullopt));
  keep(co_await r->watch(std::nullopt));
  co_return errors;
}

TEST_F(QuillmereTest, EmptyTokenSendsNothingButTheProbe) {
  Remote r = client("", std::string());
  auto errors = run(errors_of_every_operation(r));
  ASSERT_EQ(errors.size(), 13u);
  for (const auto& e : errors) EXPECT_EQ(e, Error::not_authenticated());
  EXPECT_FALSE(run(r->delta_supported()));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(run(r->probe()), Result<std::string>("2.4.1"));
  EXPECT_EQ(requests().size(), 1u);
}

// A random source that fails fails the request that needed an id, before the token is looked at, and nothing
// else: the next request with random bytes goes out.
TEST_F(QuillmereTest, ARequestWithoutARequestIdFailsAndIsNotSent) {
  std::atomic<bool> broken = true;
  auto source = [&broken](std::span<unsigned char> out) -> IoResult<void> {
    if (broken) return std::unexpected(IoError::other("no entropy"));
    return os::random_bytes(out);
  };
  const Error expected = Error::api("cannot generate request ID: no entropy");
  auto remote = [&](std::string token) {
    auto q = quillmere::Quillmere::create(server.url(), std::move(token), false, std::chrono::seconds(30), source);
    EXPECT_TRUE(q);
    return Remote(*q);
  };
  Remote signed_in = remote(server.token());
  for (const Remote& r : {signed_in, remote("")}) {
    auto errors = run(errors_of_every_operation(r));
    ASSERT_EQ(errors.size(), 13u);
    for (const auto& e : errors) EXPECT_EQ(e, expected) << e.display();
    EXPECT_EQ(run(r->probe()), Result<std::string>(std::unexpected(expected)));
    EXPECT_FALSE(run(r->delta_supported()));
    EXPECT_TRUE(requests().empty());
  }
  broken = false;
  EXPECT_TRUE(run(signed_in->ls("/")));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(QuillmereTest, BaseUrlPathAndCredentials) {
  Remote sub = client(server.url() + "/dav/");
  EXPECT_EQ(run(sub->ls("/")).error(), Error::not_found());
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/dav/api/files/ls?path=%2F");

  // What goes on the wire is written with upper-case hex digits and braces encoded, in the base path (which
  // the URL parser encodes in lower case) as in the query.
  Remote odd = client(server.url() + "/\xC3\xBC {x}/%c3%a4/");
  EXPECT_EQ(run(odd->ls("/{\xC3\xBC}/")).error(), Error::not_found());
  log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/%C3%BC%20%7Bx%7D/%C3%A4/api/files/ls?path=%2F%7B%C3%BC%7D%2F");

  // User information in the server URL is neither sent nor used as credentials.
  Remote with_user = client("http://someone:hunter2@127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(run(with_user->ls("/")));
  log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + server.token());

  auto bare = quillmere::Quillmere::create("files.example.com", "t", false);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), ErrorKind::Url);
  EXPECT_THAT(bare.error().display(), HasSubstr("invalid url: "));
}

TEST_F(QuillmereTest, ProbeReadsTheVersionWord) {
  Remote r = client();
  struct Case {
    nlohmann::json powered_by;
    Result<std::string> result;
  } cases[] = {
      {"Quillmere/2.4.1", "2.4.1"},
      {"Quillmere/  3.0 (linux)", "3.0"},
      {"Quillmere/", ""},
      {"quillmere/1.0", std::unexpected(Error::not_quillmere())},
      {nullptr, std::unexpected(Error::not_quillmere())},
  };
  for (const auto& c : cases) {
    server.set_features({{"powered_by", c.powered_by}});
    EXPECT_EQ(run(r->probe()), c.result) << c.powered_by.dump();
  }
  // Any status counts; only the header decides.
  server.set_features({{"powered_by", "Quillmere/2.4.1"}});
  server.add_fault({.endpoint = "/about", .status = 503, .headers = {{"X-Powered-By", "Quillmere/9 x"}}});
  EXPECT_EQ(run(r->probe()), Result<std::string>("9"));
}

TEST_F(QuillmereTest, StatListsAndStreams) {
  std::string content = as_text(random_bytes(3 << 20, 1));
  write_file(server.root() / "big.bin", content);
  fs::create_directories(server.root() / "sub");
  Remote r = client();
  auto st = run(r->stat("/big.bin"));
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->name, "big.bin");
  EXPECT_EQ(st->size, content.size());
  EXPECT_TRUE(st->mtime);
  EXPECT_TRUE(run(r->stat("/sub/"))->is_dir);
  EXPECT_EQ(run(r->stat("/missing")).error(), Error::not_found());

  auto listing = run(r->ls("/"));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].name, "big.bin");
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*(*listing)[0].mtime), st->mtime);
  EXPECT_TRUE((*listing)[1].is_dir);

  auto cat = run(r->cat("/big.bin"));
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->first.size, content.size());
  EXPECT_EQ(as_text(run(read_stream(std::move(cat->second))).value()), content);

  // A streamed upload of several MiB arrives whole.
  std::string up = as_text(random_bytes(9 << 20, 2));
  auto saved = run(r->save("/sub/up.bin", ByteStream::from_bytes(as_bytes(up), 100'000), std::nullopt));
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(*saved);
  EXPECT_EQ(read_file(server.root() / "sub/up.bin"), up);
  EXPECT_EQ(*saved, run(r->stat("/sub/up.bin"))->mtime);
}

TEST_F(QuillmereTest, BrokenBodiesAreErrorsNeverSuccess) {
  write_file(server.root() / "f.bin", std::string(200'000, 'x'));
  Remote r = client();
  // Shorter than its Content-Length.
  server.add_fault({.endpoint = "/api/files/cat", .cut = 1000});
  auto cat = run(r->cat("/f.bin"));
  ASSERT_TRUE(cat);
  auto body = run(read_stream(std::move(cat->second)));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::Http);

  server.add_fault({.endpoint = "/api/files/ls", .cut = 10});
  EXPECT_EQ(run(r->ls("/")).error(), Error::api("invalid json response: error decoding response body"));

  // Hostile listings: invalid UTF-8, duplicate members, deep nesting.
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"{\"status\":\"ok\",\"results\":[{\"name\":\"\xC3\x28\",\"type\":\"file\"}]}", "invalid json response: error decoding response body"},
      {R"({"status":"ok","results":[{"name":"a","type":"file","type":"directory"}]})", "invalid results: duplicate field `type`"},
      {std::string(5000, '['), "invalid json response: error decoding response body"},
  };
  for (const auto& c : cases) {
    server.add_fault({.endpoint = "/api/files/ls", .status = 200, .body = c.body});
    EXPECT_EQ(run(r->ls("/")).error(), Error::api(c.text));
  }

  // The caller's stream failing half-way abandons the upload.
  struct Failing : ByteStream::Source {
    int n = 0;
    Task<std::optional<ByteStream::Item>> next() override {
      if (n++ < 3) co_return ByteStream::Item(Bytes(50'000, 'y'));
      co_return ByteStream::Item(std::unexpected(IoError::other("disk gone")));
    }
  };
  auto saved = run(r->save("/g.bin", ByteStream(std::make_unique<Failing>()), std::nullopt));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Http);
  EXPECT_THAT(saved.error().display(), HasSubstr("disk gone"));
  EXPECT_FALSE(fs::exists(server.root() / "g.bin"));
  // The client is still usable.
  EXPECT_TRUE(run(r->ls("/")));
}

TEST_F(QuillmereTest, RangesNeedPartialContent) {
  write_file(server.root() / "f.txt", "0123456789");
  Remote r = client();
  EXPECT_EQ(run(r->cat_range("/f.txt", 2, 5)), Result<Bytes>(as_bytes("2345")));
  EXPECT_EQ(run(r->cat_range("/f.txt", 8, 20)), Result<Bytes>(as_bytes("89")));
  server.set_features({{"ranges", false}});
  EXPECT_EQ(run(r->cat_range("/f.txt", 2, 5)).error(), Error::api("range ignored: 200 OK"));
}

TEST_F(QuillmereTest, DeltasRoundTripWithRdiff) {
  std::string base = as_text(random_bytes(100'000, 3));
  write_file(server.root() / "doc.bin", base);
  fs::path work = fs::temp_directory_path() / ("ombrix-delta-" + std::to_string(getpid()));
  fs::create_directories(work);
  Remote r = client();

  auto answer = run(r->cat_delta("/doc.bin", 1 << 20));
  ASSERT_TRUE(answer) << answer.error().display();
  auto* sig = std::get_if<DeltaAnswer::Signature>(&answer->value);
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(sig->info.mtime);
  EXPECT_FALSE(sig->info.size);  // the answer's length is the signature's, not the file's
  write_file(work / "base", base);
  sh("rdiff -H md4 -R rollsum -b 2048 -S 16 signature " + (work / "base").string() + " " + (work / "expected.sig").string());
  EXPECT_EQ(as_text(sig->signature), read_file(work / "expected.sig"));
  EXPECT_EQ(ombrix_testing::sha256_hex(base),
            [&] {
              std::string hex;
              for (auto b : sig->digest) hex += fmt::format("{:02x}", b);
              return hex;
            }());

  // A delta made against the server's signature rebuilds the new content there.
  std::string changed = base.substr(0, 50'000) + "inserted" + base.substr(50'000);
  write_file(work / "sig", as_text(sig->signature));
  write_file(work / "new", changed);
  sh("rdiff delta " + (work / "sig").string() + " " + (work / "new").string() + " " + (work / "delta").string());
  std::string delta = read_file(work / "delta");
  std::string digest_hex = ombrix_testing::sha256_hex(changed);
  for (std::size_t i = 0; i < 64; i += 2) delta += static_cast<char>(std::stoi(digest_hex.substr(i, 2), nullptr, 16));
  auto saved = run(r->save_delta("/doc.bin", ByteStream::from_bytes(as_bytes(delta)), *sig->info.mtime, std::nullopt));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(read_file(server.root() / "doc.bin"), changed);
  // Stale expectation: the server copy is newer.
  auto stale = run(r->save_delta("/doc.bin", ByteStream::from_bytes(as_bytes(delta)), SystemTime{} + std::chrono::hours(1), std::nullopt));
  EXPECT_EQ(stale.error(), Error::precondition_failed());

  // Signature answers are recognised by the media type's first 37 bytes only.
  server.add_fault({.endpoint = "/api/files/cat", .status = 200,
                    .headers = {{"Content-Type", "application/vnd.quillmere.delta.rdiff; v=1"}}, .body = std::string(44, 's')});
  auto with_param = run(r->cat_delta("/doc.bin", 1 << 20));
  ASSERT_TRUE(with_param);
  EXPECT_EQ(std::get<DeltaAnswer::Signature>(with_param->value).signature.size(), 12u);
  server.add_fault({.endpoint = "/api/files/cat", .status = 200,
                    .headers = {{"Content-Type", "application/vnd.quillmere.delta.rdiff"}}, .body = std::string(43, 's')});
  EXPECT_EQ(run(r->cat_delta("/doc.bin", 1 << 20)).error(), Error::api("truncated signature"));
  server.add_fault({.endpoint = "/api/files/cat", .status = 200,
                    .headers = {{"Content-Type", "Application/Vnd.Quillmere.Delta.Rdiff"}}, .body = "whole"});
  auto other_case = run(r->cat_delta("/doc.bin", 1 << 20));
  ASSERT_TRUE(other_case);
  auto* whole = std::get_if<DeltaAnswer::Whole>(&other_case->value);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(as_text(run(read_stream(std::move(whole->body))).value()), "whole");

  server.set_delta(false);
  auto plain = run(r->cat_delta("/doc.bin", 1 << 20));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(std::holds_alternative<DeltaAnswer::Whole>(plain->value));
  EXPECT_EQ(as_text(run(read_stream(std::move(std::get<DeltaAnswer::Whole>(plain->value).body))).value()), changed);
  fs::remove_all(work);
}

TEST_F(QuillmereTest, DeltaSupportIsAskedOnce) {
  Remote r = client();
  EXPECT_TRUE(run(r->delta_supported()));
  server.set_delta(false);
  EXPECT_TRUE(run(r->delta_supported()));
  EXPECT_EQ(requests().size(), 1u);
  // A copy of the handle shares the cell; a new client asks again.
  Remote copy = r;
  EXPECT_TRUE(run(copy->delta_supported()));
  Remote fresh = client();
  EXPECT_FALSE(run(fresh->delta_supported()));
  EXPECT_EQ(requests().size(), 1u);

  // A failure counts as false, for good.
  server.set_delta(true);
  Remote failing = client();
  server.add_fault({.endpoint = "/api/files/save", .drop = true});
  EXPECT_FALSE(run(failing->delta_supported()));
  EXPECT_FALSE(run(failing->delta_supported()));
  EXPECT_EQ(requests().size(), 1u);
  // A list naming the media type anywhere qualifies.
  server.set_features({{"accept_post", "application/json, application/vnd.quillmere.delta.rdiff"}});
  EXPECT_TRUE(run(client()->delta_supported()));
}

TEST_F(QuillmereTest, HeaderValuesAreCheckedBeforeSending) {
  Remote r = client();
  auto copy_source = run(r->save_delta("/f", ByteStream::from_bytes(as_bytes("d")), SystemTime{} + std::chrono::hours(1), std::string("/a\nb")));
  ASSERT_FALSE(copy_source);
  EXPECT_EQ(copy_source.error().kind(), ErrorKind::Http);
  auto event_id = run(r->watch(std::string("7\r\nx-evil: 1")));
  ASSERT_FALSE(event_id);
  EXPECT_EQ(event_id.error().kind(), ErrorKind::Http);
  Remote bad_token = client("", std::string("tok\x01" "en"));
  EXPECT_EQ(run(bad_token->ls("/")).error().kind(), ErrorKind::Http);
  EXPECT_TRUE(requests().empty());
  // A TAB is allowed.
  EXPECT_TRUE(run(r->watch(std::string("a\tb"))));
}

TEST_F(QuillmereTest, WatchStreamsEventsAndChecksTheContentType) {
  Remote r = client();
  auto body = [](Remote r, QuillmereServer* server) -> Task<std::vector<WatchEvent>> {
    auto stream = co_await r->watch(std::nullopt);
    EXPECT_TRUE(stream);
    if (!stream) co_return std::vector<WatchEvent>{};
    // Ask the server to emit only once the stream is open; the control call blocks, so run it off the runtime.
    auto emit = [server] {
      EXPECT_TRUE(server->wait_for_watchers(1));
      server->emit({{"kind", "fs"}, {"op", "mv"}, {"path", "/a"}, {"target", "/b"}});
      server->emit_without_id("not json");
    };
    std::thread t(emit);
    std::vector<WatchEvent> events;
    while (events.size() < 2) {
      auto ev = co_await stream->next_event();
      if (!ev || !*ev) break;
      events.push_back(std::move(**ev));
    }
    t.join();
    co_return events;
  };
  auto events = run(body(r, &server));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].id);
  EXPECT_EQ(events[0].message, (WatchMessage{"fs", "mv", "/a", "/b"}));
  EXPECT_FALSE(events[1].id);
  EXPECT_FALSE(events[1].message);
  EXPECT_TRUE(server.wait_for_watchers(0)) << "dropping the stream closes the connection";

  struct Case {
    std::optional<std::string> type;
    bool ok;
  } cases[] = {{"Text/Event-Stream ; charset=utf-8", true}, {"text/plain", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    Fault f{.endpoint = "/api/files/watch", .status = 200, .body = ""};
    if (c.type) f.headers = {{"Content-Type", *c.type}};
    else f.headers = {{"Content-Type", "\x01"}};
    server.add_fault(f);
    auto got = run(r->watch(std::nullopt));
    EXPECT_EQ(got.has_value(), c.ok) << c.type.value_or("none");
    if (!got) { EXPECT_EQ(got.error(), Error::api("watch response is not an event stream")); }
  }
}

TEST_F(QuillmereTest, WatchStreamEndsOnOversizedEventsAndOnSilence) {
  Remote r = client("", std::nullopt, std::chrono::milliseconds(2000));  // idle limit: room for a loaded machine
  server.set_features({{"keepalive", 60.0}});
  auto body = [](Remote r, QuillmereServer* server, bool flood) -> Task<Result<int>> {
    auto stream = co_await r->watch(std::nullopt);
    if (!stream) co_return std::unexpected(stream.error());
    std::thread t([server, flood] {
      server->wait_for_watchers(1);
      if (flood) server->emit_raw("data: " + std::string(70'000, 'x') + "\n\n");
    });
    int frames = 0;
    Result<int> out = 0;
    for (;;) {
      auto f = co_await stream->next();
      if (!f) break;
      if (!*f) {
        out = std::unexpected(f->error());
        break;
      }
      ++frames;
    }
    t.join();
    if (out) out = frames;
    co_return out;
  };
  auto flooded = run(body(r, &server, true));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error(), Error::api("watch event exceeds 64 KiB"));

  auto start = std::chrono::steady_clock::now();
  auto silent = run(body(r, &server, false));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), ErrorKind::Http);
  EXPECT_THAT(silent.error().display(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(QuillmereTest, SilentAnswersAndDeadPortsFailWithHttp) {
  Remote r = client("", std::nullopt, std::chrono::milliseconds(500));
  server.add_fault({.endpoint = "/api/files/ls", .delay = std::chrono::milliseconds(3000)});
  EXPECT_EQ(run(r->ls("/")).error().kind(), ErrorKind::Http);
  // A head followed by silence: the body cannot be read.
  server.add_fault({.endpoint = "/api/files/ls", .silent = true});
  EXPECT_EQ(run(r->ls("/")).error(), Error::api("invalid json response: error decoding response body"));
  server.add_fault({.endpoint = "/api/files/ls", .drop = true});
  EXPECT_EQ(run(r->ls("/")).error().kind(), ErrorKind::Http);
  Remote dead = client("http://127.0.0.1:1");
  auto probe = run(dead->probe());
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind(), ErrorKind::Http);
}

TEST_F(QuillmereTest, ManyRequestsAtOnceAndEarlyDrops) {
  write_file(server.root() / "big.bin", std::string(8 << 20, 'z'));
  Remote r = client();
  auto body = [](Remote r) -> Task<int> {
    std::vector<runtime::JoinHandle<bool>> handles;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 24; ++i) {
      auto one = [](Remote r, int i) -> Task<bool> {
        if (i % 3 == 0) {
          // Start a big download and drop it after the first piece.
          auto cat = co_await r->cat("/big.bin");
          if (!cat) co_return false;
          auto first = co_await cat->second.next();
          co_return first && first->has_value();
        }
        co_return (co_await r->ls("/")).has_value();
      };
      handles.push_back(runtime::spawn(ex, one(r, i)));
    }
    int ok = 0;
    for (auto& h : handles) {
      auto v = co_await h.join();
      if (v && *v) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(body(r)), 24);
  EXPECT_TRUE(run(r->ls("/")));
}

TEST_F(QuillmereTest, TokenNeverReachesTheLog) {
  ombrix_core::log::Capture capture;
  Remote r = client();
  server.add_fault({.endpoint = "/api/files/ls", .drop = true});
  (void)run(r->ls("/"));
  (void)run(r->ls("/"));
  for (const auto& rec : capture.records()) EXPECT_THAT(rec.message, ::testing::Not(HasSubstr(server.token())));
}

}  // namespace
}  // namespace ombrix_core::remote

namespace ombrix_core::remote {
namespace {

TEST_F(QuillmereTest, WatchResumesAfterTheLastEventIdAndStopsWhenAborted) {
  std::string first = server.emit({{"kind", "fs"}, {"op", "save"}, {"path", "/one"}});
  server.emit({{"kind", "fs"}, {"op", "rm"}, {"path", "/two"}});
  Remote r = client();
  auto resumed = [](Remote r, std::string last) -> Task<std::optional<WatchMessage>> {
    auto stream = co_await r->watch(last);
    if (!stream) co_return std::nullopt;
    auto ev = co_await stream->next_event();
    if (!ev || !*ev) co_return std::nullopt;
    co_return (*ev)->message;
  };
  EXPECT_EQ(run(resumed(r, first)), (WatchMessage{"fs", "rm", "/two", std::nullopt}));
  EXPECT_TRUE(server.wait_for_watchers(0));

  // A task parked on a silent stream can be aborted; the connection then closes.
  auto parked = [](Remote r) -> Task<bool> {
    auto stream = co_await r->watch(std::nullopt);
    if (!stream) co_return false;
    auto ev = co_await stream->next();
    co_return ev.has_value();
  };
  auto handle = runtime::spawn(rt, parked(r));
  ASSERT_TRUE(server.wait_for_watchers(1));
  handle.abort();
  auto joined = run(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, runtime::JoinError::Kind::Cancelled);
  EXPECT_TRUE(server.wait_for_watchers(0));
  EXPECT_TRUE(run(r->ls("/")));
}

}  // namespace
}  // namespace ombrix_core::remote
