#pragma once
// The registry's store: hives of keys, each key holding named values and subkeys. The registry functions
// (registry.hpp) work on the machine's store; the sync-root manager and Explorer's verbs read it directly.
//
// Key and value names compare without regard to case (full Unicode lower-casing), keep the case they were
// created with, and a key path separates its names with '\'. The empty value name is the key's default value.
// A store is kept in memory, or also in a folder (`open`): one folder per key, so that a person can look at it,
// written through on every change.
//
// Errors are the platform's: a missing key or value is kFileNotFound, deleting a key that still has subkeys
// with `delete_key` is kAccessDenied. Safe from any thread. Internal to the platform: the program reaches the
// registry through registry.hpp alone.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.hpp"

namespace ombrix_platform::registry {

// The form in which names are compared.
std::u16string fold_case(std::u16string_view name);

class Registry {
 public:
  Registry();  // in memory only
  // Kept in `folder` as well (created when missing, private to the user); what is there already is read first.
  static std::expected<std::shared_ptr<Registry>, std::string> open(const std::filesystem::path& folder);
  ~Registry();

  // Creates the key and every missing key above it.
  Hresult create_key(Hive hive, std::u16string_view path);
  bool key_exists(Hive hive, std::u16string_view path) const;
  // The subkeys' names in the case they were created with, in the order of their folded names.
  std::expected<std::vector<std::u16string>, Hresult> subkeys(Hive hive, std::u16string_view path) const;
  std::expected<std::vector<std::u16string>, Hresult> value_names(Hive hive, std::u16string_view path) const;

  Hresult set_value(Hive hive, std::u16string_view path, std::u16string_view name, Value value);
  std::expected<Value, Hresult> get_value(Hive hive, std::u16string_view path, std::u16string_view name) const;
  // A string value's text; none when the value is missing or holds no string.
  std::optional<std::u16string> get_string(Hive hive, std::u16string_view path, std::u16string_view name) const;
  Hresult delete_value(Hive hive, std::u16string_view path, std::u16string_view name);
  // Deletes a key without subkeys.
  Hresult delete_key(Hive hive, std::u16string_view path);
  // Deletes a key with everything below it.
  Hresult delete_tree(Hive hive, std::u16string_view path);

 private:
  struct Key;
  Key* find(Hive hive, std::u16string_view path) const;
  void persist(Hive hive, std::u16string_view path) const;  // writes the key's folder; mu_ held
  void load(const std::filesystem::path& folder, Key& key);

  mutable std::mutex mu_;
  std::map<Hive, std::unique_ptr<Key>> hives_;
  std::optional<std::filesystem::path> folder_;
};

// The machine's store: the one the platform's host put in place (host.hpp says where it is kept); an empty
// one in memory until then.
std::shared_ptr<Registry> machine();
void install_machine(std::shared_ptr<Registry> registry);

}  // namespace ombrix_platform::registry
