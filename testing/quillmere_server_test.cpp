// Tests of the Quillmere test server through its fixture, with plain libcurl as the client: the API's
// main paths, its strictness, deltas checked against rdiff, the event stream and the test controls.
#include "testing/quillmere_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/remote/http/text.hpp"

namespace ombrix_testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// --- a minimal blocking HTTP client -------------------------------------------------------------

struct Call {
  std::string method = "GET";
  std::string target;                       // path and query, e.g. "/api/files/ls?path=%2F"
  std::vector<std::string> headers;         // "Name: value"
  std::optional<std::string> body;
  bool chunked = false;                     // send the body with Transfer-Encoding: chunked
  bool auth = true;                         // add "Authorization: Bearer <token>"
  long timeout_ms = 30000;
  // Checked after each body piece. When it holds, on_body returns 0, and curl ends the transfer
  // with CURLE_WRITE_ERROR; this is how watch streams, which never end by themselves, are cut off.
  std::function<bool(const std::string&)> stop_when;  // end a streamed body once this holds
};

// `code` is curl's transfer result; `status` stays 0 when no status line arrived; `headers` are
// those of the last response only.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  HeaderList headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    return std::nullopt;
  }
  // Unlike header(), which gives the first value, this returns every value of that name, as needed
  // for several Set-Cookie lines.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) out.push_back(value);
    return out;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Shared context of the body and read callbacks; `upload` views call.body and is consumed from the
// front.
struct Transfer {
  Reply* reply;
  const Call* call;
  std::string_view upload;
};

// curl calls this once per header line, status line included. A new status line clears what came
// before, so only the final response's headers remain. For "Content-Length: 5" the pair is
// ("Content-Length", "5"); the blank end line has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* context) {
  auto* reply = static_cast<Reply*>(context);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    reply->headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->reply->body.append(data, size * count);
  // stop_when sees the whole body so far, not only this piece.
  if (transfer->call->stop_when && transfer->call->stop_when(transfer->reply->body)) return 0;
  return size * count;
}

// Hands curl up to one buffer's worth from the front of `upload`; returning 0 once it is empty
// ends the chunked body.
size_t on_read(char* buffer, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t n = std::min(size * count, transfer->upload.size());
  std::memcpy(buffer, transfer->upload.data(), n);
  transfer->upload.remove_prefix(n);
  return n;
}

