/*
 * Reads the program's settings from TOML text into AppConfig. ombrix-core's parse_document turns
 * the text into a document, read_windows walks the table `windows` key by key and hands each value
 * to a typed reader, and ombrix-core's read_features reads `features`. Readers return the value or
 * a message naming the key and its position, take moves either into place, and the first bad key
 * ends the read. load puts the file read in front and treats a missing file as the defaults.
 */
#include "ombrix-windows/config.hpp"

#include <fmt/format.h>

#include "ombrix-core/config/toml.hpp"

namespace ombrix_windows::config {
namespace {

namespace core_config = ombrix_core::config;

// A read value, or the message to show the user.
template <class T>
using Read = std::expected<T, std::string>;

std::string wrong_type(const toml::node& value, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for `{}`{}", core_config::type_name(value), expected, key,
                     core_config::position(value));
}

Read<std::string> read_string(const toml::node& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(wrong_type(value, "a string", key));
  return value.as_string()->get();
}

Read<bool> read_bool(const toml::node& value, std::string_view key) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean", key));
  return value.as_boolean()->get();
}

// TOML integers are signed 64-bit, so a negative one passes is_integer and needs its own check,
// while 1.5 fails is_integer and gets the type message; every accepted value fits, the largest
// being 2^63 − 1.
Read<std::uint64_t> read_seconds(const toml::node& value, std::string_view key) {
  if (!value.is_integer()) return std::unexpected(wrong_type(value, "an unsigned 64-bit integer", key));
  std::int64_t n = value.as_integer()->get();
  if (n < 0) {
    return std::unexpected(fmt::format("invalid value: negative integer, expected an unsigned 64-bit integer for "
                                       "`{}`{}",
                                       key, core_config::position(value)));
  }
  return static_cast<std::uint64_t>(n);
}

// Stores `read` into `field`, or keeps its error.
template <class T, class F>
bool take(Read<T> read, F& field, std::string& error) {
  // On failure the error is moved out and `field` keeps its current value.
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  field = std::move(*read);
  return true;
}

// The table `windows`; `node` is null when the file has none.
Read<WindowsConfig> read_windows(const toml::node* node) {
  // Starts from the defaults, so keys left out keep them and a file without `windows` gives them
  // all.
  WindowsConfig windows;
  if (node == nullptr) return windows;
  // A non-table `windows`, such as "windows = true", is an error rather than the defaults.
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct WindowsConfig{}",
                                       core_config::type_name(*node), core_config::position(*node)));
  }
  std::string error;
  // Keys are checked in table order and the first bad one ends the read; a sub-table such as
  // [windows.extra] arrives as the key `extra` and is refused as unknown.
  for (const auto& [name, value] : *table) {
    std::string_view key = name.str();
    // Stays false in the unknown-key branch, so that error is returned too.
    bool ok = false;
    if (key == "provider_name") {
      ok = take(read_string(value, key), windows.provider_name, error);
    } else if (key == "allow_pinning") {
      ok = take(read_bool(value, key), windows.allow_pinning, error);
    } else if (key == "refresh_secs") {
      ok = take(read_seconds(value, key), windows.refresh_secs, error);
    } else if (key == "icon") {
      ok = take(read_string(value, key), windows.icon, error);
    } else if (key == "autostart") {
      ok = take(read_bool(value, key), windows.autostart, error);
    } else {
      error = fmt::format("unknown field `{}`, expected one of `provider_name`, `allow_pinning`, `refresh_secs`, "
                          "`icon`, `autostart`{}",
                          key, core_config::position(value));
    }
    if (!ok) return std::unexpected(std::move(error));
  }
  return windows;
}

}  // namespace

// NotFound gives the defaults; any other read error, such as invalid UTF-8 or a folder in place of
// a file, is returned as its text.
std::expected<AppConfig, std::string> AppConfig::load(const std::filesystem::path& file) {
  auto text = core_config::read_text(file);
  if (!text) {
    if (text.error().kind == ombrix_core::IoKind::NotFound) return AppConfig{};
    return std::unexpected(text.error().text);
  }
  return parse(*text);
}

// Only `windows` and `features` are looked up, so other tables and top-level keys pass unread;
// `windows` is read first, so a file with errors in both reports the one in `windows`, and
// duplicated keys are already refused by parse_document.
std::expected<AppConfig, std::string> AppConfig::parse(std::string_view text) {
  auto doc = core_config::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto windows = read_windows(doc->get("windows"));
  if (!windows) return std::unexpected(std::move(windows.error()));
  auto features = core_config::read_features(doc->get("features"));
  if (!features) return std::unexpected(std::move(features.error()));
  return AppConfig{std::move(*windows), *features};
}

}  // namespace ombrix_windows::config
