#include "platform/win32/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/filter/filter.hpp"
#include "platform/win32/wide.hpp"

namespace ombrix_platform::win32 {

namespace {

struct OpenFile {
  std::filesystem::path local;
  std::shared_ptr<filter::Filter> filter;  // null outside a sync root
  ombrix_core::RelPath rel;
  bool directory = false;
  std::uint32_t access = 0;
  bool delete_on_close = false;
};

std::mutex mu;
std::map<Handle, OpenFile>& handles() {
  static std::map<Handle, OpenFile> m;
  return m;
}
Handle next_handle = 0x100;

Hresult of_errno(int err) {
  switch (err) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES: case EPERM: return kAccessDenied;
    case ENOTEMPTY: return kDirNotEmpty;
    default: return kFail;
  }
}

std::optional<OpenFile> find(Handle handle) {
  std::lock_guard lock(mu);
  auto it = handles().find(handle);
  if (it == handles().end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::expected<Handle, Hresult> create_file(std::u16string_view path, std::uint32_t desired_access,
                                           std::uint32_t share_mode, Disposition disposition, std::uint32_t flags) {
  if (disposition != Disposition::OpenExisting) return std::unexpected(kNotImplemented);
  OpenFile file;
  file.local = local_path(path);
  file.filter = filter::Filter::find(file.local, &file.rel);
  struct ::stat st {};
  if (::lstat(file.local.c_str(), &st) != 0) {
    int err = errno;
    struct ::stat parent {};
    if (err == ENOENT && ::stat(file.local.parent_path().c_str(), &parent) != 0) return std::unexpected(kPathNotFound);
    return std::unexpected(of_errno(err));
  }
  file.directory = S_ISDIR(st.st_mode);
  if (file.directory && !(flags & file_flag::kBackupSemantics)) return std::unexpected(kAccessDenied);
  file.access = desired_access;
  // Sharing: a handle that shares nothing cannot be had while a program holds the file open.
  if (file.filter && share_mode == 0 && file.filter->open_count(file.rel) > 0)
    return std::unexpected(kSharingViolation);
  std::lock_guard lock(mu);
  Handle handle = next_handle++;
  handles()[handle] = std::move(file);
  return handle;
}

Hresult close_handle(Handle handle) {
  OpenFile file;
  {
    std::lock_guard lock(mu);
    auto it = handles().find(handle);
    if (it == handles().end()) return kInvalidHandle;
    file = std::move(it->second);
    handles().erase(it);
  }
  if (!file.delete_on_close) return kOk;
  if (file.filter) {
    auto removed = file.filter->remove(file.rel, file.directory);
    return removed ? kOk : of_errno(removed.error());
  }
  return (file.directory ? ::rmdir(file.local.c_str()) : ::unlink(file.local.c_str())) == 0 ? kOk : of_errno(errno);
}

Hresult get_attribute_tag_info(Handle handle, AttributeTagInfo* out) {
  auto file = find(handle);
  if (!file) return kInvalidHandle;
  if (file->filter) {
    cloud_files::AttributeTag tag;
    Hresult hr = file->filter->attribute_tag(file->rel, &tag);
    if (failed(hr)) return hr;
    *out = AttributeTagInfo{tag.file_attributes, tag.reparse_tag};
    return kOk;
  }
  struct ::stat st {};
  if (::lstat(file->local.c_str(), &st) != 0) return of_errno(errno);
  std::uint32_t attributes = S_ISDIR(st.st_mode) ? cloud_files::attribute::kDirectory : 0;
  if (!(st.st_mode & S_IWUSR)) attributes |= cloud_files::attribute::kReadOnly;
  *out = AttributeTagInfo{attributes ? attributes : cloud_files::attribute::kNormal, 0};
  return kOk;
}

Hresult set_delete_disposition(Handle handle, bool delete_file) {
  std::lock_guard lock(mu);
  auto it = handles().find(handle);
  if (it == handles().end()) return kInvalidHandle;
  if (!(it->second.access & access::kDelete)) return kAccessDenied;
  it->second.delete_on_close = delete_file;
  return kOk;
}

std::expected<std::vector<std::uint8_t>, Hresult> read_directory_changes(Handle handle, std::size_t buffer_length) {
  auto file = find(handle);
  if (!file) return std::unexpected(kInvalidHandle);
  if (!file->filter || !file->rel.is_root()) return std::unexpected(kNotUnderSyncRoot);
  auto& journal = file->filter->changes();
  filter::ChangeJournal::Batch batch;
  while (batch.changes.empty() && !batch.overflow && !journal.closed())
    batch = journal.read(buffer_length, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::vector<std::uint8_t> out;
  if (batch.overflow) return out;
  for (std::size_t i = 0; i < batch.changes.size(); ++i) {
    std::u16string name = widen(batch.changes[i].path.view());
    for (auto& c : name)
      if (c == u'/') c = u'\\';
    std::size_t at = out.size();
    std::size_t size = filter::ChangeJournal::record_size(batch.changes[i].path);
    out.resize(at + size, 0);
    std::uint32_t next = i + 1 < batch.changes.size() ? static_cast<std::uint32_t>(size) : 0;
    std::uint32_t action = static_cast<std::uint32_t>(batch.changes[i].action);
    std::uint32_t length = static_cast<std::uint32_t>(name.size() * 2);
    std::memcpy(&out[at], &next, 4);
    std::memcpy(&out[at + 4], &action, 4);
    std::memcpy(&out[at + 8], &length, 4);
    std::memcpy(&out[at + 12], name.data(), length);
  }
  return out;
}

}  // namespace ombrix_platform::win32
