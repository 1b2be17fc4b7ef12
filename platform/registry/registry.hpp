#pragma once
// The registry as programs reach it: keys opened from the predefined hives, named values read, written and
// deleted, subkeys enumerated, whole trees deleted.
//
// Key and value names compare without regard to case and keep the case they were created with; a key path
// separates its names with '\'; the empty value name is the key's default value. A key handle answers only
// what it was opened for (kAccessDenied otherwise); the predefined keys answer everything and are never
// closed. On this machine the registry is kept in the platform's home folder (a person can look at it there).
//
// Every call returns an `Hresult` (a Win32 error as its HRESULT: a missing key or value is kFileNotFound) and
// fills its out-parameters on success only. Writes and deletions can be failed on purpose by the platform's
// fault injection, by the function's name and the key's path ("HKEY_CURRENT_USER\Software\..."). Safe from
// any thread.

#include <cstdint>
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

// A key handle.
using Key = std::int64_t;
namespace hkey {
constexpr Key kClassesRoot = 0x80000000;
constexpr Key kCurrentUser = 0x80000001;
constexpr Key kLocalMachine = 0x80000002;
constexpr Key kUsers = 0x80000003;
}  // namespace hkey

// What a key is opened for.
namespace access {
constexpr std::uint32_t kQueryValue = 0x1;
constexpr std::uint32_t kSetValue = 0x2;
constexpr std::uint32_t kCreateSubKey = 0x4;
constexpr std::uint32_t kEnumerateSubKeys = 0x8;
constexpr std::uint32_t kRead = 0x20019;
constexpr std::uint32_t kWrite = 0x20006;
constexpr std::uint32_t kReadWrite = kRead | kWrite;  // 0x2001F
}  // namespace access

// The end of an enumeration.
constexpr Hresult kNoMoreItems = win32::from_win32(259);
// A key handle whose key was deleted since it was opened.
constexpr Hresult kKeyDeleted = win32::from_win32(1018);

// Opens the existing key `subkey` below `parent` (the parent itself for an empty `subkey`).
Hresult open_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key* out);
// Opens the key, creating it and every missing key above it first.
Hresult create_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key* out);
Hresult close_key(Key key);
// The name of the subkey at `index` in the key's current subkeys (in the order of their folded names);
// kNoMoreItems past the last. Needs kEnumerateSubKeys.
Hresult enum_key(Key key, std::uint32_t index, std::u16string* name);
// Needs kQueryValue.
Hresult query_value(Key key, std::u16string_view name, Value* out);
// Needs kSetValue.
Hresult set_value(Key key, std::u16string_view name, const Value& value);
Hresult delete_value(Key key, std::u16string_view name);
// Deletes `subkey` below `key` (the key's own subkeys and values for an empty `subkey`) with everything in it.
Hresult delete_tree(Key key, std::u16string_view subkey);

}  // namespace ombrix_platform::registry
