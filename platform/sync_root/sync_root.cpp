#include "platform/sync_root/sync_root.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "platform/registry/registry.hpp"
#include "platform/win32/identity.hpp"
#include "platform/win32/wide.hpp"

namespace ombrix_platform::sync_root {

namespace {

using registry::Hive;
using registry::Value;

std::u16string key_of(std::u16string_view id) { return std::u16string(kManagerKey) + u"\\" + std::u16string(id); }

// A CLSID of the registration's own, the same for the same id.
std::u16string namespace_clsid(std::u16string_view id) {
  std::uint64_t h = 0xCBF29CE484222325ull, g = 0x84222325CBF29CE4ull;
  for (char16_t c : id) {
    h = (h ^ c) * 0x100000001B3ull;
    g = (g ^ c) * 0x100000001B3ull + 1;
  }
  return win32::widen(fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", static_cast<std::uint32_t>(h >> 32),
                                  static_cast<std::uint32_t>((h >> 16) & 0xFFFF), static_cast<std::uint32_t>(h & 0xFFFF),
                                  static_cast<std::uint32_t>(g >> 48), g & 0xFFFFFFFFFFFFull));
}

std::u16string text(const registry::Registry& r, const std::u16string& key, std::u16string_view name) {
  auto v = r.get_value(Hive::LocalMachine, key, name);
  return v && v->as_string() ? *v->as_string() : std::u16string();
}

std::uint32_t number(const registry::Registry& r, const std::u16string& key, std::u16string_view name) {
  auto v = r.get_value(Hive::LocalMachine, key, name);
  if (!v) return 0;
  auto n = std::get_if<std::uint32_t>(&v->data);
  return n ? *n : 0;
}

}  // namespace

Hresult register_sync_root(const SyncRootInfo& info) {
  if (info.id.empty()) return win32::kInvalidArg;
  std::error_code ec;
  if (!std::filesystem::is_directory(win32::local_path(info.path), ec)) return win32::kPathNotFound;
  auto sid = win32::current_user_sid();
  if (!sid) return sid.error();
  auto r = registry::machine();
  auto key = key_of(info.id);
  if (Hresult hr = r->create_key(Hive::LocalMachine, key + u"\\UserSyncRoots"); win32::failed(hr)) return hr;
  const std::pair<std::u16string_view, Value> values[] = {
      {u"DisplayNameResource", Value::string(info.display_name_resource)},
      {u"IconResource", Value::string(info.icon_resource)},
      {u"ProviderId", Value::string(info.provider_id)},
      {u"Version", Value::string(info.version)},
      {u"HydrationPolicy", Value::dword(static_cast<std::uint32_t>(info.hydration_policy))},
      {u"HydrationPolicyModifier", Value::dword(info.hydration_policy_modifier)},
      {u"PopulationPolicy", Value::dword(static_cast<std::uint32_t>(info.population_policy))},
      {u"InSyncPolicy", Value::dword(info.in_sync_policy)},
      {u"HardlinkPolicy", Value::dword(static_cast<std::uint32_t>(info.hardlink_policy))},
      {u"ProtectionMode", Value::dword(static_cast<std::uint32_t>(info.protection_mode))},
      {u"AllowPinning", Value::dword(info.allow_pinning ? 1 : 0)},
      {u"ShowSiblingsAsGroup", Value::dword(info.show_siblings_as_group ? 1 : 0)},
      {u"NamespaceCLSID", Value::string(namespace_clsid(info.id))},
  };
  for (const auto& [name, value] : values)
    if (Hresult hr = r->set_value(Hive::LocalMachine, key, name, value); win32::failed(hr)) return hr;
  return r->set_value(Hive::LocalMachine, key + u"\\UserSyncRoots", *sid,
                      Value::string(win32::platform_path(win32::local_path(info.path))));
}

Hresult unregister_sync_root(std::u16string_view id) {
  if (id.empty()) return win32::kInvalidArg;
  return registry::machine()->delete_tree(Hive::LocalMachine, key_of(id));
}

Hresult unregister_path(std::u16string_view path) {
  auto sid = win32::current_user_sid();
  if (!sid) return sid.error();
  auto wanted = win32::platform_path(win32::local_path(path));
  auto r = registry::machine();
  for (const auto& id : registered_ids()) {
    auto root = r->get_value(Hive::LocalMachine, key_of(id) + u"\\UserSyncRoots", *sid);
    if (root && root->as_string() && *root->as_string() == wanted) return unregister_sync_root(id);
  }
  return win32::kNotUnderSyncRoot;
}

std::optional<SyncRootInfo> registration(std::u16string_view id) {
  auto r = registry::machine();
  auto key = key_of(id);
  if (id.empty() || !r->key_exists(Hive::LocalMachine, key)) return std::nullopt;
  SyncRootInfo info;
  info.id = std::u16string(id);
  if (auto sid = win32::current_user_sid()) info.path = text(*r, key + u"\\UserSyncRoots", *sid);
  info.display_name_resource = text(*r, key, u"DisplayNameResource");
  info.icon_resource = text(*r, key, u"IconResource");
  info.provider_id = text(*r, key, u"ProviderId");
  info.version = text(*r, key, u"Version");
  info.hydration_policy = static_cast<HydrationPolicy>(number(*r, key, u"HydrationPolicy"));
  info.hydration_policy_modifier = number(*r, key, u"HydrationPolicyModifier");
  info.population_policy = static_cast<PopulationPolicy>(number(*r, key, u"PopulationPolicy"));
  info.in_sync_policy = number(*r, key, u"InSyncPolicy");
  info.hardlink_policy = static_cast<HardlinkPolicy>(number(*r, key, u"HardlinkPolicy"));
  info.protection_mode = static_cast<ProtectionMode>(number(*r, key, u"ProtectionMode"));
  info.allow_pinning = number(*r, key, u"AllowPinning") != 0;
  info.show_siblings_as_group = number(*r, key, u"ShowSiblingsAsGroup") != 0;
  return info;
}

std::vector<std::u16string> registered_ids() {
  return registry::machine()->subkeys(Hive::LocalMachine, kManagerKey).value_or(std::vector<std::u16string>{});
}

}  // namespace ombrix_platform::sync_root
