#pragma once
// A sync provider for the platform's own tests: registers its sync root when made (so that the platform
// serves it, as the test's machine says: testing/platform/machine.hpp), connects it through the cloud-files
// interface, serves file contents from memory, approves deletions and renames, and records every callback it
// got. Any handler can be replaced before `connect`. Its registration goes when it does. Safe from any thread
// once connected.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-core/text/text.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/filter/filter.hpp"
#include "platform/host/host.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::filter {

namespace cf = cloud_files;

class FakeProvider {
 public:
  using Handler = std::function<void(const cf::CallbackInfo&, const cf::CallbackParameters&)>;

  struct Call {
    cf::CallbackType type;
    std::string path;  // the platform path, narrowed
    std::thread::id thread;
  };

  explicit FakeProvider(std::filesystem::path root) : root_(std::move(root)) {
    registered_ = register_root();
    on_fetch = [this](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
      std::shared_ptr<const std::string> data;
      {
        std::lock_guard lock(mu_);
        data = contents_[relative(info.normalized_path)];
      }
      if (!data) return;
      for (std::size_t at = 0; at < data->size(); at += kPiece)
        if (win32::failed(transfer(info, static_cast<std::int64_t>(at),
                                   std::string_view(*data).substr(at, std::min(kPiece, data->size() - at)))))
          return;
    };
    on_populate = [](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
      transfer_placeholders(info, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, 0);
    };
    on_delete = [](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
      ack(info, cf::OperationType::AckDelete, 0);
    };
    on_rename = [](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
      ack(info, cf::OperationType::AckRename, 0);
    };
  }
  ~FakeProvider() {
    disconnect();
    if (win32::succeeded(registered_)) sync_root::unregister_sync_root(id());
  }

  // Registers the root as a sync root, as a provider's set-up does before it connects.
  win32::Hresult register_root() {
    sync_root::SyncRootInfo info{.id = id(), .path = win32::platform_path(root_), .display_name_resource = u"Fake",
                                 .provider_id = u"{00000000-0000-0000-0000-000000000001}", .version = u"1",
                                 .allow_pinning = true};
    return sync_root::register_sync_root(info);
  }
  // What registering the root when made gave.
  win32::Hresult registered() const { return registered_; }
  // The filter the platform serves the root with.
  std::shared_ptr<Filter> filter() const { return host::served(root_); }
  // An id of the root's own: its path, with '!' for the separators that a registry key cannot hold.
  std::u16string id() const {
    auto id = u"FakeProvider" + win32::platform_path(root_);
    std::replace(id.begin(), id.end(), u'\\', u'!');
    return id;
  }

  win32::Hresult connect(std::uint32_t flags = cf::connect_flags::kRequireFullFilePath) {
    if (win32::failed(registered_)) return registered_;
    auto wrap = [this](cf::CallbackType type, Handler* handler) {
      return cf::CallbackRegistration{type, [this, type, handler](const cf::CallbackInfo& info,
                                                                  const cf::CallbackParameters& parameters) {
                                        {
                                          std::lock_guard lock(mu_);
                                          calls_.push_back(Call{type, ombrix_core::text::utf8_from_utf16(info.normalized_path),
                                                                std::this_thread::get_id()});
                                        }
                                        (*handler)(info, parameters);
                                      }};
    };
    cf::CallbackRegistration table[] = {wrap(cf::CallbackType::FetchData, &on_fetch),
                                        wrap(cf::CallbackType::FetchPlaceholders, &on_populate),
                                        wrap(cf::CallbackType::NotifyRename, &on_rename),
                                        wrap(cf::CallbackType::NotifyDelete, &on_delete),
                                        {cf::CallbackType::None, nullptr}};
    return cf::connect_sync_root(win32::platform_path(root_), table, this, flags, &key_);
  }
  cf::ConnectionKey key() const { return key_; }
  void disconnect() {
    if (key_) cf::disconnect_sync_root(key_);
    key_ = 0;
  }

  void serve(const std::string& rel, std::string data) {
    std::lock_guard lock(mu_);
    contents_[rel] = std::make_shared<const std::string>(std::move(data));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t count(cf::CallbackType type) const {
    auto all = calls();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Call& c) { return c.type == type; }));
  }
  // The path of a callback relative to the root ("" for the root).
  std::string relative(std::u16string_view platform) const {
    auto local = win32::local_path(platform);
    auto rel = local.lexically_relative(root_).string();
    return rel == "." ? "" : rel;
  }

  static cf::OperationInfo info_of(const cf::CallbackInfo& info, cf::OperationType type) {
    return cf::OperationInfo{.type = type, .connection_key = info.connection_key,
                             .transfer_key = info.transfer_key, .request_key = info.request_key};
  }
  static win32::Hresult transfer(const cf::CallbackInfo& info, std::int64_t offset, std::string_view bytes,
                                 win32::NtStatus status = 0) {
    cf::OperationParameters p;
    p.transfer_data = {.completion_status = status, .buffer = bytes.data(), .offset = offset,
                       .length = static_cast<std::int64_t>(bytes.size())};
    return cf::execute(info_of(info, cf::OperationType::TransferData), p);
  }
  static win32::Hresult fail_fetch(const cf::CallbackInfo& info, std::int64_t offset, std::int64_t length) {
    cf::OperationParameters p;
    p.transfer_data = {.completion_status = win32::kStatusUnsuccessful, .offset = offset, .length = length};
    return cf::execute(info_of(info, cf::OperationType::TransferData), p);
  }
  static win32::Hresult transfer_placeholders(const cf::CallbackInfo& info, std::uint32_t flags,
                                              win32::NtStatus status,
                                              std::vector<cf::PlaceholderCreateInfo>* entries = nullptr) {
    cf::OperationParameters p;
    p.transfer_placeholders = {.flags = flags, .completion_status = status};
    if (entries) {
      p.transfer_placeholders.placeholder_array = entries->data();
      p.transfer_placeholders.placeholder_count = static_cast<std::uint32_t>(entries->size());
      p.transfer_placeholders.placeholder_total_count = static_cast<std::int64_t>(entries->size());
    }
    return cf::execute(info_of(info, cf::OperationType::TransferPlaceholders), p);
  }
  static win32::Hresult ack(const cf::CallbackInfo& info, cf::OperationType type, win32::NtStatus status) {
    cf::OperationParameters p;
    (type == cf::OperationType::AckDelete ? p.ack_delete : p.ack_rename).completion_status = status;
    return cf::execute(info_of(info, type), p);
  }

  // A placeholder create entry for a file or (size < 0) a directory.
  static cf::PlaceholderCreateInfo entry(const std::string& name, std::int64_t size, bool in_sync = true,
                                         cf::FileTime modified = 133000000000000000) {
    cf::PlaceholderCreateInfo e;
    e.relative_file_name = ombrix_core::text::utf16_from_utf8(name);
    e.fs_metadata.basic_info = {modified, modified, modified, modified,
                                size < 0 ? cf::attribute::kDirectory : cf::attribute::kNormal};
    e.fs_metadata.file_size = size < 0 ? 0 : size;
    e.file_identity.assign(name.begin(), name.end());
    e.flags = in_sync ? cf::placeholder_create_flags::kMarkInSync : 0;
    return e;
  }

  Handler on_fetch, on_populate, on_delete, on_rename;

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::shared_ptr<const std::string>> contents_;  // served without a copy
  cf::ConnectionKey key_ = 0;
  win32::Hresult registered_ = win32::kFail;
};

}  // namespace ombrix_platform::filter
