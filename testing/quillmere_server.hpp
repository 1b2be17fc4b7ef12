// Test fixture around testing/quillmere_server.py: a real Quillmere API peer on 127.0.0.1 that serves a
// fresh temporary tree, for tests of the HTTP client, the engine, the adapter and the shell.
//
//   ombrix_testing::QuillmereServer server;                 // started, port known, tree empty
//   write_file(server.root() / "a.txt", "hello");           // tests may shape the tree directly
//   client.build(server.url(), server.token());
//   server.add_fault({.endpoint = "/api/files/cat", .status = 503});
//   ... run the code under test ...
//   auto requests = server.take_requests();                 // what the client really sent
//
// The server answers the API strictly (see the comment block at the top of quillmere_server.py for
// its choices); its behaviour is steered through the control calls below, which never need the token
// and never appear in the request log. Every control call blocks until the server has applied it, so
// a fault or feature set before a request is in force for that request. A control call that fails
// (server gone, bad argument) throws std::runtime_error: the fixture is broken, not the code under test.
//
// Thread-safety: every member may be called from any thread at the same time (each control call uses
// its own HTTP connection), except construction, destruction and set_token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "testing/process.hpp"

namespace ombrix_core::remote {
class Remote;
}  // namespace ombrix_core::remote

namespace ombrix_testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request the server received (control requests are never logged), in arrival order. An entry is
// added just before the answer's head is sent, so it is there by the time the client sees the status.
struct LoggedRequest {
  std::string method;                        // "GET", "POST", ...
  std::string target;                        // path and raw query as sent: "/api/files/ls?path=%2F"
  std::string path;                          // the path part: "/api/files/ls"
  HeaderList query;                          // the decoded query pairs, in the order sent
  HeaderList headers;                        // the request headers as received, in order
  std::optional<std::string> body_sha256;    // lower-case hex SHA-256 of the body as received (the
                                             // digest of "" without a body); none when a body was
                                             // announced but not read (a dropped connection)
  std::uint64_t body_size = 0;               // bytes of body received (after chunked decoding)
  int status = 0;                            // status answered; 0 when the connection was dropped
  bool faulted = false;                      // a fault (Fault) was applied to this request

  // The first header of that name (compared without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The first query value of that key, or none.
  std::optional<std::string> query_value(std::string_view key) const;
};

// A fault for the next `count` requests of one endpoint. The steps run in this order: `delay`; then
// `drop`, or `status` (the request is not carried out), or the request is served normally with its
// answer spoiled by `cut` and/or `silent`.
struct Fault {
  std::string endpoint;                      // request path: "/api/files/cat", "/about", ...
  std::string method;                        // only requests with this method; "" for every method
  int count = 1;                             // how many requests it applies to
  std::chrono::milliseconds delay{0};        // wait this long before anything else
  bool drop = false;                         // close the connection without any answer
  int status = 0;                            // answer this status instead of doing the request
  HeaderList headers;                        // with `status`: extra answer headers (a Content-Type
                                             // here replaces the default application/json)
  std::optional<std::string> body;           // with `status`: the answer body (default: a JSON error)
  std::optional<std::uint64_t> cut;          // send only this many body bytes, then close
  bool silent = false;                       // send nothing after the head (or after `cut` bytes)
                                             // until the client closes the connection
  bool early = false;                        // with `status`: answer without reading the request body,
                                             // then read nothing more until the client closes
  bool unframed = false;                     // no Content-Length: the body ends where the connection
                                             // closes (a `cut` then looks like a whole body)
  std::optional<std::string> trailing;       // sent on the connection a moment after the complete
                                             // answer, which stays open for the next request
};

class QuillmereServer {
 public:
  struct Options {
    std::string token;                       // the accepted bearer token; empty: a random one
    nlohmann::json features = nlohmann::json::object();  // initial features (see set_features)
  };

  // Starts the server on a free port of 127.0.0.1 over a new empty temporary tree and waits until it
  // listens. Throws std::runtime_error when it cannot be started within 30 s.
  QuillmereServer();
  explicit QuillmereServer(Options options);
  // Stops the process (SIGTERM, then SIGKILL after 5 s) and removes the tree and its staging files.
  ~QuillmereServer();
  QuillmereServer(const QuillmereServer&) = delete;
  QuillmereServer& operator=(const QuillmereServer&) = delete;

