/*
 * Keeps sync-root registrations in the LocalMachine hive under kManagerKey, one subkey per id
 * whose UserSyncRoots subkey maps user SIDs to root paths, and starts or stops the host serving
 * each root to match. Registering checks the folder against the current user's other roots, writes
 * every setting plus a CLSID derived from the id, records the root, and only then serves it.
 * Unregistering deletes the id's whole key and stops serving the user's root. Every public call
 * starts the host first, and reads turn missing values into zero or empty text.
 */
#include "platform/sync_root/sync_root.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "platform/host/host.hpp"
#include "platform/registry/store.hpp"
#include "platform/win32/identity.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::sync_root {

namespace {

namespace fs = std::filesystem;
using registry::Hive;
using registry::Value;

std::u16string key_of(std::u16string_view id) { return std::u16string(kManagerKey) + u"\\" + std::u16string(id); }

// A CLSID of the registration's own, the same for the same id.
std::u16string namespace_clsid(std::u16string_view id) {
  // Two 64-bit hashes of the id's UTF-16 units, differing in start value and the added 1, give 128
  // bits. They are printed as 8-4-4-4-12 upper-case hex digits in braces, 38 characters, so one id
  // always yields the same text.
  std::uint64_t h = 0xCBF29CE484222325ull, g = 0x84222325CBF29CE4ull;
  for (char16_t c : id) {
    h = (h ^ c) * 0x100000001B3ull;
    g = (g ^ c) * 0x100000001B3ull + 1;
  }
  return ombrix_core::text::utf16_from_utf8(
      fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", static_cast<std::uint32_t>(h >> 32),
                  static_cast<std::uint32_t>((h >> 16) & 0xFFFF), static_cast<std::uint32_t>(h & 0xFFFF),
                  static_cast<std::uint32_t>(g >> 48), g & 0xFFFFFFFFFFFFull));
}

// A missing value, or one not stored as a DWORD, reads as 0, so read() yields that field's zero
// value.
std::uint32_t number(const registry::Registry& r, const std::u16string& key, std::u16string_view name) {
  auto v = r.get_value(Hive::LocalMachine, key, name);
  if (!v) return 0;
  auto n = std::get_if<std::uint32_t>(&v->data);
  return n ? *n : 0;
}

// The current user's root of `id`, in its platform form; empty when the user has none.
std::u16string root_of(const registry::Registry& r, std::u16string_view id, const std::u16string& sid) {
  // A missing key or value gives empty text, which callers treat as "this user has no root here".
  return r.get_string(Hive::LocalMachine, key_of(id) + u"\\UserSyncRoots", sid).value_or(std::u16string());
}

// Whether one of two local folders holds the other (or they are one).
bool nested(const fs::path& a, const fs::path& b) {
  // Compares whole path components, not characters. /s/root against /s/root/inner runs out of a
  // first, so they are nested. /s/root against /s/rootx differs at the last component with neither
  // exhausted, so they are not nested. Equal paths also count as nested.
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ai == a.end() || bi == b.end();
}

// path is this user's root only; it is empty when another user registered the id.
SyncRootInfo read(const registry::Registry& r, std::u16string_view id, const std::u16string& sid) {
  auto key = key_of(id);
  auto text = [&](std::u16string_view name) {
    return r.get_string(Hive::LocalMachine, key, name).value_or(std::u16string());
  };
  SyncRootInfo info;
  info.id = std::u16string(id);
  info.path = root_of(r, id, sid);
  info.display_name_resource = text(u"DisplayNameResource");
  info.icon_resource = text(u"IconResource");
  info.provider_id = text(u"ProviderId");
  info.version = text(u"Version");
  info.hydration_policy = static_cast<HydrationPolicy>(number(r, key, u"HydrationPolicy"));
  info.hydration_policy_modifier = number(r, key, u"HydrationPolicyModifier");
  info.population_policy = static_cast<PopulationPolicy>(number(r, key, u"PopulationPolicy"));
  info.in_sync_policy = number(r, key, u"InSyncPolicy");
  info.hardlink_policy = static_cast<HardlinkPolicy>(number(r, key, u"HardlinkPolicy"));
  info.protection_mode = static_cast<ProtectionMode>(number(r, key, u"ProtectionMode"));
  info.allow_pinning = number(r, key, u"AllowPinning") != 0;
  info.show_siblings_as_group = number(r, key, u"ShowSiblingsAsGroup") != 0;
  return info;
}

// Empty when the manager key is absent or cannot be listed; otherwise, in the order subkeys()
// gives.
std::vector<std::u16string> ids(const registry::Registry& r) {
  return r.subkeys(Hive::LocalMachine, kManagerKey).value_or(std::vector<std::u16string>{});
}

}  // namespace

