#pragma once
// `FakeBackend`: an in-memory remote back-end for tests of the code above `Remote` (scheduler, transfers,
// adapter), so they run without the Python server. The wire-format tests keep the real peer.
//
//   auto fake = std::make_shared<ombrix_testing::FakeBackend>(clock);
//   fake->put_file("/docs/a.txt", "hello");
//   fake->script({.op = "save", .path = "/docs/a.txt", .error = Error::precondition_failed()});
//   Remote remote(fake);
//   ... run the code under test ...
//   auto calls = fake->take_calls();          // what the code asked for, in order
//
// It holds a tree of directories and files (contents, sizes, modification times) and answers as the
// Quillmere server does where the answers matter to callers: NotFound for a missing path or parent,
// PreconditionFailed when `save` is given a time older (in whole seconds) than the file's, the server's
// "unexpected status 409 Conflict" for an existing mkdir target, and "400 Bad Request" for a path in the
// wrong form (a directory form to `cat`, a file form of a directory to `rm`). A saved or created entry
// gets the clock's wall time, to the whole second. `ls` tells times as they are (a listing has milliseconds);
// `stat` and `cat` tell them to the whole second, as the dates of the server's answers do. `search`, the
// deltas and `watch` keep the Unsupported defaults. Scripts add delays (on the injected clock: a
// ManualClock lets a test hold an operation) and failures per operation and path; a scripted failure changes
// nothing in the tree. A hold keeps every call of one operation and path waiting, once logged, until the
// test opens its latch.
//
// Thread-safety: safe from any thread and any number of tasks at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix-core/remote/backend.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/watch.hpp"

namespace ombrix_testing {

using ombrix_core::Bytes;
using ombrix_core::ByteStream;
using ombrix_core::Task;
using ombrix_core::remote::Error;
using ombrix_core::remote::FileInfo;
using ombrix_core::remote::Result;
using ombrix_core::remote::SystemTime;

// A one-way gate that tasks wait on until the test opens it.
class Latch {
 public:
  Latch();
  void open();
  // Suspends until `open` (at once when already open).
  Task<void> wait();
  // How many tasks have reached `wait` so far.
  int arrived() const { return arrived_.load(); }

 private:
  ombrix_core::runtime::WatchSender<bool> tx_;
  ombrix_core::runtime::WatchReceiver<bool> rx_;
  std::atomic<int> arrived_{0};
};

class FakeBackend final : public ombrix_core::remote::Backend {
 public:
  explicit FakeBackend(std::shared_ptr<ombrix_core::runtime::Clock> clock = ombrix_core::runtime::system_clock());

  // --- the tree (paths in the remote forms; a trailing '/' is optional here) ----------------------
  // Writes a file, creating missing parent directories; `mtime` defaults to the clock's wall time.
  void put_file(std::string_view path, std::string_view content, std::optional<SystemTime> mtime = std::nullopt);
  // Creates a directory and its missing parents.
  void put_dir(std::string_view path);
  // A file's content; none for a directory or a missing path.
  std::optional<std::string> content(std::string_view path) const;
  // The record `stat` would answer; none for a missing path.
  std::optional<FileInfo> info(std::string_view path) const;
  // Every path held, directories in directory form ("/a/"), in order; the root is not listed.
  std::vector<std::string> paths() const;

  // --- scripts -----------------------------------------------------------------------------------
  // For the next `count` calls of `op` (a Backend operation name; "" for every one) whose first path
  // argument is `path` ("" for any; compared without a trailing '/'): wait `delay` on the clock, then fail
  // with `error` when one is given (nothing changes), else carry the call out.
  struct Script {
    static constexpr int forever = std::numeric_limits<int>::max();
    std::string op;
    std::string path;
    int count = 1;
    ombrix_core::runtime::Duration delay{};
    std::optional<Error> error;
  };
  void script(Script script);
  std::size_t pending_scripts() const;
  // Every later call of `op` whose first path argument is `path` (compared as for scripts) is logged, then
  // waits for the returned latch before its script and its effect.
  std::shared_ptr<Latch> hold(std::string op, std::string path);

  // --- the log -----------------------------------------------------------------------------------
  struct Call {
    std::string op;
    std::vector<std::string> args;  // the path arguments as given
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls() const;
  std::vector<Call> take_calls();

  // --- Backend -----------------------------------------------------------------------------------
  Task<Result<std::string>> probe() const override;  // "fake"
  Task<Result<void>> logout() const override;
  Task<Result<std::vector<FileInfo>>> ls(std::string dir) const override;
  Task<Result<FileInfo>> stat(std::string path) const override;
  Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const override;
  Task<Result<Bytes>> cat_range(std::string path, std::uint64_t first, std::uint64_t last) const override;
  Task<Result<std::optional<SystemTime>>> save(std::string path, ByteStream body,
                                               std::optional<SystemTime> expected) const override;
  Task<Result<void>> mkdir(std::string dir) const override;
  Task<Result<void>> rm(std::string path) const override;
  Task<Result<void>> mv(std::string from, std::string to) const override;

 private:
  struct Node {
    bool is_dir = false;
    std::string content;
    SystemTime mtime;
  };
  // Logs the call and runs the first matching script: its error, if any.
  Task<std::optional<Error>> enter(Call call) const;
  SystemTime now() const;
  static std::string key(std::string_view path);      // "/a/b/" -> "/a/b", "/" -> "/"
  static std::string parent(const std::string& key);  // "/a/b" -> "/a", "/a" -> "/"
  FileInfo info_of(const std::string& key, const Node& node) const;
  void put_dirs(const std::string& key) const;        // under `mutex_`

  std::shared_ptr<ombrix_core::runtime::Clock> clock_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Node> tree_;  // by key; the root "/" is always there
  mutable std::vector<Script> scripts_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Latch>> holds_;
  mutable std::vector<Call> calls_;
};

}  // namespace ombrix_testing
