/*
 * Implements the store. Each hive is an in-memory tree of Key nodes whose maps are keyed by folded
 * names while keeping the spelling they were created with, and mu_ guards it all. A folder-backed
 * store first loads each hive's folder tree. After that, every change writes through: persist
 * rewrites the changed key's "values" file, and delete_tree removes the key's folder. On disk each
 * key is a folder under its parent's "keys" folder, named by folder_name. machine and
 * install_machine share one process-wide store behind their own mutex.
 */
#include "platform/registry/store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::registry {

namespace fs = std::filesystem;
namespace text = ombrix_core::text;

std::u16string fold_case(std::u16string_view name) { return text::unicode_lower(name); }

// Subkey maps are sorted by folded name, and that order is the one subkeys() returns. A value's
// pair keeps its name as first written, and `name` keeps the key's own spelling.
struct Registry::Key {
  std::u16string name;
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;                 // by folded name
  std::map<std::u16string, std::pair<std::u16string, Value>> values;      // by folded name
};

namespace {

// Empty names are skipped, so "A\\\\B\\" gives {"A", "B"}, and an empty path gives no names, which
// means the hive itself.
std::vector<std::u16string_view> split(std::u16string_view path) {
  std::vector<std::u16string_view> out;
  while (!path.empty()) {
    auto sep = path.find(u'\\');
    auto part = path.substr(0, sep);
    if (!part.empty()) out.push_back(part);
    if (sep == std::u16string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return out;
}

// A key name as a folder name: '/', '%', NUL and a leading '.' are percent-encoded.
std::string folder_name(std::u16string_view name) {
  std::string utf8 = text::utf8_from_utf16(name);
  // The first byte is encoded apart from the rest so that only a leading '.' is escaped: ".hidden"
  // has its dot encoded, "a.b" keeps it.
  std::string out = text::percent_encode(utf8.substr(0, 1), [](unsigned char c) { return c != '.' && c != '/' && c != '%' && c != 0; });
  // The min keeps substr in range for an empty name.
  return out + text::percent_encode(std::string_view(utf8).substr(std::min<std::size_t>(1, utf8.size())),
                                    [](unsigned char c) { return c != '/' && c != '%' && c != 0; });
}

std::u16string name_of_folder(std::string_view folder) { return text::utf16_from_utf8(text::percent_decode(folder)); }

// Writes one line, "type name data". Names and strings go as hex of UTF-8, so no field holds a
// space, and an empty field becomes "-" so that every line has three fields. A default value of
// DWORD 7 gives "4 - 7".
std::string encode_value(const std::u16string& name, const Value& v) {
  std::string data;
  if (auto s = std::get_if<std::u16string>(&v.data)) data = text::to_hex(text::utf8_from_utf16(*s));
  else if (auto d = std::get_if<std::uint32_t>(&v.data)) data = std::to_string(*d);
  else if (auto q = std::get_if<std::uint64_t>(&v.data)) data = std::to_string(*q);
  else if (auto b = std::get_if<std::vector<std::uint8_t>>(&v.data)) data = text::to_hex(std::span(b->data(), b->size()));
  std::string encoded_name = text::to_hex(text::utf8_from_utf16(name));
  return fmt::format("{} {} {}\n", static_cast<std::uint32_t>(v.type), encoded_name.empty() ? "-" : encoded_name,
                     data.empty() ? "-" : data);
}

// A line that lacks three fields or has an unknown type gives nullopt, and load skips it. Hex that
// does not decode falls back to empty text.
std::optional<std::pair<std::u16string, Value>> decode_value(const std::string& line) {
  std::istringstream in(line);
  std::uint32_t type = 0;
  std::string name, data;
  if (!(in >> type >> name >> data)) return std::nullopt;
  if (name == "-") name.clear();
  if (data == "-") data.clear();
  Value v{static_cast<ValueType>(type), std::u16string()};
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString: v.data = text::utf16_from_utf8(text::from_hex(data).value_or("")); break;
    case ValueType::Dword: v.data = static_cast<std::uint32_t>(std::strtoul(data.c_str(), nullptr, 10)); break;
    case ValueType::Qword: v.data = static_cast<std::uint64_t>(std::strtoull(data.c_str(), nullptr, 10)); break;
    case ValueType::Binary: {
      std::string bytes = text::from_hex(data).value_or("");
      v.data = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      break;
    }
    default: return std::nullopt;
  }
  return std::make_pair(text::utf16_from_utf8(text::from_hex(name).value_or("")), std::move(v));
}

}  // namespace

// Each of the four hives starts as an empty root key with an empty name.
Registry::Registry() {
  for (auto hive : {Hive::ClassesRoot, Hive::CurrentUser, Hive::LocalMachine, Hive::Users})
    hives_[hive] = std::make_unique<Key>();
}

Registry::~Registry() = default;

// Missing hive folders are not an error: the values file then fails to open and the directory
// iteration reports through `ec`, so a new folder loads as empty hives.
std::expected<std::shared_ptr<Registry>, std::string> Registry::open(const fs::path& folder) {
  auto registry = std::make_shared<Registry>();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);  // the user's own registry: nobody else reads it
  registry->folder_ = folder;
  for (auto& [hive, key] : registry->hives_) registry->load(folder / std::string(hive_name(hive)), *key);
  return registry;
}