Reply perform(const QuillmereServer& server, const Call& call) {
  Reply reply;
  Transfer transfer{&reply, &call, call.body ? std::string_view(*call.body) : std::string_view()};
  CURL* curl = curl_easy_init();
  const std::string url = server.url() + call.target;
  curl_slist* headers = nullptr;
  // The token is read at call time, so calls made after set_token send the new one.
  if (call.auth) headers = curl_slist_append(headers, ("Authorization: Bearer " + server.token()).c_str());
  for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
  if (call.chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  // An empty "Expect:" stops curl adding "Expect: 100-continue" to larger bodies; the server
  // answers that header with 417, as a case below checks.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // HEAD needs NOBODY, or curl would wait for a body that never comes; every other method goes
  // through CUSTOMREQUEST.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // Chunked: POST with a read callback and no size, plus the Transfer-Encoding header, makes curl
  // send chunks. Otherwise POSTFIELDS with an explicit size, so bodies holding NUL bytes keep
  // their full length.
  if (call.body && call.chunked) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  } else if (call.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  reply.code = curl_easy_perform(curl);
  // Read even after a failed transfer; status stays 0 when no answer came.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Form encoding as the client does it: letters, digits and "*-._" stay, a space is '+'.
std::string at(std::string_view endpoint, std::string_view path) {
  // at("ls", "/docs/") gives "/api/files/ls?path=%2Fdocs%2F", since '/' is among the encoded
  // characters.
  return "/api/files/" + std::string(endpoint) + "?path=" + ombrix_core::remote::http::form_encode(path);
}

// --- files ---------------------------------------------------------------------------------------

void write_file(const fs::path& path, std::string_view content) {
  // Opening the stream truncates any existing file.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets access and modification time alike; the nanoseconds let tests check sub-second times, as
// 250'000'000 ns shows up as ...250 ms in listings. ASSERT_EQ inside this void helper only leaves
// the helper, not the test.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Same seed, same bytes, so a failing run can be repeated; each byte is the low 8 bits of a 32-bit
// draw.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Two hex digits make one byte; an odd last digit is dropped. Used to build the 32 raw digest
  // bytes that follow signatures and deltas.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

constexpr std::int64_t kTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kTimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// Media type of signatures and deltas, used both in Accept and in Content-Type.
constexpr const char* kDelta = "application/vnd.quillmere.delta.rdiff";

// --- event streams -------------------------------------------------------------------------------

struct StreamEvent {
  // None when the block had no "id: " line.
  std::optional<std::string> id;
  std::string data;
};

// The events of a text/event-stream body (comment-only blocks left out).
std::vector<StreamEvent> events_of(const std::string& stream) {
  std::vector<StreamEvent> events;
  size_t start = 0;
  // A block ends at "\n\n"; a trailing block without its blank line is not yet counted, so
  // stop_when waits for whole events.
  for (size_t end; (end = stream.find("\n\n", start)) != std::string::npos; start = end + 2) {
    StreamEvent event;
    bool any = false;
    std::istringstream block(stream.substr(start, end - start));
    for (std::string line; std::getline(block, line);) {
      // Only "id: " and "data: " with a space after the colon are read; several data lines are
      // joined without a newline. A ": keep-alive" block matches neither and is skipped.
      if (line.rfind("id: ", 0) == 0) event.id = line.substr(4), any = true;
      if (line.rfind("data: ", 0) == 0) event.data += line.substr(6), any = true;
    }
    if (any) events.push_back(event);
  }
  return events;
}

// Ends the stream after `events` complete events, with CURLE_WRITE_ERROR as its code, or after 10
// s.
Call watch_until(size_t events, std::vector<std::string> headers = {}) {
  return Call{.target = "/api/files/watch",
              .headers = std::move(headers),
              .timeout_ms = 10000,
              .stop_when = [events](const std::string& body) { return events_of(body).size() >= events; }};
}

// --- tests ---------------------------------------------------------------------------------------

TEST(QuillmereServerTest, AboutNamesTheServerWithoutToken) {
  QuillmereServer server;
  // /about answers without a token.
  const Reply reply = perform(server, {.target = "/about", .auth = false});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("X-Powered-By"), "Quillmere/2.4.1");

  // A null feature value removes the header entirely.
  server.set_features({{"powered_by", nullptr}});
  EXPECT_EQ(perform(server, {.target = "/about", .auth = false}).header("X-Powered-By"), std::nullopt);
}

TEST(QuillmereServerTest, RefusesWhatARealServerWouldRefuse) {
  QuillmereServer server;
  fs::create_directories(server.root() / "docs" / "sub");
  write_file(server.root() / "docs" / "a.txt", "hello");
  // A symlink from inside the root to "/" tests that paths leaving the tree are refused with 403.
  fs::create_directory_symlink("/", server.root() / "out");
  // The fixed mtime lets the If-Unmodified-Since cases compare against a known second.
  set_mtime(server.root() / "docs" / "a.txt", kTime);

  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    bool auth;
    long status;
  };
  // A valid token plus one character; the cases using it set auth to false, so it is the only
  // Authorization header sent.
  const std::string bad_token = "Authorization: Bearer " + server.token() + "x";
  // All cases run against the same tree and none may change it. "hello" has 5 bytes, so
  // "bytes=5-9" starts at the end and gets 416; the guard one second before the file's time gets
  // 412.
  const std::vector<Case> cases = {
      {"no token", "GET", at("ls", "/"), {}, {}, false, 401},
      {"wrong token", "GET", at("ls", "/"), {bad_token}, {}, false, 401},
      {"no token for options", "OPTIONS", "/api/files/save", {}, {}, false, 401},
      {"missing query key", "GET", "/api/files/ls", {}, {}, true, 400},
      {"unknown query key", "GET", at("ls", "/") + "&x=1", {}, {}, true, 400},
      {"repeated query key", "GET", at("ls", "/") + "&path=%2F", {}, {}, true, 400},
      {"query on a keyless endpoint", "GET", "/api/files/watch?x=1", {}, {}, true, 400},
      {"relative path", "GET", at("ls", "docs/"), {}, {}, true, 400},
      {"dot-dot component", "GET", at("ls", "/docs/../"), {}, {}, true, 400},
      {"empty component", "GET", at("ls", "//docs/"), {}, {}, true, 400},
      {"symlink out of the root", "GET", at("ls", "/out/"), {}, {}, true, 403},
      {"listing in file form", "GET", at("ls", "/docs"), {}, {}, true, 400},
      {"directory form of a file", "GET", at("ls", "/docs/a.txt/"), {}, {}, true, 404},
      {"missing directory", "GET", at("ls", "/nope/"), {}, {}, true, 404},
      {"wrong method", "POST", at("ls", "/"), {}, {}, true, 405},
      {"unknown endpoint", "GET", at("list", "/"), {}, {}, true, 404},
      {"body on a GET", "GET", at("ls", "/"), {}, "x", true, 400},
      {"malformed request id", "GET", at("ls", "/"), {"X-Request-Id: 0123"}, {}, true, 400},
      {"expect 100-continue", "GET", at("ls", "/"), {"Expect: 100-continue"}, {}, true, 417},
      {"read a directory", "GET", at("cat", "/docs/"), {}, {}, true, 400},
      {"two ranges", "GET", at("cat", "/docs/a.txt"), {"Range: bytes=0-1,3-4"}, {}, true, 400},
      {"range past the end", "GET", at("cat", "/docs/a.txt"), {"Range: bytes=5-9"}, {}, true, 416},
      {"range with a signature", "GET", at("cat", "/docs/a.txt"), {"Range: bytes=0-1", std::string("Accept: ") + kDelta}, {}, true, 400},
      {"upload in directory form", "POST", at("cat", "/docs/new/"), {}, "x", true, 400},
      {"upload onto a directory", "POST", at("cat", "/docs/sub"), {}, "x", true, 409},
      {"upload without parent", "POST", at("cat", "/nope/x.txt"), {}, "x", true, 404},
      {"upload guarded by a later file", "POST", at("cat", "/docs/a.txt"), {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, "x", true, 412},
      {"rfc 850 guard", "POST", at("cat", "/docs/a.txt"), {"If-Unmodified-Since: Tuesday, 14-Nov-23 22:13:20 GMT"}, "x", true, 400},
      {"guard with a wrong weekday", "POST", at("cat", "/docs/a.txt"), {"If-Unmodified-Since: Mon, 14 Nov 2023 22:13:20 GMT"}, "x", true, 400},
      {"copy source without a delta", "POST", at("cat", "/docs/b.txt"), {"X-Copy-Source: /docs/a.txt"}, "x", true, 400},
      {"delta without a guard", "POST", at("cat", "/docs/a.txt"), {std::string("Content-Type: ") + kDelta}, "x", true, 428},
      {"mkdir in file form", "POST", at("mkdir", "/new"), {}, {}, true, 400},
      {"mkdir of an existing directory", "POST", at("mkdir", "/docs/"), {}, {}, true, 409},
      {"mkdir without parent", "POST", at("mkdir", "/nope/new/"), {}, {}, true, 404},
      {"mkdir with a body", "POST", at("mkdir", "/new/"), {}, "x", true, 400},
      {"rm of the root", "POST", at("rm", "/"), {}, {}, true, 403},
      {"rm of a directory in file form", "POST", at("rm", "/docs"), {}, {}, true, 400},
      {"rm of a missing file", "POST", at("rm", "/nope.txt"), {}, {}, true, 404},
      {"mv between forms", "POST", "/api/files/mv?from=%2Fdocs%2F&to=%2Fother", {}, {}, true, 400},
      {"mv of a missing source", "POST", "/api/files/mv?from=%2Fnope&to=%2Fother", {}, {}, true, 404},
      {"mv onto an existing directory", "POST", "/api/files/mv?from=%2Fdocs%2Fsub%2F&to=%2Fdocs%2F", {}, {}, true, 409},
      {"mv without destination parent", "POST", "/api/files/mv?from=%2Fdocs%2Fa.txt&to=%2Fnope%2Fa.txt", {}, {}, true, 404},
      {"mv into itself", "POST", "/api/files/mv?from=%2Fdocs%2F&to=%2Fdocs%2Fsub%2Fdocs%2F", {}, {}, true, 400},
      {"watch for another media type", "GET", "/api/files/watch", {"Accept: application/json"}, {}, true, 406},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = c.headers;
    const Reply reply = perform(server, {.method = c.method, .target = c.target, .headers = headers,
                                         .body = c.body, .auth = c.auth});
    // Every refusal must be a complete HTTP answer, never a broken connection.
    EXPECT_EQ(reply.code, CURLE_OK) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
  }
  // Nothing of the above changed the tree.
  EXPECT_EQ(read_file(server.root() / "docs" / "a.txt"), "hello");
  std::vector<std::string> names;
  // The "out" symlink is left out, so the list holds only what the test created; the iterator does
  // not descend into the linked "/". Sorting follows, as the iteration order is unspecified.
  for (const auto& entry : fs::recursive_directory_iterator(server.root()))
    if (entry.path().filename() != "out") names.push_back(fs::relative(entry.path(), server.root()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a.txt", "docs/sub"}));
}

TEST(QuillmereServerTest, ListingsAndHeadersAgreeOnSizeAndTime) {
  QuillmereServer server;
  fs::create_directories(server.root() / "docs" / "Sub Dir");
  write_file(server.root() / "docs" / "report.pdf", "12345");
  write_file(server.root() / "docs" / "Sub Dir" / "old report.txt", "x");
  // 250 ms past kTime: the listing's time shows 1700000000250 ms, while Last-Modified keeps whole
  // seconds and equals kTimeText.
  set_mtime(server.root() / "docs" / "report.pdf", kTime, 250'000'000);
  set_mtime(server.root() / "docs" / "Sub Dir", kTime);
  // Overrides one flag: the listing shows can_upload false, and the upload at the end of the test
  // gets 403.
  server.set_metadata("/docs/report.pdf", {{"can_upload", false}});

  const Reply listing = perform(server, {.target = at("ls", "/docs/")});
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "application/json");
  // A directory lists size 0 and its own creation flags; a file lists can_upload instead.
  const nlohmann::json expected = nlohmann::json::parse(R"({"status":"ok","results":[
      {"name":"Sub Dir","path":"/docs/Sub Dir/","size":0,"time":1700000000000,"type":"directory",
       "metadata":{"can_read":true,"can_create_file":true,"can_create_directory":true,
                   "can_rename":true,"can_move":true,"can_delete":true}},
      {"name":"report.pdf","path":"/docs/report.pdf","size":5,"time":1700000000250,"type":"file",
       "metadata":{"can_read":true,"can_upload":false,"can_rename":true,"can_move":true,
                   "can_delete":true}}]})");
  EXPECT_EQ(listing.json(), expected);

  // HEAD on cat answers with the file's stat headers and no body.
  const Reply file = perform(server, {.method = "HEAD", .target = at("cat", "/docs/report.pdf")});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Length"), "5");
  EXPECT_EQ(file.header("Last-Modified"), kTimeText);
  // A directory answers a stat in either form.
  for (const char* path : {"/docs/Sub Dir", "/docs/Sub Dir/"}) {
    const Reply dir = perform(server, {.method = "HEAD", .target = at("cat", path)});
    EXPECT_EQ(dir.status, 200) << path;
    EXPECT_EQ(dir.header("Content-Type"), "inode/directory") << path;
  }

  // "REPORT" matches both names, including one nested in a subfolder, so search ignores case and
  // covers the whole tree under the path.
  const Reply found = perform(server, {.target = "/api/files/search?path=%2F&q=REPORT"});
  ASSERT_EQ(found.status, 200);
  std::vector<std::string> paths;
  const nlohmann::json results = found.json().at("results");
  for (const auto& entry : results) paths.push_back(entry.at("path"));
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs/Sub Dir/old report.txt", "/docs/report.pdf"}));

  // The overridden flag is enforced, not only listed.
  EXPECT_EQ(perform(server, {.method = "POST", .target = at("cat", "/docs/report.pdf"), .body = "x"}).status, 403);
}

TEST(QuillmereServerTest, ReadsWholeFilesAndRanges) {
  QuillmereServer server;
  write_file(server.root() / "a.txt", "0123456789");
  set_mtime(server.root() / "a.txt", kTime);

  const Reply whole = perform(server, {.target = at("cat", "/a.txt")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Last-Modified"), kTimeText);

  struct Case {
    const char* range;
    const char* body;
    const char* content_range;
  };
  // "bytes=8-20" is clipped to the last byte 9 of 10; "bytes=7-" runs to the end; "bytes=-3" means
  // the last three bytes, again 7-9.
  for (const Case& c : {Case{"bytes=2-5", "2345", "bytes 2-5/10"}, Case{"bytes=8-20", "89", "bytes 8-9/10"},
                        Case{"bytes=7-", "789", "bytes 7-9/10"}, Case{"bytes=-3", "789", "bytes 7-9/10"}}) {
    const Reply part = perform(server, {.target = at("cat", "/a.txt"), .headers = {std::string("Range: ") + c.range}});
    EXPECT_EQ(part.status, 206) << c.range;
    EXPECT_EQ(part.body, c.body) << c.range;
    EXPECT_EQ(part.header("Content-Range"), c.content_range) << c.range;
  }

  // With ranges off, the Range header is ignored and the whole file comes back with 200.
  server.set_features({{"ranges", false}});
  const Reply ignored = perform(server, {.target = at("cat", "/a.txt"), .headers = {"Range: bytes=2-5"}});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "0123456789");
}

TEST(QuillmereServerTest, UploadsAreGuardedAndStreamed) {
  QuillmereServer server;
  write_file(server.root() / "a.txt", "old");
  // The file's time is 0.9 s past kTime; a guard naming kTime's second still passes, because HTTP
  // dates only carry whole seconds.
  set_mtime(server.root() / "a.txt", kTime, 900'000'000);

  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string> guard;
    long status;
    const char* content_after;
  };
  const std::string epoch = "Thu, 01 Jan 1970 00:00:00 GMT";
  // The cases share state in order: the third writes "new" to a.txt, and the fourth creates b.txt
  // with 201, so the fifth finds it present and gets 200.
  const std::vector<Case> cases = {
      {"epoch guard on an existing file", "/a.txt", epoch, 412, "old"},
      {"guard a second before", "/a.txt", "Tue, 14 Nov 2023 22:13:19 GMT", 412, "old"},
      {"guard on the file's second", "/a.txt", kTimeText, 200, "new"},
      {"epoch guard on a new file", "/b.txt", epoch, 201, "new"},
      {"no guard on an existing file", "/b.txt", std::nullopt, 200, "new"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.guard) headers.push_back("If-Unmodified-Since: " + *c.guard);
    const Reply reply = perform(server, {.method = "POST", .target = at("cat", c.path), .headers = headers, .body = "new"});
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(read_file(server.root() / fs::path(c.path).relative_path()), c.content_after) << c.what;
    // On success, Last-Modified must equal the file's new mtime, formatted as an HTTP date from
    // stat.
    if (c.status < 300) {
      struct stat st {};
      ASSERT_EQ(stat((server.root() / fs::path(c.path).relative_path()).c_str(), &st), 0);
      char expected[64];
      std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&st.st_mtime));
      EXPECT_EQ(reply.header("Last-Modified"), expected) << c.what;
    }
  }

  // A body of unknown length, as the client streams it, in bounded pieces; the log keeps its digest.
  const std::string big = random_bytes(8 << 20, 7);
  // Clearing first leaves only the upload in the log.
  server.clear_requests();
  const Reply upload = perform(server, {.method = "POST", .target = at("cat", "/big.bin"), .body = big, .chunked = true});
  EXPECT_EQ(upload.status, 201);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 8 MiB strings.
  EXPECT_TRUE(read_file(server.root() / "big.bin") == big);
  const auto log = server.take_requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(log[0].body_sha256, sha256_hex(big));
  EXPECT_EQ(log[0].body_size, big.size());
  EXPECT_TRUE(perform(server, {.target = at("cat", "/big.bin")}).body == big);
}

