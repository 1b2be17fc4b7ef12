/*
 * Registers this process's sync roots with the system's sync-root manager and cleans up ones left
 * behind. `id_of` builds each id from the provider name, the user's SID, the account without its
 * password and a hash of the lowered absolute root, with '!' keeping the fields apart. `vacuum`
 * and `replace_earlier` pick stale ids from the manager's registry key or from the live sync-root
 * list and hand them to `sweep`, which unregisters and logs each one. `namespace_path` maps a path
 * under a registered root to its shell namespace path, and `set_autostart` toggles the user's Run
 * value.
 */
#include "ombrix-windows/wire/shell.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/platform_error.hpp"
#include "ombrix-windows/wire/registry_key.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/identity.hpp"

namespace ombrix_windows::wire::shell {

namespace {

namespace log = ombrix_core::log;
namespace reg = ombrix_platform::registry;
namespace sr = ombrix_platform::sync_root;
namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;

constexpr std::string_view kTarget = "ombrix_windows::wire::shell";

// The names of the sync-root manager's registrations, in the registry's order; none when its key cannot be
// read.
std::optional<std::vector<std::u16string>> registered_ids(RegistryKey& manager) {
  // The key is opened into the caller's `RegistryKey`, so the caller can keep reading subkeys
  // through it afterwards. Entries are enumerated by index until `kNoMoreItems`; any other failure
  // discards the partial list.
  if (win32::failed(manager.open(reg::hkey::kLocalMachine, sr::kManagerKey, reg::access::kRead))) return std::nullopt;
  std::vector<std::u16string> ids;
  for (std::uint32_t i = 0;; ++i) {
    std::u16string name;
    win32::Hresult hr = reg::enum_key(manager.get(), i, &name);
    if (hr == reg::kNoMoreItems) return ids;
    if (win32::failed(hr)) return std::nullopt;
    ids.push_back(std::move(name));
  }
}

// A string value, or none.
std::optional<std::u16string> string_value(reg::Key parent, std::u16string_view subkey, std::u16string_view name) {
  RegistryKey key;
  if (win32::failed(key.open(parent, subkey, reg::access::kRead))) return std::nullopt;
  reg::Value value;
  // A value of any non-string type counts as none.
  if (win32::failed(reg::query_value(key.get(), name, &value)) || !value.as_string()) return std::nullopt;
  return *value.as_string();
}

// '!' separates the fields of an id, so it is replaced in the provider name and the account; for
// example "my!prov" becomes "my_prov", and each id still splits into exactly three fields.
std::string bangs_made_underscores(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '!') c = '_';
  return out;
}

// The low 32 bits of the 64-bit FNV-1a hash.
std::uint32_t root_hash(std::string_view bytes) {
  // Each byte is XORed in and then multiplied by the FNV prime, wrapping at 64 bits. Only the low
  // 32 bits are kept, and `id_of` prints them as 8 hex digits.
  std::uint64_t h = 0xCBF29CE484222325u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3u;
  }
  return static_cast<std::uint32_t>(h);
}

// Unregisters each of `ids` in turn, each logged.
void sweep(const std::vector<std::u16string>& ids) {
  for (const auto& id : ids) {
    std::string name = text::utf8_from_utf16(id);
    // This is this namespace's own `unregister`; a failure is only warned, and the sweep goes on
    // to the next id.
    if (auto done = unregister(name))
      log::info(kTarget, "swept stale sync root {}", name);
    else
      log::warn(kTarget, "sweep {}: {}", name, done.error().text);
  }
}

}  // namespace

// Splits at the last '@' and drops everything from the first ':' before it. For example
// "ann:pw@host" gives "ann@host" and "a:b:c@h" gives "a@h"; text with no '@', or no ':' before it,
// is returned unchanged.
std::string without_password(std::string_view account) {
  std::size_t at = account.rfind('@');
  if (at == std::string_view::npos) return std::string(account);
  std::size_t colon = account.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(account);
  return fmt::format("{}{}", account.substr(0, colon), account.substr(at));
}

