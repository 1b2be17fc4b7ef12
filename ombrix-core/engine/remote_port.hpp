#pragma once
// `RemoteStore`: the remote operations the engine itself performs (listing, stat, reading, mkdir, removal,
// move), as an interface so that the engine's tests run against an in-memory store. `RemoteAdapter` serves
// them from the real `remote::Remote`. Paths are remote forms ("/{}" file, "/{}/" directory, "/" root).
//
// Implementations are safe from any thread and any number of tasks at once.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/remote/error.hpp"
#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {

using remote::Error;
using remote::FileInfo;

class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  virtual Task<remote::Result<std::vector<FileInfo>>> ls(std::string dir) const = 0;
  virtual Task<remote::Result<FileInfo>> stat(std::string path) const = 0;
  virtual Task<remote::Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const = 0;
  virtual Task<remote::Result<void>> mkdir(std::string dir) const = 0;
  virtual Task<remote::Result<void>> rm(std::string path) const = 0;
  virtual Task<remote::Result<void>> mv(std::string from, std::string to) const = 0;
};

class RemoteAdapter final : public RemoteStore {
 public:
  explicit RemoteAdapter(remote::Remote remote) : remote_(std::move(remote)) {}
  Task<remote::Result<std::vector<FileInfo>>> ls(std::string dir) const override { return remote_.ls(std::move(dir)); }
  Task<remote::Result<FileInfo>> stat(std::string path) const override { return remote_.stat(std::move(path)); }
  Task<remote::Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const override {
    return remote_.cat(std::move(path));
  }
  Task<remote::Result<void>> mkdir(std::string dir) const override { return remote_.mkdir(std::move(dir)); }
  Task<remote::Result<void>> rm(std::string path) const override { return remote_.rm(std::move(path)); }
  Task<remote::Result<void>> mv(std::string from, std::string to) const override {
    return remote_.mv(std::move(from), std::move(to));
  }
  const remote::Remote& remote() const { return remote_; }

 private:
  remote::Remote remote_;
};

}  // namespace ombrix_core::engine
