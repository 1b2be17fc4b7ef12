#pragma once
// The registry: hives of keys, each key holding named values and subkeys.
//
// Key and value names compare without regard to case (letters of ASCII, Latin-1, Greek and Cyrillic), keep
// the case they were created with, and a key path separates its names with '\'. The empty value name is the
// key's default value. A registry is kept in memory, or also in a folder (`open`): one folder per key, so that
// a person can look at it, written through on every change.
//
// Errors are the platform's: a missing key or value is kFileNotFound, deleting a key that still has subkeys
// with `delete_key` is kAccessDenied. Safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::registry {

using win32::Hresult;

enum class Hive { ClassesRoot, CurrentUser, LocalMachine, Users };
std::string_view hive_name(Hive hive);  // "HKEY_CURRENT_USER", ...

enum class ValueType : std::uint32_t { String = 1, ExpandString = 2, Binary = 3, Dword = 4, Qword = 11 };

struct Value {
  ValueType type = ValueType::String;
  std::variant<std::u16string, std::uint32_t, std::uint64_t, std::vector<std::uint8_t>> data;

  static Value string(std::u16string text) { return Value{ValueType::String, std::move(text)}; }
  static Value dword(std::uint32_t n) { return Value{ValueType::Dword, n}; }
  const std::u16string* as_string() const { return std::get_if<std::u16string>(&data); }
  friend bool operator==(const Value&, const Value&) = default;
};

// The case-folded form of a name, as names are compared.
std::u16string fold_case(std::u16string_view name);

class Registry {
 public:
  Registry();  // in memory only
  // Kept in `folder` as well (created when missing); what is there already is read first.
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

// The registry of this machine: kept under $OMBRIX_PLATFORM_HOME/registry (default ~/.ombrix-platform), or
// the one a test installed with `set_machine`.
std::shared_ptr<Registry> machine();
void set_machine(std::shared_ptr<Registry> registry);

}  // namespace ombrix_platform::registry