// Each test gets its own server and a scratch folder for rdiff's input and output files.
class DeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmere-delta-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // The librsync delta that turns the content signed by `signature` into `content`, made by rdiff.
  std::string rdiff_delta(const std::string& signature, const std::string& content) {
    write_file(scratch_ / "sig", signature);
    write_file(scratch_ / "new", content);
    // rdiff's -f lets the same scratch files be overwritten on every call.
    const std::string command = "rdiff -f delta '" + (scratch_ / "sig").string() + "' '" + (scratch_ / "new").string() + "' '" +
                                (scratch_ / "delta").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(scratch_ / "delta");
  }
  std::string rdiff_signature(const std::string& content) {
    write_file(scratch_ / "basis", content);
    // The options fix the hash, rolling sum, block length and strong-sum length, so the output can
    // be compared byte for byte with the server's signature.
    const std::string command = "rdiff -f -H md4 -R rollsum -b 2048 -S 16 signature '" + (scratch_ / "basis").string() + "' '" +
                                (scratch_ / "basis.sig").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(scratch_ / "basis.sig");
  }
  // (signature, digest) as the server answers a request for the delta media type.
  std::pair<std::string, std::string> signature_of(const std::string& path) {
    // The answer is the signature followed by the basis's raw 32-byte SHA-256; 44 is the smallest
    // size checked for, 12 bytes of header plus the digest.
    const Reply reply = perform(server_, {.target = at("cat", path), .headers = {std::string("Accept: ") + kDelta}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), kDelta);
    EXPECT_GE(reply.body.size(), 44u);
    return {reply.body.substr(0, reply.body.size() - 32), reply.body.substr(reply.body.size() - 32)};
  }
  Reply post_delta(const std::string& path, const std::string& body, const std::string& guard,
                   std::optional<std::string> copy_source = std::nullopt) {
    // The guard is always sent, since a delta without one is refused with 428.
    std::vector<std::string> headers = {std::string("Content-Type: ") + kDelta, "If-Unmodified-Since: " + guard};
    if (copy_source) headers.push_back("X-Copy-Source: " + *copy_source);
    return perform(server_, {.method = "POST", .target = at("cat", path), .headers = headers, .body = body});
  }

  QuillmereServer server_;
  fs::path scratch_;
};

