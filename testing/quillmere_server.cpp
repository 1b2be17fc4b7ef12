/*
 * Runs a Python HTTP server as a child process for tests and steers it over HTTP. The constructor
 * makes a temporary folder with root/ and stage/, starts the script with a given or random token
 * on port 0, and reads back the port the server prints. Every later call goes through control(): a
 * one-shot libcurl request to a "/_test/..." endpoint that throws on a transport error or any
 * status but 200, and returns the parsed JSON answer. stop() runs on failed construction and on
 * destruction: it ends the process, copies server.log to stderr and deletes the temporary folder.
 */
#include "testing/quillmere_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/text/text.hpp"
#include "testing/eventually.hpp"

namespace ombrix_testing {
namespace {

// kStartTimeout bounds the wait for the port line; kStopTimeout is handed to Process::stop.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(5);

// Every fixture failure is a runtime_error with this prefix, so a broken fixture reads differently
// from a failed assertion.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("quillmere test server: " + what);
}

// The token is the hex text of 20 random bytes; if the random source fails, construction throws.
std::string random_token() {
  std::array<unsigned char, 20> bytes{};
  if (auto drawn = ombrix_core::os::random_bytes(bytes); !drawn) fail("no random token: " + drawn.error().text);
  return ombrix_core::text::to_hex(bytes);
}

// curl_global_init must run before any other libcurl call and must not run concurrently; call_once
// runs it once per process even when servers are built on several threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback: appends each piece to the std::string passed as WRITEDATA. Returning
// size * count tells curl every byte was taken; any other value would abort the transfer.
size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Bytes for the control API travel as base64: JSON text must be UTF-8, test data need not be.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Casting through unsigned char first keeps bytes above 0x7F from sign-extending into the
    // upper bits of the group.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    encoded += kAlphabet[(group >> 18) & 63];
    encoded += kAlphabet[(group >> 12) & 63];
    // A short last group gets '=' padding: "ab" (0x61 0x62) forms 0x616200, whose 6-bit parts 24,
    // 22, 8 give "YWI", and the missing third byte makes "YWI=".
    encoded += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    encoded += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return encoded;
}

// Turns a JSON array of two-element arrays into name/value pairs in their order; at() throws when
// a pair is shorter.
HeaderList pairs_of(const nlohmann::json& list) {
  HeaderList out;
  for (const auto& pair : list) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return out;
}

// Every field is required, because at() throws when one is absent; a null body_sha256 leaves the
// optional empty.
LoggedRequest logged_request_of(const nlohmann::json& entry) {
  LoggedRequest request;
  request.method = entry.at("method").get<std::string>();
  request.target = entry.at("target").get<std::string>();
  request.path = entry.at("path").get<std::string>();
  request.query = pairs_of(entry.at("query"));
  request.headers = pairs_of(entry.at("headers"));
  if (!entry.at("body_sha256").is_null()) request.body_sha256 = entry.at("body_sha256").get<std::string>();
  request.body_size = entry.at("body_size").get<std::uint64_t>();
  request.status = entry.at("status").get<int>();
  request.faulted = entry.at("fault").get<bool>();
  return request;
}

std::vector<LoggedRequest> logged_requests_of(const nlohmann::json& list) {
  std::vector<LoggedRequest> out;
  for (const auto& entry : list) out.push_back(logged_request_of(entry));
  return out;
}

}  // namespace

// Linear scan where the first match wins; later headers with the same name are never returned.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ombrix_core::text::iequals(key, name)) return value;
  return std::nullopt;
}

// Unlike header(), the key is matched exactly, including case.
std::optional<std::string> LoggedRequest::query_value(std::string_view key) const {
  for (const auto& [name, value] : query)
    if (name == key) return value;
  return std::nullopt;
}

// The buffer is sized for any digest; only `length` bytes, 32 for SHA-256, are hex-encoded.
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    fail("SHA-256 failed");
  return ombrix_core::text::to_hex(std::span<const unsigned char>(digest.data(), length));
}

QuillmereServer::QuillmereServer() : QuillmereServer(Options{}) {}

QuillmereServer::QuillmereServer(Options options) {
  init_curl_once();
  // An empty token in Options means "draw one", so Options cannot make the server accept an empty
  // token.
  token_ = options.token.empty() ? random_token() : options.token;
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) fail(std::string("mkdtemp: ") + std::strerror(errno));
  base_ = pattern;
  root_ = base_ / "root";
  std::filesystem::create_directory(root_);
  std::filesystem::create_directory(base_ / "stage");
  // A constructor that throws gets no destructor call, so stop() is called here to end any spawned
  // process and remove the folder before the exception goes on.
  try {
    start(options);
  } catch (...) {
    stop();
    throw;
  }
}

