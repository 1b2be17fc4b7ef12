/*
 * Drives a `filter::Filter` as a program on the mount would. Each operation first resolves its
 * path, or the path's parent when the item does not exist yet, and then calls the matching filter
 * operation. Operations that change the tree pass their result through `settled`, so the filter
 * settles before the call returns. A read registers its interrupt flag in `reading_` under `mu_`,
 * so `give_up` on another thread can set it and wake the filter. `hold` keeps open descriptors in
 * `held_` under increasing handle numbers until `release` or destruction.
 */
#include "platform/automation/automation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/shell/explorer.hpp"

namespace ombrix_platform::automation {

namespace cf = cloud_files;

// Settles whether the operation succeeded or failed, and passes the result through unchanged.
Errno<void> Automation::settled(Errno<void> result) {
  filter_->settle();
  return result;
}

// Closes the descriptors of handles that were never released.
Automation::~Automation() {
  for (auto& [handle, fd] : held_) filter_->close_file(fd);
}

Errno<std::string> Automation::read_file(const RelPath& path) {
  // The flag lives on this stack frame. Its pointer is removed from `reading_` under `mu_` before
  // return, and `give_up` touches it only under `mu_`, so no stale pointer is ever set.
  filter::Interrupt interrupt{false};
  {
    std::lock_guard lock(mu_);
    reading_.emplace(path.str(), &interrupt);
  }
  auto result = [&]() -> Errno<std::string> {
    // The same flag goes to the resolve, open and read steps, so giving up interrupts whichever
    // step is running.
    if (auto found = filter_->resolve(path, &interrupt); !found) return std::unexpected(found.error());
    auto fd = filter_->open_file(path, O_RDONLY, &interrupt);
    if (!fd) return std::unexpected(fd.error());
    std::string out;
    // A 1 MiB buffer, with each read at offset `out.size()`. A 2.5 MiB file takes reads of 1, 1
    // and 0.5 MiB, then a read of 0 bytes ends the loop.
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto n = filter_->read(path, *fd, out.size(), buffer, &interrupt);
      if (!n) {
        // The descriptor is closed on the error path as well.
        filter_->close_file(*fd);
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      out.append(buffer.data(), *n);
    }
    filter_->close_file(*fd);
    return out;
  }();
  std::lock_guard lock(mu_);
  // The multimap can hold several reads of the same path at once; only the entry whose pointer is
  // this call's flag is erased.
  for (auto [it, end] = reading_.equal_range(path.str()); it != end; ++it) {
    if (it->second == &interrupt) {
      reading_.erase(it);
      break;
    }
  }
  return result;
}

// Sets every flag registered for the path and returns how many there were. It wakes the filter
// even when the count is 0.
int Automation::give_up(const RelPath& path) {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    for (auto [it, end] = reading_.equal_range(path.str()); it != end; ++it, ++n) it->second->store(true);
  }
  filter_->wake();
  return n;
}

Errno<void> Automation::write_file(const RelPath& path, std::string_view data) {
  auto found = filter_->resolve(path);
  // Only ENOENT means a new file; any other resolve error is returned as it is.
  if (!found && found.error() != ENOENT) return std::unexpected(found.error());
  // An existing file is truncated; a new one is created with mode 0644.
  auto fd = found ? filter_->open_file(path, O_WRONLY | O_TRUNC) : filter_->create_file(path, O_WRONLY, 0644);
  if (!fd) return std::unexpected(fd.error());
  std::size_t done = 0;
  while (done < data.size()) {
    // A partial write advances `done`, and the next call writes the rest from that offset.
    auto n = filter_->write(path, *fd, done, data.substr(done));
    if (!n) {
      filter_->close_file(*fd);
      return std::unexpected(n.error());
    }
    done += *n;
  }
  filter_->close_file(*fd);
  // Settled only on success; a failed write returns before reaching this.
  filter_->settle();
  return {};
}

Errno<std::vector<filter::DirEntry>> Automation::list(const RelPath& dir) {
  if (auto found = filter_->resolve(dir); !found) return std::unexpected(found.error());
  return filter_->list(dir);
}

Errno<void> Automation::make_dir(const RelPath& dir) {
  // Resolves the parent, since the new folder itself does not exist yet.
  if (auto found = filter_->resolve(dir.parent_or_root()); !found) return std::unexpected(found.error());
  return settled(filter_->make_dir(dir, 0755));
}

