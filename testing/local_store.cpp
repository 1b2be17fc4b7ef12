/*
 * Backs the engine's local store with a real folder under root, recording settled and successful
 * relocate calls in mutex-guarded lists that tests read back as copies. A test-set hook, held by
 * shared pointer, runs before each metadata read and can stall or observe it. put writes fixture
 * files straight into the folder.
 */
#include "testing/local_store.hpp"

#include <fstream>
#include <system_error>

namespace ombrix_testing {

// Appends each '/'-separated segment in turn, so "a/b/c" becomes root/a/b/c with the platform's
// own separators; an empty path gives root itself.
std::filesystem::path FakeLocalStore::backing(const ombrix_core::RelPath& path) const {
  std::filesystem::path out = root_;
  std::string_view rest = path.view();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    out /= rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return out;
}

void FakeLocalStore::settled(const ombrix_core::RelPath& path,
                             std::optional<std::filesystem::file_time_type> last_write) {
  std::lock_guard lock(mutex_);
  settled_.push_back(Settled{path, last_write});
}

ombrix_core::IoResult<void> FakeLocalStore::relocate(const ombrix_core::RelPath& from,
                                                     const ombrix_core::RelPath& to) {
  std::error_code ec;
  // The rename comes first, and only a successful one is recorded, so a failed move leaves
  // relocations() unchanged and returns the error code as an IoError.
  std::filesystem::rename(backing(from), backing(to), ec);
  if (ec) return std::unexpected(ombrix_core::IoError::from_error_code(ec));
  std::lock_guard lock(mutex_);
  relocated_.emplace_back(from, to);
  return {};
}

std::optional<ombrix_core::port::LocalMeta> FakeLocalStore::metadata(const ombrix_core::RelPath& path) const {
  // The hook pointer is copied under the lock and called outside it, so a hook that blocks, or one
  // that calls on_metadata, holds no lock; the copy keeps a replaced hook alive until its call
  // returns.
  std::shared_ptr<const std::function<void(const ombrix_core::RelPath&)>> hook;
  {
    std::lock_guard lock(mutex_);
    hook = metadata_hook_;
  }
  if (hook) (*hook)(path);
  return LocalStore::metadata(path);
}

void FakeLocalStore::on_metadata(std::function<void(const ombrix_core::RelPath&)> hook) {
  using Hook = std::function<void(const ombrix_core::RelPath&)>;
  // An empty function is stored as null, so metadata skips the call instead of invoking an empty
  // function.
  auto shared = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex_);
  metadata_hook_ = std::move(shared);
}

// Writes straight to the backing file, truncating any old content, and records nothing in the
// settled or relocation lists.
void FakeLocalStore::put(std::string_view path, std::string_view content) const {
  std::filesystem::path file = backing(ombrix_core::RelPath(path));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Returns a copy taken under the lock, so a test can read it while other threads keep recording.
std::vector<FakeLocalStore::Settled> FakeLocalStore::settled_calls() const {
  std::lock_guard lock(mutex_);
  return settled_;
}

std::vector<std::pair<ombrix_core::RelPath, ombrix_core::RelPath>> FakeLocalStore::relocations() const {
  std::lock_guard lock(mutex_);
  return relocated_;
}

}  // namespace ombrix_testing