QuillmereServer::~QuillmereServer() { stop(); }

void QuillmereServer::start(const Options& options) {
  // Port 0 lets the server take a free port; start() learns which one from the server's first
  // stdout line.
  const std::string script = std::string(OMBRIX_SOURCE_DIR) + "/testing/quillmere_server.py";
  std::vector<std::string> args = {"python3",
                                   script,
                                   "--root",
                                   root_.string(),
                                   "--token",
                                   token_,
                                   "--port",
                                   "0",
                                   "--stage",
                                   (base_ / "stage").string(),
                                   "--event-log",
                                   (base_ / "events.jsonl").string(),
                                   "--features",
                                   options.features.dump()};
  // Spawn errors are rethrown through fail() so they carry the fixture prefix. Stdout is captured
  // only for the port line; the rest goes to server.log.
  try {
    process_.emplace(Process::spawn(std::move(args), {.capture_stdout = true, .log = base_ / "server.log"}));
  } catch (const std::runtime_error& e) {
    fail(e.what());
  }
  // The server prints "PORT <n>" once it listens; nothing else is ever written to its stdout.
  std::string line = process_->read_line(kStartTimeout).value_or("");
  // rfind(..., 0) is a prefix test; a timeout yields "" and is reported here.
  if (line.rfind("PORT ", 0) != 0)
    fail("did not report its port (got \"" + line + "\")");
  // "PORT 8123" gives substr(5) == "8123" and so port 8123; stoi throws on text that is not a
  // number.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

// noexcept because it runs from the destructor and from the constructor's catch block; filesystem
// errors land in `ignored` instead of throwing.
void QuillmereServer::stop() noexcept {
  if (process_) {
    process_->stop(kStopTimeout);
    process_.reset();
  }
  // What the server wrote (a traceback, a connection it saw end) joins the test's output once it has stopped.
  std::error_code ignored;
  // The empty check keeps stop() from reading or deleting anything when no folder was assigned.
  if (!base_.empty() && std::filesystem::file_size(base_ / "server.log", ignored) > 0) {
    std::ifstream log(base_ / "server.log");
    std::cerr << log.rdbuf();
  }
  if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
}

// port_ stays 0 until start() has read the reported port.
std::string QuillmereServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json QuillmereServer::control(std::string_view method, std::string_view path,
                                        const nlohmann::json* body) const {
  // Each call uses a fresh easy handle, so concurrent control calls share no curl state.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) fail("curl_easy_init failed");
  const std::string target = url() + std::string(path);
  const std::string method_text(method);
  const std::string payload = body != nullptr ? body->dump() : std::string();
  std::string answer;
  char error[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  // NOPROXY "*" keeps a proxy set in the environment from taking the loopback traffic.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // With a body, POSTFIELDS sends it with an explicit length while CUSTOMREQUEST still fixes the
  // method; `payload` lives until after perform.
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status is read before cleanup and stays 0 when no answer arrived; handle and header list
  // are freed before either throw below.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) fail(method_text + " " + std::string(path) + ": " + error);
  // Anything but 200 throws with the answer's text attached for diagnosis; a 200 whose answer is
  // not JSON throws in parse.
  if (status != 200) fail(method_text + " " + std::string(path) + ": " + std::to_string(status) + " " + answer);
  return nlohmann::json::parse(answer);
}

void QuillmereServer::set_features(const nlohmann::json& changes) { control("POST", "/_test/features", &changes); }

nlohmann::json QuillmereServer::features() const { return control("GET", "/_test/features"); }

// Only fields that differ from their defaults enter the spec, so the server applies its own
// defaults for the rest. The delay goes in seconds: 20 ms becomes 0.02.
void QuillmereServer::add_fault(const Fault& fault) {
  nlohmann::json spec = {{"endpoint", fault.endpoint}, {"count", fault.count}};
  if (!fault.method.empty()) spec["method"] = fault.method;
  if (fault.delay.count() > 0) spec["delay"] = static_cast<double>(fault.delay.count()) / 1000.0;
  if (fault.drop) spec["drop"] = true;
  if (fault.status != 0) spec["status"] = fault.status;
  if (!fault.headers.empty()) {
    spec["headers"] = nlohmann::json::object();
    for (const auto& [name, value] : fault.headers) spec["headers"][name] = value;
  }
  if (fault.body) spec["body_b64"] = base64(*fault.body);
  if (fault.cut) spec["cut"] = *fault.cut;
  if (fault.silent) spec["silent"] = true;
  if (fault.early) spec["early"] = true;
  if (fault.unframed) spec["unframed"] = true;
  if (fault.trailing) spec["trailing_b64"] = base64(*fault.trailing);
  control("POST", "/_test/faults", &spec);
}

void QuillmereServer::clear_faults() { control("DELETE", "/_test/faults"); }

// The answer is the list of pending faults, so its element count is the number still pending.
std::size_t QuillmereServer::pending_faults() const { return control("GET", "/_test/faults").size(); }

std::string QuillmereServer::emit(const nlohmann::json& data, std::optional<std::string> id,
                                  std::optional<std::string> event) {
  nlohmann::json spec = {{"data", data}};
  if (id) spec["id"] = *id;
  if (event) spec["event"] = *event;
  // The answer's id is the one the server used: the given id, or the next sequence number.
  return control("POST", "/_test/events", &spec).at("id").get<std::string>();
}

void QuillmereServer::emit_without_id(const nlohmann::json& data) {
  // An explicit null id sends no "id:" line. Leaving the key out, as emit() does without `id`,
  // makes the server use its next sequence number instead.
  const nlohmann::json spec = {{"data", data}, {"id", nullptr}};
  control("POST", "/_test/events", &spec);
}

void QuillmereServer::emit_raw(std::string_view bytes) {
  const nlohmann::json spec = {{"raw_b64", base64(bytes)}};
  control("POST", "/_test/events", &spec);
}

// watchers() and trailing_sent() each read one field of the same state answer.
int QuillmereServer::watchers() const { return control("GET", "/_test/state").at("watchers").get<int>(); }

int QuillmereServer::trailing_sent() const {
  return control("GET", "/_test/state").at("trailing_sent").get<int>();
}

bool QuillmereServer::wait_for_watchers(int n, std::chrono::milliseconds timeout) const {
  // Polls through eventually(); each poll is a full control call, and only an exact match to `n`
  // ends the wait early.
  return eventually([&] { return watchers() == n; }, timeout);
}

void QuillmereServer::drop_watchers() { control("POST", "/_test/watchers/drop"); }

// Shared by the server_* calls; a null id in the answer becomes an empty string.
std::string QuillmereServer::change(nlohmann::json spec) {
  const nlohmann::json answer = control("POST", "/_test/fs", &spec);
  return answer.at("id").is_null() ? std::string() : answer.at("id").get<std::string>();
}

std::string QuillmereServer::server_save(std::string_view path, std::string_view content,
                                         std::optional<double> mtime) {
  nlohmann::json spec = {{"op", "save"}, {"path", path}};
  // Content goes as base64 so binary bytes survive the JSON text.
  spec["content_b64"] = base64(content);
  if (mtime) spec["mtime"] = *mtime;
  return change(std::move(spec));
}

std::string QuillmereServer::server_mkdir(std::string_view path) { return change({{"op", "mkdir"}, {"path", path}}); }

std::string QuillmereServer::server_rm(std::string_view path) { return change({{"op", "rm"}, {"path", path}}); }

std::string QuillmereServer::server_mv(std::string_view from, std::string_view to) {
  return change({{"op", "mv"}, {"path", from}, {"target", to}});
}

std::string QuillmereServer::server_touch(std::string_view path, double mtime) {
  return change({{"op", "touch"}, {"path", path}, {"mtime", mtime}});
}

void QuillmereServer::set_metadata(std::string_view path, const nlohmann::json& metadata) {
  const nlohmann::json spec = {{"path", path}, {"metadata", metadata}};
  control("POST", "/_test/meta", &spec);
}

void QuillmereServer::set_token(std::string token) {
  const nlohmann::json spec = {{"token", token}};
  control("POST", "/_test/token", &spec);
  // token_ changes only after the server accepted the new token; if control() throws, the fixture
  // keeps the old one.
  token_ = std::move(token);
}

std::vector<LoggedRequest> QuillmereServer::requests() const { return logged_requests_of(control("GET", "/_test/log")); }

std::vector<LoggedRequest> QuillmereServer::take_requests() {
  // clear=1 reads and clears in the same request, so no request can be logged between the read and
  // the clear.
  return logged_requests_of(control("GET", "/_test/log?clear=1"));
}

void QuillmereServer::clear_requests() { control("DELETE", "/_test/log"); }

ombrix_core::remote::Remote remote_of(const QuillmereServer& server) {
  // Builds a Remote for the server's URL and its current token; the false argument is passed
  // through unchanged.
  return *ombrix_core::remote::RemoteBuilder(server.url(), server.token(), false).build();
}

}  // namespace ombrix_testing