Errno<void> Automation::remove(const RelPath& path) {
  auto st = filter_->resolve(path);
  if (!st) return std::unexpected(st.error());
  // A file is removed directly. A folder first has each listed entry removed recursively, so the
  // deepest entries go first, and the folder is removed last.
  if (!S_ISDIR(st->st_mode)) return settled(filter_->remove(path, false));
  auto entries = filter_->list(path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries)
    if (auto r = remove(path.join(entry.name)); !r) return r;
  return settled(filter_->remove(path, true));
}

Errno<void> Automation::recycle(const RelPath& path) {
  if (auto found = filter_->resolve(path); !found) return std::unexpected(found.error());
  return settled(filter_->recycle(path));
}

Errno<void> Automation::rename(const RelPath& from, const RelPath& to) {
  if (auto found = filter_->resolve(from); !found) return std::unexpected(found.error());
  // Resolving the target's folder populates it, so a name already there is seen before the rename.
  if (auto folder = filter_->resolve(to.parent_or_root()); !folder) return std::unexpected(folder.error());
  return settled(filter_->rename(from, to, 0));
}

Errno<void> Automation::pin(const RelPath& path) {
  if (auto found = filter_->resolve(path); !found) return std::unexpected(found.error());
  return settled(filter_->set_pin_state(path, cf::PinState::Pinned));
}

Errno<void> Automation::unpin(const RelPath& path) {
  if (auto found = filter_->resolve(path); !found) return std::unexpected(found.error());
  return settled(filter_->set_pin_state(path, cf::PinState::Unpinned));
}

Errno<int> Automation::hold(const RelPath& path) {
  if (auto found = filter_->resolve(path); !found) return std::unexpected(found.error());
  auto fd = filter_->open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::lock_guard lock(mu_);
  // Handle numbers start at 1 and only increase, so a released number is not handed out again.
  int handle = next_held_++;
  held_[handle] = *fd;
  return handle;
}

Errno<void> Automation::release(int handle) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(handle);
    // An unknown or already released handle gives EBADF.
    if (it == held_.end()) return std::unexpected(EBADF);
    fd = it->second;
    held_.erase(it);
  }
  // Closed after `mu_` is released, outside the lock.
  filter_->close_file(fd);
  return {};
}

Errno<std::uint32_t> Automation::placeholder_state(const RelPath& path) {
  if (auto found = filter_->resolve(path); !found) return std::unexpected(found.error());
  cf::AttributeTag tag;
  // A failed attribute read is reported as ENOENT.
  if (win32::failed(filter_->attribute_tag(path, &tag))) return std::unexpected(ENOENT);
  return cf::placeholder_state_from_attribute_tag(tag.file_attributes, tag.reparse_tag);
}

Errno<std::pair<std::string, std::string>> Automation::state_text(const RelPath& path) {
  auto st = filter_->resolve(path);
  if (!st) return std::unexpected(st.error());
  auto pin = filter_->pin_state(path);
  if (!pin) return std::unexpected(pin.error());
  // Text built from the stored state, whether the item is a folder, and its size, paired with the
  // pin state's name.
  return std::make_pair(filter::state_text(filter_->stored_state(path), S_ISDIR(st->st_mode),
                                           static_cast<std::uint64_t>(st->st_size)),
                        std::string(filter::pin_name(*pin)));
}

int Automation::show_in_explorer(const RelPath& dir) { return shell::open_window(shell::file_url(local_path(dir))); }

Errno<std::vector<shell::Verb>> Automation::verbs(const RelPath& path) {
  auto st = filter_->resolve(path);
  if (!st) return std::unexpected(st.error());
  return shell::verbs_for(local_path(path), S_ISDIR(st->st_mode));
}

std::expected<std::u16string, win32::Hresult> Automation::run_verb(const RelPath& path, std::u16string_view name) {
  auto st = filter_->resolve(path);
  // Any resolve error is reported as file-not-found, since this call returns an HRESULT rather
  // than an errno.
  if (!st) return std::unexpected(win32::kFileNotFound);
  return shell::run_verb(local_path(path), S_ISDIR(st->st_mode), name);
}

std::expected<std::vector<search::Hit>, std::string> Automation::search(const std::filesystem::path& connector,
                                                                    std::string_view query) {
  return search::run(connector, query);
}

// The root path maps to the root itself; any other path is joined under it.
std::filesystem::path Automation::local_path(const RelPath& path) const {
  const auto& root = filter_->options().root;
  return path.is_root() ? root : root / path.str();
}

}  // namespace ombrix_platform::automation