// Loads the values first, then recurses into each folder under "keys". Plain files there are
// skipped, and each subkey's name is decoded back from its folder name.
void Registry::load(const fs::path& folder, Key& key) {
  std::ifstream values(folder / "values");
  for (std::string line; std::getline(values, line);)
    if (auto v = decode_value(line)) key.values[fold_case(v->first)] = std::move(*v);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder / "keys", ec)) {
    if (!entry.is_directory()) continue;
    auto sub = std::make_unique<Key>();
    sub->name = name_of_folder(entry.path().filename().string());
    load(entry.path(), *sub);
    key.subkeys[fold_case(sub->name)] = std::move(sub);
  }
}

// Callers hold mu_. An empty path returns the hive's root, and any missing name returns nullptr.
Registry::Key* Registry::find(Hive hive, std::u16string_view path) const {
  Key* key = hives_.at(hive).get();
  for (auto part : split(path)) {
    auto it = key->subkeys.find(fold_case(part));
    if (it == key->subkeys.end()) return nullptr;
    key = it->second.get();
  }
  return key;
}

// Callers must have made sure every key on `path` exists, because at() throws otherwise. The whole
// values file is written to values.tmp and then renamed over "values", so the old file is never
// truncated in place.
void Registry::persist(Hive hive, std::u16string_view path) const {
  if (!folder_) return;
  fs::path dir = *folder_ / std::string(hive_name(hive));
  Key* key = hives_.at(hive).get();
  for (auto part : split(path)) {
    key = key->subkeys.at(fold_case(part)).get();
    dir = dir / "keys" / folder_name(key->name);
  }
  std::error_code ec;
  // Also creates the key's own folder and its parents, so a key with no values or subkeys still
  // appears on disk.
  fs::create_directories(dir / "keys", ec);
  std::string text;
  for (const auto& [folded, value] : key->values) text += encode_value(value.first, value.second);
  fs::path tmp = dir / "values.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    out << text;
  }
  fs::rename(tmp, dir / "values", ec);
}

Hresult Registry::create_key(Hive hive, std::u16string_view path) {
  std::lock_guard lock(mu_);
  Key* key = hives_.at(hive).get();
  std::u16string so_far;
  for (auto part : split(path)) {
    // operator[] inserts an empty slot for a missing name, which the branch below fills. An
    // existing key keeps its first spelling.
    auto& slot = key->subkeys[fold_case(part)];
    // A separator goes only between names, so `so_far` is the path of the key just reached ("A",
    // then "A\\B"), and persist can walk it.
    so_far += so_far.empty() ? u"" : u"\\";
    so_far += part;
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = std::u16string(part);
      key = slot.get();
      // Only newly created keys are written. An empty path creates nothing and still returns kOk.
      persist(hive, so_far);
    } else {
      key = slot.get();
    }
  }
  return win32::kOk;
}

bool Registry::key_exists(Hive hive, std::u16string_view path) const {
  std::lock_guard lock(mu_);
  return find(hive, path) != nullptr;
}

std::expected<std::vector<std::u16string>, Hresult> Registry::subkeys(Hive hive, std::u16string_view path) const {
  std::lock_guard lock(mu_);
  Key* key = find(hive, path);
  if (!key) return std::unexpected(win32::kFileNotFound);
  std::vector<std::u16string> out;
  for (const auto& [folded, sub] : key->subkeys) out.push_back(sub->name);
  return out;
}