TEST_F(DeltaTest, RoundTripAgainstRdiff) {
  // 300 000 seeded bytes, so the basis spans many blocks.
  const std::string basis = random_bytes(300'000, 1);
  write_file(server_.root() / "f.bin", basis);
  set_mtime(server_.root() / "f.bin", kTime);

  const auto [signature, digest] = signature_of("/f.bin");
  EXPECT_TRUE(signature == rdiff_signature(basis));
  // The first 12 bytes, the signature header, must equal this fixed value.
  EXPECT_EQ(signature.substr(0, 12), std::string("rs\x01\x36\0\0\x08\0\0\0\0\x10", 12));
  EXPECT_EQ(digest, unhex(sha256_hex(basis)));

  std::string edited = basis;
  // Five bytes changed in the middle; the ASSERT_LT below checks that rdiff made a real delta
  // rather than a literal copy.
  edited.replace(150'000, 5, "EDIT!");
  const std::string delta = rdiff_delta(signature, edited);
  ASSERT_LT(delta.size(), edited.size());
  // The body is the delta plus the raw SHA-256 of the intended result; the guard equals the
  // basis's second, so the patch is accepted.
  const Reply patched = post_delta("/f.bin", delta + unhex(sha256_hex(edited)), kTimeText);
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_TRUE(read_file(server_.root() / "f.bin") == edited);

  // Against a copy source: the basis is the source, the result lands at the new path.
  set_mtime(server_.root() / "f.bin", kTime);
  std::string copy = edited + "tail";
  // With X-Copy-Source, f.bin is the basis and the result lands at the new path g.bin (201); f.bin
  // stays as it was.
  const Reply copied = post_delta("/g.bin", rdiff_delta(signature_of("/f.bin").first, copy) + unhex(sha256_hex(copy)),
                                  kTimeText, "/f.bin");
  EXPECT_EQ(copied.status, 201) << copied.body;
  EXPECT_TRUE(read_file(server_.root() / "g.bin") == copy);
  EXPECT_TRUE(read_file(server_.root() / "f.bin") == edited);
}

TEST_F(DeltaTest, RefusedDeltasChangeNothing) {
  const std::string basis = random_bytes(100'000, 2);
  write_file(server_.root() / "f.bin", basis);
  set_mtime(server_.root() / "f.bin", kTime);
  std::string edited = basis;
  edited.replace(10, 4, "EDIT");
  const std::string delta = rdiff_delta(signature_of("/f.bin").first, edited);
  // `good` is a valid delta with the digest of its result; each case spoils one thing.
  const std::string good = delta + unhex(sha256_hex(edited));

  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::string guard;
    std::optional<std::string> copy_source;
    long status;
  };
  // A digest of other content gets 422; 40 'x' bytes are no delta and get 400; "short" is under 32
  // bytes and gets 400.
  const std::vector<Case> cases = {
      {"digest of other content", "/f.bin", delta + unhex(sha256_hex(basis)), kTimeText, {}, 422},
      {"not a delta", "/f.bin", std::string(40, 'x'), kTimeText, {}, 400},
      {"shorter than a digest", "/f.bin", "short", kTimeText, {}, 400},
      {"basis newer than the guard", "/f.bin", good, "Tue, 14 Nov 2023 22:13:19 GMT", {}, 412},
      {"missing basis", "/nope.bin", good, kTimeText, {}, 404},
      {"missing copy source", "/g.bin", good, kTimeText, "/nope.bin", 404},
  };
  for (const auto& c : cases) {
    const Reply reply = post_delta(c.path, c.body, c.guard, c.copy_source);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
  }
  // No refused case may change the basis or create any file.
  EXPECT_TRUE(read_file(server_.root() / "f.bin") == basis);
  EXPECT_FALSE(fs::exists(server_.root() / "g.bin"));
  EXPECT_FALSE(fs::exists(server_.root() / "nope.bin"));
}

TEST_F(DeltaTest, FeatureSwitchesTheDeltaMediaType) {
  write_file(server_.root() / "f.bin", "content");
  // OPTIONS on save answers with Accept-Post, which names the delta type only while the feature is
  // on.
  const auto accept_post = [&] { return perform(server_, {.method = "OPTIONS", .target = "/api/files/save"}).header("Accept-Post"); };
  EXPECT_THAT(accept_post().value_or(""), HasSubstr(kDelta));

  // With delta off, asking for the delta type gets the plain file, and sending one gets 415.
  server_.set_delta(false);
  EXPECT_THAT(accept_post().value_or(""), ::testing::Not(HasSubstr(kDelta)));
  const Reply whole = perform(server_, {.target = at("cat", "/f.bin"), .headers = {std::string("Accept: ") + kDelta}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.body, "content");
  EXPECT_EQ(post_delta("/f.bin", std::string(40, 'x'), kTimeText).status, 415);
}

TEST(QuillmereServerTest, WatchDeliversChangesAndResumesFromLastEventId) {
  QuillmereServer server;
  // The changes start only once the server counts the watch stream, so they happen while it is
  // live.
  std::jthread changes([&] {
    EXPECT_TRUE(server.wait_for_watchers(1));
    EXPECT_EQ(perform(server, {.method = "POST", .target = at("mkdir", "/d/")}).status, 201);
    EXPECT_EQ(perform(server, {.method = "POST", .target = at("cat", "/d/a.txt"), .body = "x"}).status, 201);
  });
  // Blocks until two events have arrived; join follows before the checks.
  const Reply live = perform(server, watch_until(2, {"Accept: text/event-stream"}));
  changes.join();
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.header("Content-Type"), "text/event-stream");
  auto events = events_of(live.body);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events[0].data), (nlohmann::json{{"kind", "fs"}, {"op", "mkdir"}, {"path", "/d/"}}));
  EXPECT_EQ(nlohmann::json::parse(events[1].data), (nlohmann::json{{"kind", "fs"}, {"op", "save"}, {"path", "/d/a.txt"}}));
  // The second event's id is needed to resume below.
  ASSERT_TRUE(events[1].id.has_value());

  // Changes made while nobody listens come after the last id the client saw, in order.
  EXPECT_EQ(perform(server, {.method = "POST", .target = "/api/files/mv?from=%2Fd%2Fa.txt&to=%2Fd%2Fb.txt"}).status, 200);
  EXPECT_EQ(perform(server, {.method = "POST", .target = at("rm", "/d/")}).status, 200);
  // A change made through the control API emits its fs event just as one made through the public
  // API.
  server.server_touch("/", kTime);
  const Reply resumed = perform(server, watch_until(3, {"Last-Event-ID: " + *events[1].id}));
  events = events_of(resumed.body);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(events[0].data),
            (nlohmann::json{{"kind", "fs"}, {"op", "mv"}, {"path", "/d/a.txt"}, {"target", "/d/b.txt"}}));
  EXPECT_EQ(nlohmann::json::parse(events[1].data), (nlohmann::json{{"kind", "fs"}, {"op", "rm"}, {"path", "/d/"}}));
  EXPECT_EQ(nlohmann::json::parse(events[2].data), (nlohmann::json{{"kind", "fs"}, {"op", "touch"}, {"path", "/"}}));
  // rm of "/d/" removed the folder together with its tree.
  EXPECT_FALSE(fs::exists(server.root() / "d"));
}