std::string id_of(std::string_view provider_name, std::string_view sid, std::string_view account,
                  std::string_view lowered_root) {
  // For example, provider "my!prov", SID S and account "ann:pw@h" give "my_prov!S!ann@h." followed
  // by the root's hash.
  return fmt::format("{}!{}!{}.{:08x}", bangs_made_underscores(provider_name), sid,
                     bangs_made_underscores(without_password(account)), root_hash(lowered_root));
}

std::string default_icon() {
  const char* root = std::getenv("SystemRoot");
  // SystemRoot is used only when it is set and valid UTF-8; otherwise the default Windows folder
  // is used.
  std::string_view folder = root && ombrix_core::text::is_utf8(root) ? std::string_view(root) : "C:\\Windows";
  return fmt::format("{}\\system32\\imageres.dll,-3", folder);
}

// The executable path is quoted, so a path with spaces stays one token in the Run command.
std::u16string autostart_command(std::u16string_view executable) { return u"\"" + std::u16string(executable) + u"\""; }

IoResult<std::string> current_user_sid() {
  std::u16string sid;
  if (win32::Hresult hr = win32::current_user_sid(&sid); win32::failed(hr)) return platform_error(hr);
  // Strict conversion rejects unpaired surrogates instead of replacing them.
  auto text = text::utf8_from_utf16_strict(sid);
  if (!text) return std::unexpected(IoError::other("invalid UTF-16 in the user's SID"));
  return *text;
}

IoResult<std::string> sync_root_id(std::string_view provider_name, std::string_view account, std::u16string_view root) {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(sid.error());
  auto absolute_root = absolute(root);
  if (!absolute_root) return std::unexpected(absolute_root.error());
  // The root is made absolute and Unicode-lowered before hashing, so a relative spelling or a
  // different case of the same folder gives the same id.
  return id_of(provider_name, *sid, account, text::unicode_lower(text::utf8_from_utf16(*absolute_root)));
}

IoResult<void> register_root(std::u16string_view root, const Registration& registration) {
  // The same absolute path is logged and registered.
  auto absolute_root = absolute(root);
  if (!absolute_root) return std::unexpected(absolute_root.error());
  log::debug(kTarget, "shell register id={} root={} icon={}", registration.id, text::utf8_from_utf16(*absolute_root),
             registration.icon);
  sr::SyncRootInfo info{
      .id = text::utf16_from_utf8(registration.id),
      .path = *absolute_root,
      .display_name_resource = text::utf16_from_utf8(registration.display_name),
      .icon_resource = text::utf16_from_utf8(registration.icon),
      .provider_id = text::utf16_from_utf8(registration.provider_id),
      .version = u"0.1.0",
      .hydration_policy = sr::HydrationPolicy::Full,
      .hydration_policy_modifier = sr::hydration_modifier::kNone,
      .population_policy = sr::PopulationPolicy::Full,
      .in_sync_policy = sr::in_sync_policy::kFileLastWriteTime,
      .hardlink_policy = sr::HardlinkPolicy::None,
      .protection_mode = sr::ProtectionMode::Unknown,
      .allow_pinning = registration.allow_pinning,
      .show_siblings_as_group = false,
  };
  // A refused registration is returned as the platform error for its HRESULT.
  if (win32::Hresult hr = sr::register_sync_root(info); win32::failed(hr)) return platform_error(hr);
  return {};
}

IoResult<void> unregister(std::string_view id) {
  if (win32::Hresult hr = sr::unregister_sync_root(text::utf16_from_utf8(id)); win32::failed(hr))
    return platform_error(hr);
  return {};
}

