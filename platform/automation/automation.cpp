#include "platform/automation/automation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/shell/shell.hpp"

namespace ombrix_platform::automation {

namespace cf = cloud_files;

Errno<std::string> Automation::read_file(const RelPath& path, const filter::Interrupt* interrupt) {
  auto fd = filter_->open_file(path, O_RDONLY, interrupt);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = filter_->read(path, *fd, out.size(), buffer, interrupt);
    if (!n) {
      filter_->close_file(*fd);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  filter_->close_file(*fd);
  return out;
}

Errno<void> Automation::write_file(const RelPath& path, std::string_view data) {
  auto fd = filter_->stat(path) ? filter_->open_file(path, O_WRONLY | O_TRUNC) : filter_->create_file(path, O_WRONLY, 0644);
  if (!fd) return std::unexpected(fd.error());
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = filter_->write(path, *fd, done, data.substr(done));
    if (!n) {
      filter_->close_file(*fd);
      return std::unexpected(n.error());
    }
    done += *n;
  }
  filter_->close_file(*fd);
  return {};
}

Errno<std::vector<filter::DirEntry>> Automation::list(const RelPath& dir) { return filter_->list(dir); }

Errno<void> Automation::make_dir(const RelPath& dir) { return filter_->make_dir(dir, 0755); }

Errno<void> Automation::remove(const RelPath& path) {
  auto st = filter_->stat(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return filter_->remove(path, false);
  auto entries = filter_->list(path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries)
    if (auto r = remove(path.join(entry.name)); !r) return r;
  return filter_->remove(path, true);
}

Errno<void> Automation::recycle(const RelPath& path) { return filter_->recycle(path); }

Errno<void> Automation::rename(const RelPath& from, const RelPath& to) { return filter_->rename(from, to, 0); }

Errno<void> Automation::pin(const RelPath& path) { return filter_->set_pin_state(path, cf::PinState::Pinned); }

Errno<void> Automation::unpin(const RelPath& path) { return filter_->set_pin_state(path, cf::PinState::Unpinned); }

Errno<std::uint32_t> Automation::placeholder_state(const RelPath& path) {
  cf::AttributeTag tag;
  if (win32::failed(filter_->attribute_tag(path, &tag))) return std::unexpected(ENOENT);
  return cf::placeholder_state_from_attribute_tag(tag.file_attributes, tag.reparse_tag);
}

int Automation::show_in_explorer(const RelPath& dir) { return shell::open_window(shell::file_url(local_path(dir))); }

Errno<std::vector<shell::Verb>> Automation::verbs(const RelPath& path) {
  auto st = filter_->stat(path);
  if (!st) return std::unexpected(st.error());
  return shell::verbs_for(local_path(path), S_ISDIR(st->st_mode));
}

std::expected<std::u16string, win32::Hresult> Automation::run_verb(const RelPath& path, std::u16string_view name) {
  auto st = filter_->stat(path);
  if (!st) return std::unexpected(win32::kFileNotFound);
  return shell::run_verb(local_path(path), S_ISDIR(st->st_mode), name);
}

std::expected<std::vector<search::Hit>, std::string> Automation::search(const std::filesystem::path& connector,
                                                                    std::string_view query) {
  return search::run(connector, query);
}

std::filesystem::path Automation::local_path(const RelPath& path) const {
  const auto& root = filter_->options().root;
  return path.is_root() ? root : root / path.str();
}

}  // namespace ombrix_platform::automation
