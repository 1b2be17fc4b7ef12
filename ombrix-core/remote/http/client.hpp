#pragma once
// The HTTP/1.1 transport of the Quillmere client, on libcurl. The header map, dates and the other small
// HTTP helpers live in http/text.hpp.
//
// `Client`: one transport thread that drives every transfer of the client through ONE curl multi handle
// (curl_multi_poll / curl_multi_wakeup), so all requests share one connection pool and a long-lived response
// (an event stream) occupies no thread of the runtime. Coroutines hand requests over and await heads and body
// chunks through the runtime's `Pending` primitive. Settings, fixed at creation: HTTP/1.1 only, no redirects,
// http and https only, connect time-out 10 s, an idle limit (default 30 s) on waiting for the next data of a
// transfer (heads and bodies, streams included; time spent paused by our own back-pressure does not count),
// no limit on a whole request, no "Expect: 100-continue", certificate checks unless `insecure`, proxies from
// HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY (upper or lower case), read once at creation.
//
// A kept-alive connection is used again only when nothing waits on it: bytes that came after the last answer
// ended would otherwise be read as the next request's answer. Such a connection is closed and the request,
// of which nothing was sent yet, goes out on a new one.
//
// Bodies stream both ways with bounded memory: a response body is buffered up to 4 MiB before the transfer
// is paused until the reader catches up; a streamed request body is queued up to 4 MiB ahead of the wire.
//
// Every setting that guards the transfer (the allowed protocols, no redirects, certificate and host checks,
// our choice of proxy, no .netrc, CONNECT answers kept out of the head) must be accepted by libcurl: a refused
// one fails the request with an HttpError ("builder error: ...") before anything is sent.
//
// Header values are checked before anything is sent: a control character (other than TAB) or DEL in any
// header value fails the request with an HttpError and nothing leaves the machine.
//
// Thread-safety: `Client` is safe from any thread and any number of coroutines at once. A `Response` is
// owned by one coroutine at a time; dropping it before its end aborts the transfer and closes its connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/http/text.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::remote::http {

using error::HttpError;

struct Options {
  bool insecure = false;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  // Tests only: curl options (CURLoption values) to treat as refused by the library, to show that a refused
  // security setting fails the request instead of weakening it.
  std::vector<int> refuse_for_tests;
};

// One request. `body`: none; bytes of a known length; or a stream sent with chunked transfer coding.
// A POST without a body goes out with "Content-Length: 0".
struct Request {
  std::string method;  // "GET", "HEAD", "POST", "DELETE", "OPTIONS", ...
  std::string url;     // absolute http or https URL
  HeaderList headers;  // names in lower case, in the order they go out
  std::variant<std::monostate, Bytes, ByteStream> body;
};

class Exchange;
class ClientImpl;

// The answer to a request once its head has arrived; the body is read from it.
class Response {
 public:
  Response() = default;  // an empty answer: no status, no body
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  const HeaderMap& headers() const { return headers_; }

  // The next piece of the body (whatever has arrived, at most about 4 MiB), or none at its end.
  // An error (a broken connection, a body shorter than its Content-Length, the idle limit) is given once,
  // after every byte that arrived before it; the body then ends.
  Task<std::optional<std::expected<Bytes, HttpError>>> chunk();
  // The whole body. An HttpError when reading fails or the body is longer than `limit` bytes.
  Task<std::expected<Bytes, HttpError>> read_all(std::size_t limit = SIZE_MAX);
  // The body as a ByteStream; a failure arrives as an I/O error of kind other carrying Error::Http.
  ByteStream into_stream() &&;

 private:
  friend class Client;
  Response(std::shared_ptr<ClientImpl> client, std::shared_ptr<Exchange> exchange, int status, HeaderMap headers);
  std::shared_ptr<ClientImpl> client_;
  std::shared_ptr<Exchange> exchange_;
  int status_ = 0;
  HeaderMap headers_;
  bool ended_ = false;
};

class Client {
 public:
  static std::expected<Client, HttpError> create(Options options);

  // Sends `request` and waits for the head of its final answer (a 3xx is an answer like any other).
  // A streamed body is read while it is sent; an error item of it abandons the request (HttpError).
  Task<std::expected<Response, HttpError>> send(Request request) const;

  const Options& options() const;

 private:
  explicit Client(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace ombrix_core::remote::http