TEST(QuillmereServerTest, WatchKeepsAliveAndEndsWhenTold) {
  // A 0.05 s keep-alive makes a comment arrive almost at once.
  QuillmereServer server({.features = {{"keepalive", 0.05}}});
  const Reply quiet = perform(server, {.target = "/api/files/watch", .timeout_ms = 10000,
                                       .stop_when = [](const std::string& body) { return body.find(": keep-alive\n\n") != std::string::npos; }});
  // CURLE_WRITE_ERROR comes from stop_when, not from the 10 s time-out.
  EXPECT_EQ(quiet.code, CURLE_WRITE_ERROR);  // stopped by stop_when, not by the time-out
  EXPECT_TRUE(events_of(quiet.body).empty());

  // Back to 15 s so no keep-alive comment lands in the next stream.
  server.set_features({{"keepalive", 15}});
  const std::string custom_id = server.emit({{"kind", "other"}}, "custom");
  EXPECT_EQ(custom_id, "custom");
  // Waiting for zero first makes the later wait for one count only the new stream.
  ASSERT_TRUE(server.wait_for_watchers(0));  // the first stream is gone on the server's side too
  std::jthread ender([&] {
    EXPECT_TRUE(server.wait_for_watchers(1));
    // The raw event is sent live, then every stream is ended; resuming from "custom" skips that
    // event, so "raw" is the only event received.
    server.emit_raw("data: raw\n\n");
    server.drop_watchers();
  });
  const Reply ended = perform(server, {.target = "/api/files/watch", .headers = {"Last-Event-ID: custom"}, .timeout_ms = 10000});
  ender.join();
  // A clean end of the chunked body gives CURLE_OK.
  EXPECT_EQ(ended.code, CURLE_OK);  // a clean end of the chunked body
  ASSERT_EQ(events_of(ended.body).size(), 1u);
  EXPECT_EQ(events_of(ended.body)[0].data, "raw");
}

