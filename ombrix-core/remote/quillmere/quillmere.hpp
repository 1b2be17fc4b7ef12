#pragma once
// `Quillmere`: the client of the Quillmere HTTP API, the HTTP back-end of `Remote`.
//
// Every operation is exactly one HTTP/1.1 request through the record's one `http::Client` (a shared pool):
// `api` (path segments under the base URL), the query pairs in order, the common headers ("x-requested-with",
// a fresh "x-request-id"), "authorization: Bearer {token}" (every request but the server check; an empty token
// fails with NotAuthenticated before anything is sent), the operation's own headers, the body; the answer is
// judged by `check_status` (2xx passes; 401/403 PermissionDenied; 404 NotFound; 412 PreconditionFailed; any
// other Api "unexpected status {code} {reason}"). Redirects are never followed.
//
// The record never changes after creation but for the once-cell of `delta_supported`. Safe from any thread and
// any number of tasks at once; the token never reaches a log record.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/remote/backend.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/remote/http/client.hpp"
#include "ombrix-core/remote/quillmere/listing.hpp"
#include "ombrix-core/remote/quillmere/signin.hpp"
#include "ombrix-core/remote/watch.hpp"

namespace ombrix_core::remote::quillmere {

inline constexpr std::string_view kDeltaType = "application/vnd.quillmere.delta.rdiff";
inline constexpr std::string_view kUserAgent = "Quillmere/0.1.0 (windows; x86_64)";

// A once-cell for one boolean: the first stored answer stays. Safe from any thread.
class OnceBool {
 public:
  std::optional<bool> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set_if_empty(bool v) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = v;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<bool> value_;
};

// Where request ids come from: fills the buffer, or gives the source's error. Safe from any thread.
using RandomSource = std::function<IoResult<void>(std::span<unsigned char>)>;

class Quillmere final : public Backend {
 public:
  // `url` loses every trailing '/' and must parse as an absolute URL (Url otherwise); a user name or password
  // in it is dropped and never sent. Http when the HTTP client cannot be built. `idle_timeout` is the limit
  // on waiting for the next data of a response (30 s; tests shorten it); `random` is the source of request
  // ids (empty: the system's, os::random_bytes; tests put in one that fails).
  static Result<std::shared_ptr<Quillmere>> create(std::string_view url, std::string token, bool insecure,
                                                   std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                                                   RandomSource random = {});

  // One API call: the endpoint's path segments under the base URL, the query pairs in order, the
  // operation's own headers (after the common ones and "authorization") and the body.
  struct Call {
    std::string_view method;
    std::vector<std::string_view> segments;
    std::vector<std::pair<std::string, std::string>> query;
    http::HeaderList headers;
    std::variant<std::monostate, Bytes, ByteStream> body;
    bool check_status = true;  // false: any status is an answer
  };

  // The absolute URL of an endpoint: `segments` appended to the base path, each percent-encoded as one
  // segment ("." and ".." skipped), upper-case hex digits.
  std::string api(const std::vector<std::string_view>& segments) const;
  // A request with the common headers (a fresh random request id: 16 random bytes in lower-case hex). When
  // the random source fails, Api "cannot generate request ID: {its error}" and no request is made.
  Result<http::Request> http_request(std::string_view method, std::string url) const;
  // "Bearer {token}", or NotAuthenticated when the token is empty.
  Result<std::string> bearer() const;
  // Every operation but the server check: api + query (form-encoded, in order) + http_request + bearer + the
  // call's headers and body, sent and (unless the call says otherwise) judged by check_status. Nothing is sent
  // when http_request or bearer fails.
  Task<Result<http::Response>> request(Call call) const;
  static Result<http::Response> check_status(http::Response response);

  // The server check: the version after "Quillmere/" in "X-Powered-By" (no token, any status), else
  // NotQuillmere.
  Task<Result<std::string>> probe() const override;
  Task<Result<void>> logout() const override;
  Task<Result<std::vector<FileInfo>>> ls(std::string path) const override;
  Task<Result<std::vector<std::pair<std::string, FileInfo>>>> search(std::string path, std::string query) const override;
  Task<Result<FileInfo>> stat(std::string path) const override;
  Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const override;
  // Bytes `first` to `last`, both inclusive; Api "range ignored: {status}" unless the answer is 206.
  Task<Result<Bytes>> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const override;
  // Uploads the stream (chunked, read while sent) with "If-Unmodified-Since" when `expected` is given; the
  // new modification time from "last-modified" when it parses.
  Task<Result<std::optional<SystemTime>>> save(std::string path, ByteStream body,
                                               std::optional<SystemTime> expected) const override;
  Task<Result<void>> mkdir(std::string path) const override;
  Task<Result<void>> rm(std::string path) const override;
  Task<Result<void>> mv(std::string from, std::string to) const override;
  // Whether "Accept-Post" names the delta media type; asked once, every failure answers false, never fails.
  Task<bool> delta_supported() const override;
  Task<Result<DeltaAnswer>> cat_delta(std::string path, std::uint64_t size) const override;
  Task<Result<std::optional<SystemTime>>> save_delta(std::string path, ByteStream body, SystemTime expected,
                                                     std::optional<std::string> copy_source) const override;
  Task<Result<WatchStream>> watch(std::optional<std::string> last_event_id) const override;

  bool insecure() const { return insecure_; }

 private:
  // The server URL as its parts: "scheme://host[:port]", the path ("/" at least) and the query, the last
  // two in the canonical encoding.
  struct Base {
    std::string origin;
    std::string path;
    std::optional<std::string> query;
  };
  Quillmere(Base base, std::string token, http::Client client, bool insecure, RandomSource random)
      : base_(std::move(base)), token_(std::move(token)), client_(std::move(client)), delta_(std::make_shared<OnceBool>()),
        insecure_(insecure), random_(std::move(random)) {}
  Task<Result<http::Response>> send(http::Request request) const;
  // For answers that carry nothing but their status: sends, checks, and drains the body.
  Task<Result<void>> status_only(Call call) const;
  Task<Result<std::optional<SystemTime>>> saved_time(Call call) const;

  Base base_;
  std::string token_;
  http::Client client_;
  std::shared_ptr<OnceBool> delta_;
  bool insecure_;
  RandomSource random_;
};

// The version word of an "X-Powered-By" value, or none when it does not begin with "Quillmere/".
std::optional<std::string> powered_by_version(std::string_view value);

}  // namespace ombrix_core::remote::quillmere
