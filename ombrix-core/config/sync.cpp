#include "ombrix-core/config/sync.hpp"

#include "ombrix-core/config/toml.hpp"

namespace ombrix_core::config {
namespace {

// The key `key` of the table `sync`; null when `sync` is absent or not a table, or the key is absent.
const toml::node* sync_value(const toml::table& doc, std::string_view key) {
  const toml::node* sync = doc.get("sync");
  if (sync == nullptr || !sync->is_table()) return nullptr;
  return sync->as_table()->get(key);
}

}  // namespace

Ignore::Ignore() : names_{"node_modules", ".DS_Store", "Thumbs.db", "desktop.ini"} {}

Ignore::Ignore(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) names_.emplace(name);
}

bool Ignore::matches(const RelPath& path) const {
  std::string_view rest = path.view();
  if (rest.empty()) return false;  // the root has no component; an empty name matches nothing
  for (;;) {
    std::size_t slash = rest.find('/');
    if (names_.contains(rest.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

bool ledger_wal(const std::filesystem::path& dir) {
  auto doc = read_document(dir);
  if (!doc) return true;
  const toml::node* value = sync_value(*doc, "ledger_wal");
  if (value == nullptr || !value->is_boolean()) return true;
  return value->as_boolean()->get();
}

Ignore ignore(const std::filesystem::path& dir) {
  auto doc = read_document(dir);
  if (!doc) return Ignore::defaults();
  const toml::node* value = sync_value(*doc, "ignore");
  if (value == nullptr || !value->is_array()) return Ignore::defaults();
  std::set<std::string, std::less<>> names;
  for (const toml::node& element : *value->as_array()) {
    if (!element.is_string()) return Ignore::defaults();
    names.insert(element.as_string()->get());
  }
  return Ignore(std::move(names));
}

}  // namespace ombrix_core::config
