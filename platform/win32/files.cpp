#include "platform/win32/files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/faults/faults.hpp"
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

// The sharing bits (filter::sharing) of an access mask.
std::uint32_t sharing_access(std::uint32_t desired) {
  std::uint32_t bits = 0;
  if (desired & (access::kFileReadData | access::kFileExecute | access::kGenericRead | access::kGenericExecute |
                 access::kGenericAll))
    bits |= filter::sharing::kRead;
  if (desired & (access::kFileWriteData | access::kFileAppendData | access::kGenericWrite | access::kGenericAll))
    bits |= filter::sharing::kWrite;
  if (desired & (access::kDelete | access::kGenericAll)) bits |= filter::sharing::kDelete;
  return bits;
}

std::uint32_t sharing_share(std::uint32_t share_mode) {
  return (share_mode & share::kRead ? filter::sharing::kRead : 0) |
         (share_mode & share::kWrite ? filter::sharing::kWrite : 0) |
         (share_mode & share::kDelete ? filter::sharing::kDelete : 0);
}

constexpr std::int64_t kFileTimeEpoch = 116444736000000000;  // 1970-01-01 as a FILETIME

std::int64_t file_time(const struct ::timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100 + kFileTimeEpoch;
}

// The attributes and reparse tag of a local entry outside every sync root.
cloud_files::AttributeTag plain_attributes(const std::filesystem::path& local, const struct ::stat& st) {
  namespace at = cloud_files::attribute;
  if (S_ISLNK(st.st_mode)) {
    struct ::stat target {};
    bool to_directory = ::stat(local.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return {at::kReparsePoint | (to_directory ? at::kDirectory : 0), cloud_files::kSymlinkReparseTag};
  }
  std::uint32_t attributes = S_ISDIR(st.st_mode) ? at::kDirectory : 0;
  if (!(st.st_mode & S_IWUSR)) attributes |= at::kReadOnly;
  return {attributes ? attributes : at::kNormal, 0};
}

// The metadata of the local entry `local`, through the filter of its sync root if it has one.
std::expected<FileMetadata, Hresult> metadata_at(const std::filesystem::path& local) {
  struct ::stat st {};
  cloud_files::AttributeTag tag;
  ombrix_core::RelPath rel;
  if (auto filter = filter::Filter::find(local, &rel)) {
    if (Hresult hr = filter->attribute_tag(rel, &tag, &st); failed(hr)) return std::unexpected(hr);
  } else {
    if (::lstat(local.c_str(), &st) != 0) return std::unexpected(of_errno(errno));
    tag = plain_attributes(local, st);
  }
  FileMetadata out;
  out.name = widen(local.filename().string());
  out.file_attributes = tag.file_attributes;
  out.reparse_tag = (tag.file_attributes & cloud_files::attribute::kReparsePoint) ? tag.reparse_tag : 0;
  out.creation_time = file_time(st.st_mtim);  // no birth time here: the last write stands in for it
  out.last_access_time = file_time(st.st_atim);
  out.last_write_time = file_time(st.st_mtim);
  out.file_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return out;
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
  if (auto injected = faults::check("create_file", path)) return std::unexpected(*injected);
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
  if (S_ISLNK(st.st_mode) && !(flags & file_flag::kOpenReparsePoint)) {
    // A link is followed unless the link itself is asked for.
    std::error_code ec;
    auto target = std::filesystem::canonical(file.local, ec);
    if (ec || ::lstat(target.c_str(), &st) != 0) return std::unexpected(kFileNotFound);
    file.local = target;
    file.filter = filter::Filter::find(file.local, &file.rel);
  }
  file.directory = S_ISDIR(st.st_mode);
  // A link to a directory is itself a directory entry: it opens only as one.
  struct ::stat target {};
  bool directory_entry =
      file.directory || (S_ISLNK(st.st_mode) && ::stat(file.local.c_str(), &target) == 0 && S_ISDIR(target.st_mode));
  if (directory_entry && !(flags & file_flag::kBackupSemantics)) return std::unexpected(kAccessDenied);
  file.access = desired_access;
  Handle handle;
  {
    std::lock_guard lock(mu);
    handle = next_handle++;
  }
  if (file.filter) {
    Hresult hr = file.filter->share_open(file.rel, sharing_access(desired_access), sharing_share(share_mode), handle);
    if (failed(hr)) return std::unexpected(hr);
  }
  std::lock_guard lock(mu);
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
  if (file.filter) file.filter->share_close(handle);
  if (auto injected = faults::check("close_handle", platform_path(file.local))) return *injected;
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
  if (auto injected = faults::check("get_attribute_tag_info", platform_path(file->local))) return *injected;
  if (file->filter) {
    cloud_files::AttributeTag tag;
    Hresult hr = file->filter->attribute_tag(file->rel, &tag);
    if (failed(hr)) return hr;
    *out = AttributeTagInfo{tag.file_attributes, tag.reparse_tag};
    return kOk;
  }
  struct ::stat st {};
  if (::lstat(file->local.c_str(), &st) != 0) return of_errno(errno);
  auto tag = plain_attributes(file->local, st);
  *out = AttributeTagInfo{tag.file_attributes, tag.reparse_tag};
  return kOk;
}

std::expected<FileMetadata, Hresult> get_file_metadata(std::u16string_view path) {
  if (auto injected = faults::check("get_file_metadata", path)) return std::unexpected(*injected);
  auto local = local_path(path);
  auto found = metadata_at(local);
  if (!found && found.error() == kFileNotFound) {
    struct ::stat parent {};
    if (::stat(local.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
      return std::unexpected(kPathNotFound);
  }
  return found;
}

namespace {
// A folder that cannot be listed: missing (path not found) or a file (directory name invalid).
Hresult listing_error(int err) {
  return err == ENOENT ? kPathNotFound : err == ENOTDIR ? kDirectoryInvalid : of_errno(err);
}
}  // namespace

std::expected<std::vector<FileMetadata>, Hresult> list_directory(std::u16string_view path) {
  if (auto injected = faults::check("list_directory", path)) return std::unexpected(*injected);
  auto local = local_path(path);
  std::vector<std::string> names;
  ombrix_core::RelPath rel;
  if (auto filter = filter::Filter::find(local, &rel)) {
    auto listed = filter->list(rel);
    if (!listed) {
      return std::unexpected(listing_error(listed.error()));
    }
    for (auto& entry : *listed) names.push_back(std::move(entry.name));
  } else {
    DIR* d = ::opendir(local.c_str());
    if (!d) {
      return std::unexpected(listing_error(errno));
    }
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::vector<FileMetadata> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    // An entry that went between the listing and its metadata is not listed.
    if (auto entry = metadata_at(local / name)) out.push_back(std::move(*entry));
  }
  return out;
}

Hresult set_delete_disposition(Handle handle, bool delete_file) {
  std::lock_guard lock(mu);
  auto it = handles().find(handle);
  if (it == handles().end()) return kInvalidHandle;
  if (auto injected = faults::check("set_delete_disposition", platform_path(it->second.local))) return *injected;
  if (!(it->second.access & (access::kDelete | access::kGenericAll))) return kAccessDenied;
  it->second.delete_on_close = delete_file;
  return kOk;
}

namespace {

// The platform's value for a program-side failure of the filter.
Hresult of_filter_errno(int err) {
  switch (err) {
    case EBUSY: return kSharingViolation;
    case EEXIST: return kAlreadyExists;
    case ENOTEMPTY: return kDirNotEmpty;
    case EISDIR:
    case ENOTDIR: return kAccessDenied;
    case EIO: return kProviderNotRunning;
    default: return of_errno(err);
  }
}

template <class FilterCall, class PlainCall>
Hresult by_path(std::string_view operation, std::u16string_view path, FilterCall in_filter, PlainCall plain) {
  if (auto injected = faults::check(operation, path)) return *injected;
  auto local = local_path(path);
  ombrix_core::RelPath rel;
  if (auto filter = filter::Filter::find(local, &rel)) {
    filter::Errno<void> done = in_filter(*filter, rel);
    return done ? kOk : of_filter_errno(done.error());
  }
  return plain(local) == 0 ? kOk : of_errno(errno);
}

}  // namespace

Hresult delete_file(std::u16string_view path) {
  return by_path(
      "delete_file", path, [](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.remove(rel, false); },
      [](const std::filesystem::path& local) {
        struct ::stat st {};
        if (::lstat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errno = EACCES, -1;
        return ::unlink(local.c_str());
      });
}

Hresult remove_directory(std::u16string_view path) {
  return by_path(
      "remove_directory", path, [](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.remove(rel, true); },
      [](const std::filesystem::path& local) { return ::rmdir(local.c_str()); });
}

Hresult create_directory(std::u16string_view path) {
  return by_path(
      "create_directory", path,
      [](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.make_dir(rel, 0755); },
      [](const std::filesystem::path& local) { return ::mkdir(local.c_str(), 0755); });
}

Hresult move_file(std::u16string_view from, std::u16string_view to, bool replace_existing) {
  if (auto injected = faults::check("move_file", from)) return *injected;
  auto source = local_path(from), target = local_path(to);
  ombrix_core::RelPath from_rel, to_rel;
  auto from_filter = filter::Filter::find(source, &from_rel);
  auto to_filter = filter::Filter::find(target, &to_rel);
  struct ::stat st {};
  if (!replace_existing && ::lstat(target.c_str(), &st) == 0) return kAlreadyExists;
  if (from_filter && from_filter == to_filter) {
    auto moved = from_filter->rename(from_rel, to_rel, replace_existing ? 0 : RENAME_NOREPLACE);
    return moved ? kOk : of_filter_errno(moved.error());
  }
  if (from_filter && !to_filter) {
    auto moved = from_filter->move_out(from_rel, target);
    return moved ? kOk : of_filter_errno(moved.error());
  }
  if (to_filter && !from_filter) {
    auto moved = to_filter->move_in(source, to_rel, replace_existing ? 0 : RENAME_NOREPLACE);
    return moved ? kOk : of_filter_errno(moved.error());
  }
  // From one sync root into another: not modelled.
  if (to_filter) return kNotImplemented;
  return ::rename(source.c_str(), target.c_str()) == 0 ? kOk : of_errno(errno);
}

Hresult read_directory_changes(Handle handle, std::span<std::uint8_t> buffer, bool watch_subtree, std::uint32_t filter,
                               std::uint32_t* bytes_returned) {
  auto file = find(handle);
  if (!file) return kInvalidHandle;
  if (auto injected = faults::check("read_directory_changes", platform_path(file->local))) return *injected;
  if (!file->directory || filter == 0) return kInvalidArg;
  if (!(file->access & (access::kFileListDirectory | access::kGenericRead | access::kGenericAll))) return kAccessDenied;
  if (!file->filter || !file->rel.is_root()) return kNotUnderSyncRoot;
  auto& journal = file->filter->changes();
  filter::ChangeJournal::Batch batch;
  while (batch.changes.empty() && !batch.overflow) {
    if (journal.closed()) return kAccessDenied;
    batch =
        journal.read(buffer.size(), std::chrono::steady_clock::now() + std::chrono::seconds(1), filter, watch_subtree);
  }
  std::size_t used = 0;
  for (std::size_t i = 0; !batch.overflow && i < batch.changes.size(); ++i) {
    std::u16string name = widen(batch.changes[i].path.view());
    for (auto& c : name)
      if (c == u'/') c = u'\\';
    std::size_t size = filter::ChangeJournal::record_size(batch.changes[i].path);
    // The journal keeps no more than the first call's buffer holds; a smaller buffer now loses the batch.
    if (used + size > buffer.size()) {
      used = 0;
      break;
    }
    std::uint8_t* at = buffer.data() + used;
    std::fill(at, at + size, std::uint8_t{0});
    std::uint32_t next = i + 1 < batch.changes.size() ? static_cast<std::uint32_t>(size) : 0;
    std::uint32_t action = static_cast<std::uint32_t>(batch.changes[i].action);
    std::uint32_t length = static_cast<std::uint32_t>(name.size() * 2);
    std::memcpy(at, &next, 4);
    std::memcpy(at + 4, &action, 4);
    std::memcpy(at + 8, &length, 4);
    std::memcpy(at + 12, name.data(), length);
    used += size;
  }
  if (bytes_returned) *bytes_returned = static_cast<std::uint32_t>(used);
  return kOk;
}

}  // namespace ombrix_platform::win32