std::expected<std::vector<std::u16string>, Hresult> Registry::value_names(Hive hive, std::u16string_view path) const {
  std::lock_guard lock(mu_);
  Key* key = find(hive, path);
  if (!key) return std::unexpected(win32::kFileNotFound);
  std::vector<std::u16string> out;
  for (const auto& [folded, value] : key->values) out.push_back(value.first);
  return out;
}

Hresult Registry::set_value(Hive hive, std::u16string_view path, std::u16string_view name, Value value) {
  std::lock_guard lock(mu_);
  Key* key = find(hive, path);
  if (!key) return win32::kFileNotFound;
  auto folded = fold_case(name);
  auto it = key->values.find(folded);
  // A value written again keeps the case of its first name, as the registry does.
  std::u16string kept = it == key->values.end() ? std::u16string(name) : it->second.first;
  key->values[folded] = {std::move(kept), std::move(value)};
  persist(hive, path);
  return win32::kOk;
}

std::expected<Value, Hresult> Registry::get_value(Hive hive, std::u16string_view path, std::u16string_view name) const {
  std::lock_guard lock(mu_);
  Key* key = find(hive, path);
  if (!key) return std::unexpected(win32::kFileNotFound);
  auto it = key->values.find(fold_case(name));
  if (it == key->values.end()) return std::unexpected(win32::kFileNotFound);
  return it->second.second;
}

Hresult Registry::delete_value(Hive hive, std::u16string_view path, std::u16string_view name) {
  std::lock_guard lock(mu_);
  Key* key = find(hive, path);
  // erase returns the number of values removed, so 0 means the name was not there.
  if (!key || key->values.erase(fold_case(name)) == 0) return win32::kFileNotFound;
  persist(hive, path);
  return win32::kOk;
}

Hresult Registry::delete_key(Hive hive, std::u16string_view path) {
  {
    std::lock_guard lock(mu_);
    Key* key = find(hive, path);
    if (!key) return win32::kFileNotFound;
    if (!key->subkeys.empty()) return win32::kAccessDenied;
  }
  return delete_tree(hive, path);
}

Hresult Registry::delete_tree(Hive hive, std::u16string_view path) {
  std::lock_guard lock(mu_);
  auto parts = split(path);
  if (parts.empty()) return win32::kAccessDenied;  // a hive itself stays
  Key* parent = hives_.at(hive).get();
  // Builds the same folder layout as persist. With no folder it stays empty and is never used.
  fs::path dir = folder_ ? *folder_ / std::string(hive_name(hive)) : fs::path();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = parent->subkeys.find(fold_case(parts[i]));
    if (it == parent->subkeys.end()) return win32::kFileNotFound;
    parent = it->second.get();
    dir = dir / "keys" / folder_name(parent->name);
  }
  auto it = parent->subkeys.find(fold_case(parts.back()));
  if (it == parent->subkeys.end()) return win32::kFileNotFound;
  if (folder_) {
    std::error_code ec;
    fs::remove_all(dir / "keys" / folder_name(it->second->name), ec);
  }
  // Erasing the unique_ptr frees the whole subtree. The parent's values are unchanged, so its
  // values file is not rewritten.
  parent->subkeys.erase(it);
  return win32::kOk;
}

namespace {
std::mutex machine_mu;
std::shared_ptr<Registry>& machine_slot() {
  // Allocated and never deleted, so the store is never destroyed during static destruction.
  static std::shared_ptr<Registry>* slot = new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *slot;
}
}  // namespace

// Returns a copy of the pointer, so a caller keeps its store alive even if install_machine
// replaces it later.
std::shared_ptr<Registry> machine() {
  std::lock_guard lock(machine_mu);
  return machine_slot();
}

void install_machine(std::shared_ptr<Registry> registry) {
  std::lock_guard lock(machine_mu);
  machine_slot() = std::move(registry);
}

std::string_view hive_name(Hive hive) {
  switch (hive) {
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::Users: return "HKEY_USERS";
  }
  // Reached only for a value outside the four enumerators.
  return "HKEY_UNKNOWN";
}

std::optional<std::u16string> Registry::get_string(Hive hive, std::u16string_view path, std::u16string_view name) const {
  auto v = get_value(hive, path, name);
  // ExpandString data is also text, so it is returned here too. A DWORD gives nullopt.
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

}  // namespace ombrix_platform::registry
