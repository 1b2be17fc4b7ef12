#pragma once
// The sync-root manager: which folders are registered as cloud sync roots, under which id, and how Explorer
// shows them.
//
// Registrations live in the machine's registry under
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\SyncRootManager: one key per id with
// the registration's settings and a NamespaceCLSID value, and a subkey UserSyncRoots whose values, named by
// user SIDs, hold each user's root path. They outlive the process until unregistered. A registered root is
// served by the platform from its registration on (its filter is there; on this machine its folder is
// mounted): placeholders can be created in it and a provider can connect to it.
//
// Every call returns an `Hresult` and fills its out-parameters on success only. Registering and unregistering
// can be failed on purpose by the platform's fault injection ("sync_root_manager.register" with the root's
// path, "sync_root_manager.unregister" with the id). Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::sync_root {

using win32::Hresult;

inline constexpr std::u16string_view kManagerKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

enum class HydrationPolicy : std::uint32_t { Partial = 0, Progressive = 1, Full = 2, AlwaysFull = 3 };
namespace hydration_modifier {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kValidationRequired = 0x1;
constexpr std::uint32_t kStreamingAllowed = 0x2;
constexpr std::uint32_t kAutoDehydrationAllowed = 0x4;
constexpr std::uint32_t kAllowFullRestartHydration = 0x8;
}
enum class PopulationPolicy : std::uint32_t { Full = 1, AlwaysFull = 2 };
namespace in_sync_policy {
constexpr std::uint32_t kDefault = 0;
constexpr std::uint32_t kFileCreationTime = 0x1;
constexpr std::uint32_t kFileReadOnlyAttribute = 0x2;
constexpr std::uint32_t kFileHiddenAttribute = 0x4;
constexpr std::uint32_t kFileSystemAttribute = 0x8;
constexpr std::uint32_t kDirectoryCreationTime = 0x10;
constexpr std::uint32_t kDirectoryReadOnlyAttribute = 0x20;
constexpr std::uint32_t kDirectoryHiddenAttribute = 0x40;
constexpr std::uint32_t kDirectorySystemAttribute = 0x80;
constexpr std::uint32_t kFileLastWriteTime = 0x100;
constexpr std::uint32_t kDirectoryLastWriteTime = 0x200;
}
enum class HardlinkPolicy : std::uint32_t { None = 0, Allowed = 1 };
enum class ProtectionMode : std::uint32_t { Unknown = 0, Personal = 1 };

struct SyncRootInfo {
  std::u16string id;
  std::u16string path;  // the root folder, a platform path
  std::u16string display_name_resource;
  std::u16string icon_resource;
  std::u16string provider_id;  // a GUID in braces
  std::u16string version;
  HydrationPolicy hydration_policy = HydrationPolicy::Partial;
  std::uint32_t hydration_policy_modifier = hydration_modifier::kNone;
  PopulationPolicy population_policy = PopulationPolicy::Full;
  std::uint32_t in_sync_policy = in_sync_policy::kDefault;
  HardlinkPolicy hardlink_policy = HardlinkPolicy::None;
  ProtectionMode protection_mode = ProtectionMode::Unknown;
  bool allow_pinning = false;
  bool show_siblings_as_group = false;
  friend bool operator==(const SyncRootInfo&, const SyncRootInfo&) = default;
};

// Registers (or registers again) the root of the current user, and serves it. The path must be an existing
// folder (kPathNotFound); an empty id is kInvalidArg. A folder that the current user registered under another
// id already is kAlreadyExists, and a folder inside another registered root of the user, or holding one, is
// kInvalidArg: one folder, one root. When the root cannot be served, nothing stays registered (kFail).
Hresult register_sync_root(const SyncRootInfo& info);
// Removes the registration and stops serving its root (kFileNotFound when there is none): the root's files
// with all their data are plain files in its folder again, placeholders without their data are gone.
Hresult unregister_sync_root(std::u16string_view id);
// Removes the registration whose root, for the current user, is `path` (kNotUnderSyncRoot when none is).
Hresult unregister_path(std::u16string_view path);
// The registration of `id` (its path: the current user's root).
Hresult get_sync_root_information(std::u16string_view id, SyncRootInfo* info);
// The registrations that have a root for the current user, in the order of their ids.
Hresult get_current_sync_roots(std::vector<SyncRootInfo>* roots);

}  // namespace ombrix_platform::sync_root