  std::string url() const;                   // "http://127.0.0.1:N", no trailing '/'
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }  // the served tree
  const std::string& token() const { return token_; }          // the token it currently accepts
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // --- features ---------------------------------------------------------------------------------
  // Merges `changes` into the features. Known keys (default): "delta" (true: Accept-Post names the
  // delta media type, signatures and delta uploads are served), "accept_post" (null: the whole
  // Accept-Post value when set), "powered_by" ("Quillmere/2.4.1"; null leaves X-Powered-By out),
  // "ranges" (true; false ignores Range), "search" (true), "watch" (true; false makes those endpoints
  // 404), "keepalive" (15.0 s of silence before a keep-alive comment on the event stream),
  // "cookie_chunk" (24 token characters per "auth"/"authN" cookie), "user" ("tester") and "password"
  // ("secret") of the sign-in page. Unknown keys throw.
  void set_features(const nlohmann::json& changes);
  void set_delta(bool on) { set_features({{"delta", on}}); }
  nlohmann::json features() const;

  // --- faults -------------------------------------------------------------------------------------
  void add_fault(const Fault& fault);        // queued after those already pending
  void clear_faults();
  std::size_t pending_faults() const;        // faults not yet used up

  // --- events -------------------------------------------------------------------------------------
  // Appends an event to the log that every watch stream delivers and that "Last-Event-ID" resumes
  // from; returns its id. `data` is sent as compact JSON (a string is sent as it is, one "data:" line
  // per line). `id`: none uses the next sequence number; an empty text sends "id: " (which clears
  // the client's last id). `event` adds an "event:" line. emit_without_id sends no "id:" line.
  std::string emit(const nlohmann::json& data, std::optional<std::string> id = std::nullopt,
                   std::optional<std::string> event = std::nullopt);
  void emit_without_id(const nlohmann::json& data);
  // Sends these bytes verbatim on every watch stream (a raw part of the log: also replayed).
  void emit_raw(std::string_view bytes);
  int watchers() const;                      // watch streams open now
  int trailing_sent() const;                 // faults' `trailing` bytes sent so far
  // Waits until exactly `n` watch streams are open (a stream counts until the server has seen its
  // connection close); false when the deadline passes first.
  bool wait_for_watchers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void drop_watchers();                      // ends every open watch stream cleanly

  // --- changes made "by someone else" on the server; each emits its fs event and returns its id ---
  // Writes `content` to `path` (file form, parent must exist); `mtime` in seconds since 1970.
  std::string server_save(std::string_view path, std::string_view content,
                          std::optional<double> mtime = std::nullopt);
  std::string server_mkdir(std::string_view path);   // creates missing parents too
  std::string server_rm(std::string_view path);      // a file, or a directory with its tree
  std::string server_mv(std::string_view from, std::string_view to);
  std::string server_touch(std::string_view path, double mtime);

  // --- permissions and tokens ---------------------------------------------------------------------
  // Overrides the "metadata" flags of one path (any form): listed and enforced (403) from now on;
  // null restores the defaults (all true).
  void set_metadata(std::string_view path, const nlohmann::json& metadata);
  // Makes `token` the only accepted token and the one that sign-in issues. Not concurrently with
  // token().
  void set_token(std::string token);

  // --- request log --------------------------------------------------------------------------------
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> take_requests();  // read and clear in one step
  void clear_requests();

  // Any control endpoint ("/_test/..."): sends `body` as JSON when given; returns the JSON answer.
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json* body = nullptr) const;

 private:
  void start(const Options& options);
  void stop() noexcept;
  std::string change(nlohmann::json spec);

  std::filesystem::path base_;               // holds root/, stage/ and events.jsonl
  std::filesystem::path root_;
  std::string token_;
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
};

// Lower-case hex SHA-256 of `data`, as in LoggedRequest::body_sha256.
std::string sha256_hex(std::string_view data);

// A remote over the server's HTTP API, signed in with its token.
ombrix_core::remote::Remote remote_of(const QuillmereServer& server);

}  // namespace ombrix_testing
