#pragma once
// `Error`: the one failure value of the remote store, over either back-end.
//
// The variants, in order, with their display texts (exact: lower case, no full stop):
//   NotAuthenticated    "not authenticated"             no token (HTTP) / no key accepted (SFTP)
//   PermissionDenied    "permission denied"             401, 403, SFTP permission-denied, I/O permission-denied
//   NotFound            "not found"                     404, SFTP no-such-file, I/O not-found
//   PreconditionFailed  "precondition failed"           412; an SFTP save whose target is newer
//   Unsupported         "not supported by this server"  search, deltas and watch over SFTP
//   NotQuillmere        "not a Quillmere server"        the server check found no "Quillmere/" header
//   Api(text)           "api error: {text}"             every other failure described by a text
//   Http(HttpError)     the HTTP client error's text    could not build, connect, TLS, send, receive, time-out
//   Url(UrlError)       "invalid url: {text}"           a server URL that does not parse
// The `Api` text is stored without its prefix. Plain value: copy and move freely between threads.
//
// The conversions into `Error` from I/O, SSH and SFTP errors live with the SFTP back-end
// (remote/sftp/sftp.hpp); the conversion back into an I/O error is `to_io_error` here.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "ombrix-core/io_error.hpp"

namespace ombrix_core::remote::error {

// An error of the HTTP client: its own display text and, when it has one, the text of its cause.
struct HttpError {
  std::string text;
  std::optional<std::string> source;
  int code = 0;  // the transport's numeric code (a CURLcode), 0 when the error is our own
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// An error of the URL parser: its own display text.
struct UrlError {
  std::string text;
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

// What each kind means to a caller, and what the caller does with it:
enum class ErrorKind {
  // No token, or no key the server accepts. Nothing changes until the next sign-in: the engine stops
  // playing and the shell asks the user to sign in again.
  NotAuthenticated,
  // The server refuses this path to this user. Not retried: the change stays local and is reported.
  PermissionDenied,
  // The path is gone on the server. `stat`, `ls`, `mv` and `rm` callers take it as the answer (a removal
  // already done, a listing to drop), never as a failure to retry.
  NotFound,
  // The server copy changed since the time the caller sent (`save`, `save_delta`): the upload goes to a
  // conflicted copy and the server copy is downloaded.
  PreconditionFailed,
  // The back-end does not offer the operation (search, deltas, watch over SFTP): the caller takes its other
  // path (whole-file transfers, polling) and does not ask again.
  Unsupported,
  // The server check found no Quillmere server at that address: the sign-in dialog says so; nothing retries.
  NotQuillmere,
  // The server answered something this client does not accept (an unexpected status, a bad body). The play
  // failed: retried with back-off like Http.
  Api,
  // The request did not complete (connect, TLS, send, receive, idle limit). The play failed: retried with
  // back-off; the probe marks the server unreachable until a probe succeeds.
  Http,
  // The server URL does not parse: a setting to correct; nothing is sent and nothing retries.
  Url,
};

class Error {
 public:
  static Error not_authenticated() { return Error(ErrorKind::NotAuthenticated); }
  static Error permission_denied() { return Error(ErrorKind::PermissionDenied); }
  static Error not_found() { return Error(ErrorKind::NotFound); }
  static Error precondition_failed() { return Error(ErrorKind::PreconditionFailed); }
  static Error unsupported() { return Error(ErrorKind::Unsupported); }
  static Error not_quillmere() { return Error(ErrorKind::NotQuillmere); }
  static Error api(std::string text);
  static Error http(HttpError error);
  static Error url(UrlError error);

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  // The carried values; nullptr for the other variants.
  const std::string* api_text() const { return std::get_if<std::string>(&value_); }
  const HttpError* http_error() const { return std::get_if<HttpError>(&value_); }
  const UrlError* url_error() const { return std::get_if<UrlError>(&value_); }

  // The display text (see the table above).
  std::string display() const;
  // The variant name, with the carried value's debug form in parentheses for Api, Http and Url:
  // `Api("status: error")`, `NotFound`.
  std::string debug() const;
  // The display text of the error that caused this one: the parser's error for Url, the wrapped HTTP
  // error's own cause for Http, none otherwise.
  std::optional<std::string> source() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}
  ErrorKind kind_;
  std::variant<std::monostate, std::string, HttpError, UrlError> value_;
};

std::string_view kind_name(ErrorKind kind);  // "NotFound", "Api", ...

// An Error on its way through an I/O layer: PermissionDenied and NotFound become I/O errors of those kinds
// carrying only the kind (and its standard text); every other variant becomes kind Other with the Error's
// display text and the Error itself as the inner value (`io.inner_as<Error>()` gives it back).
IoError to_io_error(Error error);

}  // namespace ombrix_core::remote::error

namespace ombrix_core::remote {
using error::Error;
using error::ErrorKind;
using error::HttpError;
using error::UrlError;
using error::to_io_error;
template <class T>
using Result = std::expected<T, Error>;
}  // namespace ombrix_core::remote

template <>
struct fmt::formatter<ombrix_core::remote::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrix_core::remote::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