Hresult register_sync_root(const SyncRootInfo& info) {
  host::start();
  // The injected fault is checked before any validation, keyed by the root's path as given.
  if (auto injected = faults::check("sync_root_manager.register", info.path)) return *injected;
  if (info.id.empty()) return win32::kInvalidArg;
  fs::path root = win32::local_path(info.path);
  std::error_code ec;
  // The error_code overload does not throw: a missing path and a path that is not a folder both
  // give kPathNotFound.
  if (!fs::is_directory(root, ec)) return win32::kPathNotFound;
  std::u16string sid;
  if (Hresult hr = win32::current_user_sid(&sid); win32::failed(hr)) return hr;
  auto r = registry::machine();
  for (const auto& other : ids(*r)) {
    // The same id, compared case-folded, is skipped, so registering it again for the same folder
    // passes these checks.
    if (registry::fold_case(other) == registry::fold_case(info.id)) continue;
    auto theirs = root_of(*r, other, sid);
    if (theirs.empty()) continue;
    fs::path their_root = win32::local_path(theirs);
    // Equality is tested before nested(), since nested() also holds for equal paths and would give
    // kInvalidArg instead.
    if (their_root == root) return win32::kAlreadyExists;
    if (nested(their_root, root)) return win32::kInvalidArg;
  }
  auto key = key_of(info.id);
  // Read before anything is written, so a re-registration for a different folder can stop serving
  // the old one below.
  std::u16string before = root_of(*r, info.id, sid);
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
  // Stops at the first failing write; values already written remain.
  for (const auto& [name, value] : values)
    if (Hresult hr = r->set_value(Hive::LocalMachine, key, name, value); win32::failed(hr)) return hr;
  if (Hresult hr = r->set_value(Hive::LocalMachine, key + u"\\UserSyncRoots", sid,
                                Value::string(win32::platform_path(root)));
      win32::failed(hr))
    return hr;
  // Registered again for another folder: the old one is no longer served.
  if (!before.empty() && win32::local_path(before) != root) host::unserve(win32::local_path(before), false);
  // On a serve failure the id's whole key is deleted, so no registration is left, even one that
  // existed before this call.
  if (Hresult hr = host::serve(info.id, root); win32::failed(hr)) {
    r->delete_tree(Hive::LocalMachine, key);
    return hr;
  }
  return win32::kOk;
}

namespace {
// A failed SID lookup leaves sid empty. The key is still deleted, but no root is unserved. An
// unknown id gives delete_tree's error, which the tests expect to be kFileNotFound.
Hresult unregister_id(std::u16string_view id) {
  if (id.empty()) return win32::kInvalidArg;
  auto r = registry::machine();
  std::u16string sid;
  win32::current_user_sid(&sid);
  std::u16string root = sid.empty() ? std::u16string() : root_of(*r, id, sid);
  // The root is read before this deletion, because deleting the key removes the UserSyncRoots
  // value that names it.
  if (Hresult hr = r->delete_tree(Hive::LocalMachine, key_of(id)); win32::failed(hr)) return hr;
  if (!root.empty()) host::unserve(win32::local_path(root), true);
  return win32::kOk;
}
}  // namespace

Hresult unregister_sync_root(std::u16string_view id) {
  host::start();
  if (auto injected = faults::check("sync_root_manager.unregister", id)) return *injected;
  return unregister_id(id);
}

// Both sides go through local_path, so any platform spelling of the folder matches. The first id
// whose root for this user equals it is removed. No "sync_root_manager.unregister" fault is
// checked on this path.
Hresult unregister_path(std::u16string_view path) {
  host::start();
  std::u16string sid;
  if (Hresult hr = win32::current_user_sid(&sid); win32::failed(hr)) return hr;
  auto wanted = win32::local_path(path);
  auto r = registry::machine();
  for (const auto& id : ids(*r)) {
    auto root = root_of(*r, id, sid);
    if (!root.empty() && win32::local_path(root) == wanted) return unregister_id(id);
  }
  return win32::kNotUnderSyncRoot;
}

Hresult get_sync_root_information(std::u16string_view id, SyncRootInfo* info) {
  host::start();
  auto r = registry::machine();
  // An empty id or a missing key gives kFileNotFound. A null info makes this a pure existence
  // check.
  if (id.empty() || !r->key_exists(Hive::LocalMachine, key_of(id))) return win32::kFileNotFound;
  std::u16string sid;
  if (Hresult hr = win32::current_user_sid(&sid); win32::failed(hr)) return hr;
  if (info) *info = read(*r, id, sid);
  return win32::kOk;
}

Hresult get_current_sync_roots(std::vector<SyncRootInfo>* roots) {
  host::start();
  std::u16string sid;
  if (Hresult hr = win32::current_user_sid(&sid); win32::failed(hr)) return hr;
  auto r = registry::machine();
  std::vector<SyncRootInfo> out;
  for (const auto& id : ids(*r))
    if (!root_of(*r, id, sid).empty()) out.push_back(read(*r, id, sid));
  if (roots) *roots = std::move(out);
  return win32::kOk;
}

}  // namespace ombrix_platform::sync_root
