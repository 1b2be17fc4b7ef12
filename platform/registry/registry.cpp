#include "platform/registry/registry.hpp"

#include <optional>

#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "platform/host/host.hpp"
#include "platform/registry/autostart.hpp"
#include "platform/registry/store.hpp"
#include "platform/win32/handle_table.hpp"

namespace ombrix_platform::registry {

namespace {

struct Open {
  Hive hive = Hive::CurrentUser;
  std::u16string path;  // below the hive; empty for the hive's root
  std::uint32_t access = 0;
};

win32::HandleTable<Open>& handles() {
  // Never destroyed: a detached platform thread (the watcher, the viewer) may still call in while the process exits.
  static auto* table = new win32::HandleTable<Open>(0x1000);
  return *table;
}

std::optional<Open> find(Key key) {
  switch (key) {
    case hkey::kClassesRoot: return Open{Hive::ClassesRoot, {}, ~0u};
    case hkey::kCurrentUser: return Open{Hive::CurrentUser, {}, ~0u};
    case hkey::kLocalMachine: return Open{Hive::LocalMachine, {}, ~0u};
    case hkey::kUsers: return Open{Hive::Users, {}, ~0u};
    default: break;
  }
  return handles().get(key);
}

std::u16string below(const std::u16string& path, std::u16string_view subkey) {
  if (path.empty()) return std::u16string(subkey);
  if (subkey.empty()) return path;
  return path + u"\\" + std::u16string(subkey);
}

// The key's full path as faults name it.
std::u16string fault_path(Hive hive, const std::u16string& path) {
  return below(ombrix_core::text::utf16_from_utf8(hive_name(hive)), path);
}

// Runs `call` on an open key that was opened for `needed` (0: any access), and that still exists.
template <class Call>
Hresult on_key(Key key, std::uint32_t needed, Call call) {
  host::start();
  auto open = find(key);
  if (!open) return win32::kInvalidHandle;
  if ((open->access & needed) != needed) return win32::kAccessDenied;
  auto store = machine();
  if (!store->key_exists(open->hive, open->path)) return kKeyDeleted;
  return call(*store, *open);
}

Hresult open_with(Key parent, std::u16string_view subkey, std::uint32_t access, Key* out, bool create) {
  if (!out) return win32::kInvalidArg;
  return on_key(parent, create ? access::kCreateSubKey : 0, [&](Registry& store, const Open& at) {
    std::u16string path = below(at.path, subkey);
    if (create) {
      if (auto hr = faults::check("create_key", fault_path(at.hive, path))) return *hr;
      if (Hresult hr = store.create_key(at.hive, path); win32::failed(hr)) return hr;
    } else if (!store.key_exists(at.hive, path)) {
      return win32::kFileNotFound;
    }
    *out = handles().add(Open{at.hive, std::move(path), access});
    return win32::kOk;
  });
}

// A value's name in the case it was created with (the autostart entry is named after it); `name` itself when
// there is no such value.
std::u16string stored_name(const Registry& store, Hive hive, const std::u16string& path, std::u16string_view name) {
  std::u16string folded = fold_case(name);
  for (const auto& stored : store.value_names(hive, path).value_or(std::vector<std::u16string>{}))
    if (fold_case(stored) == folded) return stored;
  return std::u16string(name);
}

}  // namespace

Hresult open_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key* out) {
  return open_with(parent, subkey, access, out, false);
}

Hresult create_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key* out) {
  return open_with(parent, subkey, access, out, true);
}

Hresult close_key(Key key) {
  if (key >= hkey::kClassesRoot && key <= hkey::kUsers) return win32::kOk;
  return handles().take(key) ? win32::kOk : win32::kInvalidHandle;
}

Hresult enum_key(Key key, std::uint32_t index, std::u16string* name) {
  return on_key(key, access::kEnumerateSubKeys, [&](Registry& store, const Open& at) {
    auto names = store.subkeys(at.hive, at.path);
    if (!names) return names.error();
    if (index >= names->size()) return kNoMoreItems;
    if (name) *name = (*names)[index];
    return win32::kOk;
  });
}

Hresult query_value(Key key, std::u16string_view name, Value* out) {
  return on_key(key, access::kQueryValue, [&](Registry& store, const Open& at) {
    auto value = store.get_value(at.hive, at.path, name);
    if (!value) return value.error();
    if (out) *out = std::move(*value);
    return win32::kOk;
  });
}

Hresult set_value(Key key, std::u16string_view name, const Value& value) {
  return on_key(key, access::kSetValue, [&](Registry& store, const Open& at) {
    if (auto hr = faults::check("set_value", fault_path(at.hive, at.path))) return *hr;
    Hresult hr = store.set_value(at.hive, at.path, name, value);
    if (win32::succeeded(hr) && autostart::is_run_key(at.hive, at.path))
      autostart::reflect(stored_name(store, at.hive, at.path, name), &value);
    return hr;
  });
}

Hresult delete_value(Key key, std::u16string_view name) {
  return on_key(key, access::kSetValue, [&](Registry& store, const Open& at) {
    if (auto hr = faults::check("delete_value", fault_path(at.hive, at.path))) return *hr;
    std::u16string stored = stored_name(store, at.hive, at.path, name);
    Hresult hr = store.delete_value(at.hive, at.path, name);
    if (win32::succeeded(hr) && autostart::is_run_key(at.hive, at.path)) autostart::reflect(stored, nullptr);
    return hr;
  });
}

Hresult delete_tree(Key key, std::u16string_view subkey) {
  return on_key(key, 0, [&](Registry& store, const Open& at) {
    std::u16string path = below(at.path, subkey);
    if (auto hr = faults::check("delete_tree", fault_path(at.hive, path))) return *hr;
    // The Run values that go with the tree take their autostart entries with them.
    if (autostart::holds_run_key(at.hive, path)) {
      for (const auto& value :
           store.value_names(at.hive, autostart::kRunKey).value_or(std::vector<std::u16string>{}))
        autostart::reflect(value, nullptr);
    }
    if (!subkey.empty()) return store.delete_tree(at.hive, path);
    // The key itself stays; what is in it goes.
    auto names = store.subkeys(at.hive, path);
    auto values = store.value_names(at.hive, path);
    if (!names || !values) return win32::kFileNotFound;
    for (const auto& sub : *names) store.delete_tree(at.hive, below(path, sub));
    for (const auto& value : *values) store.delete_value(at.hive, path, value);
    return win32::kOk;
  });
}

}  // namespace ombrix_platform::registry
