#pragma once
// `Remote`: the one remote store that the rest of the system talks to. It holds exactly one `Backend`
// (backend.hpp, where the operations are), chosen once from the server URL by `RemoteBuilder`: the Quillmere
// HTTP API client, or the SFTP back-end for a URL whose text begins with "sftp://". Tests hand it any other
// back-end (the in-memory fake of testing/).
//
//   Remote remote = *RemoteBuilder(url, token, insecure).build();
//   auto entries = co_await remote->ls("/");
//
// `Remote` is a cheap handle over a shared back-end: copies share it (and the HTTP connection pool, the
// delta once-cell, the SFTP connection). Safe from any thread and any number of tasks at once. An operation
// must be awaited while a `Remote` holding its back-end is alive.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ombrix-core/remote/backend.hpp"
#include "ombrix-core/remote/error.hpp"

namespace ombrix_core::remote {

class RemoteBuilder;

class Remote {
 public:
  // `backend` must not be null.
  explicit Remote(std::shared_ptr<const Backend> backend) : backend_(std::move(backend)) {}

  // A builder holding the saved session of "ombrix.toml" in `dir` (empty, empty, false without one).
  static RemoteBuilder builder(const std::filesystem::path& dir);

  // The operations: `co_await remote->stat(path)`.
  const Backend* operator->() const { return backend_.get(); }
  const Backend& operator*() const { return *backend_; }
  const std::shared_ptr<const Backend>& backend() const { return backend_; }

 private:
  std::shared_ptr<const Backend> backend_;
};

// Makes a `Remote` for one sign-in: `Remote::builder(dir)`, then `url`, then (at sign-in) `token`, then `build`.
// Plain value, used up by `build`.
class RemoteBuilder {
 public:
  RemoteBuilder(std::string url, std::string token, bool insecure)
      : url_(std::move(url)), token_(std::move(token)), insecure_(insecure) {}

  // Stores the URL; a URL that differs (byte for byte) from the one held empties the token, so a saved token
  // is never paired with another server, and one of another server (`config::same_server`) clears `insecure`,
  // so that no other server's certificate or host key goes unchecked.
  RemoteBuilder url(std::string url) &&;
  RemoteBuilder token(std::string token) &&;
  // The SFTP back-end when the URL text begins with "sftp://" (lower case; the token is dropped), else the
  // HTTP back-end. The back-end constructor's error otherwise (Url, Http, Api "missing host").
  Result<Remote> build() &&;

  const std::string& url_text() const { return url_; }
  const std::string& token_text() const { return token_; }
  bool insecure() const { return insecure_; }

 private:
  std::string url_;
  std::string token_;
  bool insecure_;
};

// A server text as typed: Unicode white space trimmed at both ends, "https://" put in front when it holds no
// "://", every trailing '/' removed. Never fails ("" gives "https:").
std::string normalize_server(std::string_view text);

}  // namespace ombrix_core::remote