TEST(QuillmereServerTest, SignInIssuesTheTokenAsCookiesAndLogoutRevokesIt) {
  // 55 characters (10 digits, 26 lowercase, "-_.", 16 uppercase); with 24 characters per cookie
  // that makes 24 + 24 + 7, so three cookies.
  QuillmereServer server({.token = "0123456789abcdefghijklmnopqrstuvwxyz-_.ABCDEFGHIJKLMNOP"});
  // The sign-in page carries `next` into its form as a value.
  const std::string page = perform(server, {.target = "/login?next=%2Fapi%2Fsession%2Ftoken", .auth = false}).body;
  EXPECT_THAT(page, HasSubstr("action=\"/login\""));
  EXPECT_THAT(page, HasSubstr("value=\"/api/session/token\""));
  EXPECT_EQ(perform(server, {.target = "/api/session/token", .auth = false}).status, 303);

  const auto sign_in = [&](const std::string& password) {
    return perform(server, {.method = "POST", .target = "/login",
                            .headers = {"Content-Type: application/x-www-form-urlencoded"},
                            .body = "username=tester&password=" + password + "&next=%2Fapi%2Fsession%2Ftoken",
                            .auth = false});
  };
  EXPECT_EQ(sign_in("wrong").status, 401);
  const Reply signed_in = sign_in("secret");
  ASSERT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/api/session/token");
  // The session cookie as "name=value", cut before its first ';'.
  const std::string session = signed_in.header("Set-Cookie").value_or("").substr(0, signed_in.header("Set-Cookie").value_or("").find(';'));

  // DELETE of the session revokes the token that made it.
  EXPECT_EQ(perform(server, {.method = "DELETE", .target = "/api/session"}).status, 200);
  EXPECT_EQ(perform(server, {.target = at("ls", "/")}).status, 401);

  // The session cookie alone fetches the token page, which issues the token again: the final
  // listing with the same token gets 200.
  const Reply token_page = perform(server, {.target = "/api/session/token", .headers = {"Cookie: " + session}, .auth = false});
  ASSERT_EQ(token_page.status, 200);
  std::map<unsigned long, std::string> parts;
  for (const auto& cookie : token_page.all("Set-Cookie")) {
    const std::string pair = cookie.substr(0, cookie.find(';'));
    const std::string name = pair.substr(0, pair.find('='));
    ASSERT_EQ(name.rfind("auth", 0), 0u) << cookie;
    // "auth" keys 0 and "authN" keys N; the ordered map puts the parts in sequence, so joining
    // them restores the token.
    parts[name == "auth" ? 0 : std::stoul(name.substr(4))] = pair.substr(pair.find('=') + 1);
  }
  EXPECT_EQ(parts.size(), 3u);
  std::string token;
  for (const auto& [n, value] : parts) token += value;
  EXPECT_EQ(token, server.token());
  EXPECT_EQ(perform(server, {.target = at("ls", "/")}).status, 200);
}

