#pragma once
// `Remote`: the one remote store that the rest of the system talks to. It holds exactly one back-end, chosen
// once from the server URL: the Quillmere HTTP API client, or the SFTP back-end for a URL whose text begins
// with "sftp://". Every operation is async, hands the call to that back-end and ends in a result or an
// `Error` (only `delta_supported` never fails). Over SFTP, `search`, `cat_delta`, `save_delta` and `watch`
// answer Unsupported at once and `delta_supported` false, without touching the back-end.
//
// Paths are texts in the remote forms: a file "/{}", a directory "/{}/", the root "/".
//
// `Remote` is a cheap handle over a shared back-end: copies share it (and the HTTP connection pool, the
// delta once-cell, the SFTP connection). Safe from any thread and any number of tasks at once. A member
// coroutine must be awaited while the `Remote` it was called on is alive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/remote/sftp/sftp.hpp"

namespace ombrix_core::remote {

template <class T>
using Task = boost::asio::awaitable<T>;
using quillmere::DeltaAnswer;
using quillmere::WatchEvent;
using quillmere::WatchFrame;
using quillmere::WatchMessage;
using quillmere::WatchStream;

class RemoteBuilder;

class Remote {
 public:
  explicit Remote(std::shared_ptr<quillmere::Quillmere> backend) : http_(std::move(backend)) {}
  explicit Remote(std::shared_ptr<sftp::Sftp> backend) : sftp_(std::move(backend)) {}

  // A builder holding the saved session of "ombrix.toml" in `dir` (empty, empty, false without one).
  static RemoteBuilder builder(const std::filesystem::path& dir);

  Task<Result<std::string>> probe() const;
  Task<Result<void>> logout() const;
  Task<Result<std::vector<FileInfo>>> ls(std::string dir) const;
  Task<Result<std::vector<std::pair<std::string, FileInfo>>>> search(std::string dir, std::string query) const;
  Task<Result<FileInfo>> stat(std::string path) const;
  Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const;
  // Bytes `first` to `last`, BOTH INCLUSIVE (callers pass end - 1 for a half-open range and never an empty
  // one). The length is not checked: the caller compares it with what it asked for.
  Task<Result<Bytes>> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const;
  Task<Result<std::optional<SystemTime>>> save(std::string path, ByteStream body, std::optional<SystemTime> expected) const;
  Task<Result<void>> mkdir(std::string dir) const;
  Task<Result<void>> rm(std::string path) const;
  Task<Result<void>> mv(std::string from, std::string to) const;
  Task<bool> delta_supported() const;
  Task<Result<DeltaAnswer>> cat_delta(std::string path) const;
  Task<Result<std::optional<SystemTime>>> save_delta(std::string path, Bytes delta, SystemTime expected,
                                                     std::optional<std::string> copy_source) const;
  Task<Result<WatchStream>> watch(std::optional<std::string> last_event_id) const;

  // The back-end held (exactly one is non-null).
  const quillmere::Quillmere* quillmere() const { return http_.get(); }
  const sftp::Sftp* sftp() const { return sftp_.get(); }

 private:
  std::shared_ptr<quillmere::Quillmere> http_;
  std::shared_ptr<sftp::Sftp> sftp_;
};

// Makes a `Remote` for one sign-in: `Remote::builder(dir)`, then `url`, then (at sign-in) `token`, then `build`.
// Plain value, used up by `build`.
class RemoteBuilder {
 public:
  RemoteBuilder(std::string url, std::string token, bool insecure)
      : url_(std::move(url)), token_(std::move(token)), insecure_(insecure) {}

  // Stores the URL; a URL that differs (byte for byte) from the one held empties the token, so a saved token
  // is never paired with another server.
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
