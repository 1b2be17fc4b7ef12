#pragma once
// `FakeLocalStore`: a `LocalStore` over a plain folder, for engine tests. Paths are laid out below `root`;
// the ledger lives at `ledger_file`. `settled` and `relocate` calls are recorded (a relocate also renames the
// file); a metadata read can be made to run a test's hook first. Safe from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix-core/port.hpp"

namespace ombrix_testing {

class FakeLocalStore : public ombrix_core::port::LocalStore {
 public:
  FakeLocalStore(std::filesystem::path root, std::filesystem::path ledger_file)
      : root_(std::move(root)), ledger_(std::move(ledger_file)) {}

  std::filesystem::path ledger() const override { return ledger_; }
  std::filesystem::path backing(const ombrix_core::RelPath& path) const override;
  void settled(const ombrix_core::RelPath& path,
               std::optional<std::filesystem::file_time_type> last_write) override;
  ombrix_core::IoResult<void> relocate(const ombrix_core::RelPath& from, const ombrix_core::RelPath& to) override;
  std::string device() const override { return "test-device"; }
  // Runs the hook, if any, then reads the metadata as every store does.
  std::optional<ombrix_core::port::LocalMeta> metadata(const ombrix_core::RelPath& path) const override;

  // Every metadata read from now on first calls `hook` with its path, on the reading thread (as a read that
  // waits for the platform would wait there). An empty hook ends this.
  void on_metadata(std::function<void(const ombrix_core::RelPath&)> hook);

  // Test helpers: write a local file (creating its folders) with this content.
  void put(std::string_view path, std::string_view content) const;

  struct Settled {
    ombrix_core::RelPath path;
    std::optional<std::filesystem::file_time_type> last_write;
  };
  std::vector<Settled> settled_calls() const;
  std::vector<std::pair<ombrix_core::RelPath, ombrix_core::RelPath>> relocations() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path ledger_;
  mutable std::mutex mutex_;
  std::vector<Settled> settled_;
  std::vector<std::pair<ombrix_core::RelPath, ombrix_core::RelPath>> relocated_;
  std::shared_ptr<const std::function<void(const ombrix_core::RelPath&)>> metadata_hook_;
};

}  // namespace ombrix_testing