TEST(QuillmereServerTest, FaultsSpoilOnlyTheRequestsTheyAreFor) {
  QuillmereServer server;
  write_file(server.root() / "a.txt", "hello world");
  struct Case {
    const char* what;
    Fault fault;
    long timeout_ms;
    CURLcode code;
    long status;
    std::string body;
  };
  const std::string cat = "/api/files/cat";
  // A dropped connection gives GOT_NOTHING and status 0; cutting at 3 of 11 announced bytes gives
  // PARTIAL_FILE with "hel"; silence after the head runs into the 300 ms time-out with status 200
  // already received.
  const std::vector<Case> cases = {
      {"status", {.endpoint = cat, .status = 503}, 30000, CURLE_OK, 503, R"({"status": "error", "message": "injected fault"})"},
      {"canned answer", {.endpoint = cat, .status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "canned"}, 30000, CURLE_OK, 200, "canned"},
      {"dropped connection", {.endpoint = cat, .drop = true}, 30000, CURLE_GOT_NOTHING, 0, ""},
      {"body cut short", {.endpoint = cat, .cut = 3}, 30000, CURLE_PARTIAL_FILE, 200, "hel"},
      {"silent after the head", {.endpoint = cat, .silent = true}, 300, CURLE_OPERATION_TIMEDOUT, 200, ""},
      {"silent after a cut", {.endpoint = cat, .cut = 5, .silent = true}, 300, CURLE_OPERATION_TIMEDOUT, 200, "hello"},
      {"delay", {.endpoint = cat, .delay = std::chrono::milliseconds(20)}, 30000, CURLE_OK, 200, "hello world"},
  };
  for (const auto& c : cases) {
    server.add_fault(c.fault);
    const Reply spoiled = perform(server, {.target = at("cat", "/a.txt"), .timeout_ms = c.timeout_ms});
    EXPECT_EQ(spoiled.code, c.code) << c.what;
    EXPECT_EQ(spoiled.status, c.status) << c.what;
    EXPECT_EQ(spoiled.body, c.body) << c.what;
    const Reply next = perform(server, {.target = at("cat", "/a.txt")});
    EXPECT_EQ(next.body, "hello world") << c.what;
    EXPECT_EQ(server.pending_faults(), 0u) << c.what;
  }
  const auto log = server.take_requests();
  // Two logged requests per case, faulted at even indexes; control calls such as pending_faults
  // are not logged.
  ASSERT_EQ(log.size(), 2 * cases.size());
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].faulted, i % 2 == 0) << i;

  // A fault counts down over its requests and leaves other methods and endpoints alone.
  server.add_fault({.endpoint = cat, .method = "GET", .count = 2, .status = 500});
  EXPECT_EQ(perform(server, {.method = "HEAD", .target = at("cat", "/a.txt")}).status, 200);
  EXPECT_EQ(perform(server, {.target = at("ls", "/")}).status, 200);
  EXPECT_EQ(perform(server, {.target = at("cat", "/a.txt")}).status, 500);
  EXPECT_EQ(perform(server, {.target = at("cat", "/a.txt")}).status, 500);
  EXPECT_EQ(perform(server, {.target = at("cat", "/a.txt")}).status, 200);
}