void vacuum(std::string_view provider_name, std::string_view keep) {
  // The trailing '!' keeps "prov" from matching ids of a provider named "prov2".
  std::u16string prefix = text::utf16_from_utf8(fmt::format("{}!", bangs_made_underscores(provider_name)));
  std::u16string kept = text::utf16_from_utf8(keep);
  std::vector<std::u16string> stale;
  {
    RegistryKey manager;
    auto ids = registered_ids(manager);
    if (!ids) return;
    for (auto& id : *ids)
      if (id.starts_with(prefix) && id != kept) stale.push_back(std::move(id));
  }
  sweep(stale);
}

void replace_earlier(std::u16string_view root, std::string_view keep) {
  // If the root cannot be made absolute or the sync roots cannot be listed, nothing is swept.
  auto folder = absolute(root);
  if (!folder) return;
  std::vector<sr::SyncRootInfo> roots;
  if (win32::failed(sr::get_current_sync_roots(&roots))) return;
  const std::u16string kept = text::utf16_from_utf8(keep);
  const std::string ours(kProviderId);
  std::vector<std::u16string> earlier;
  for (auto& info : roots) {
    // Skips the id being kept and roots of other providers; the provider id is compared without
    // regard to case.
    if (info.id == kept || !text::iequals(text::utf8_from_utf16(info.provider_id), ours)) continue;
    auto rest = below(info.path, *folder);
    // Only a root at exactly this folder is earlier: an empty remainder means the paths are equal,
    // so roots above or below it stay.
    if (rest && rest->is_root()) earlier.push_back(std::move(info.id));
  }
  sweep(earlier);
}

std::optional<std::u16string> namespace_path(std::u16string_view path) {
  std::u16string sid;
  if (win32::failed(win32::current_user_sid(&sid))) return std::nullopt;
  RegistryKey manager;
  auto ids = registered_ids(manager);
  if (!ids) return std::nullopt;
  // The first registration in registry order whose root contains the path wins.
  for (const auto& id : *ids) {
    // The current user's root for a registration is the value named by the user's SID under its
    // UserSyncRoots key.
    auto root = string_value(manager.get(), id + u"\\UserSyncRoots", sid);
    if (!root) continue;
    auto rest = below(*root, path);
    if (!rest) continue;
    auto clsid = string_value(manager.get(), id, u"NamespaceCLSID");
    if (!clsid) continue;
    // The remainder uses '/' and becomes '\' here; for example root C:\R and path C:\R\a\b give
    // "::", the CLSID, and "\a\b".
    std::u16string tail = text::utf16_from_utf8(rest->str());
    for (char16_t& c : tail)
      if (c == u'/') c = u'\\';
    return u"::" + *clsid + u"\\" + tail;
  }
  return std::nullopt;
}

IoResult<void> set_autostart(bool on) {
  RegistryKey run;
  if (on) {
    // Turning autostart on creates the Run key when it is missing.
    if (win32::Hresult hr = run.open(reg::hkey::kCurrentUser, kRunKey, reg::access::kReadWrite, true); win32::failed(hr))
      return platform_error(hr);
    std::u16string executable;
    if (win32::Hresult hr = win32::executable_path(&executable); win32::failed(hr)) return platform_error(hr);
    if (win32::Hresult hr = reg::set_value(run.get(), kAutostartValue, reg::Value::string(autostart_command(executable)));
        win32::failed(hr))
      return platform_error(hr);
    return {};
  }
  // A missing value, or one that is not a string, leaves nothing to delete and counts as success;
  // only then is the key opened for writing, without creating it.
  if (!string_value(reg::hkey::kCurrentUser, kRunKey, kAutostartValue)) return {};
  if (win32::Hresult hr = run.open(reg::hkey::kCurrentUser, kRunKey, reg::access::kReadWrite); win32::failed(hr))
    return platform_error(hr);
  if (win32::Hresult hr = reg::delete_value(run.get(), kAutostartValue); win32::failed(hr)) return platform_error(hr);
  return {};
}

}  // namespace ombrix_windows::wire::shell