TEST(QuillmereServerTest, RequestLogKeepsWhatTheClientSent) {
  QuillmereServer server;
  // A control call, so the log below holds just one entry.
  server.set_features({{"delta", true}});  // control calls are not logged
  // '+' stands for a space, and the UTF-8 bytes are percent-encoded; the log keeps the raw target
  // as well as the decoded value.
  const Reply reply = perform(server, {.method = "POST", .target = "/api/files/cat?path=%2Fa+b%2F%C3%BC.txt",
                                       .headers = {"X-Request-Id: 000102030405060708090a0b0c0d0e0f"}, .body = "hello"});
  // 404 because the parent folder "/a b/" does not exist.
  EXPECT_EQ(reply.status, 404);  // no directory "a b"
  const auto log = server.take_requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/files/cat?path=%2Fa+b%2F%C3%BC.txt");
  EXPECT_EQ(log[0].path, "/api/files/cat");
  EXPECT_EQ(log[0].query_value("path"), "/a b/\xC3\xBC.txt");
  // Looked up in lower case, which header() matches without regard to case.
  EXPECT_EQ(log[0].header("x-request-id"), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + server.token());
  EXPECT_EQ(log[0].body_sha256, sha256_hex("hello"));
  EXPECT_EQ(log[0].status, 404);
  // take_requests cleared the log, so nothing is left to read.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ombrix_testing
