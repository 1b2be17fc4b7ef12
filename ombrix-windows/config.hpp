#pragma once
// The program's own settings: the table `windows` of "ombrix.toml" (or of the file named by --config), read
// once at start-up together with the feature switches of the table `features`.
//
// The reader is strict where a typo would otherwise go unnoticed: a key of `windows` or `features` that is
// not one of theirs, a value of the wrong type (a quoted "true", a negative or fractional `refresh_secs`)
// and a duplicated key are errors, which start-up shows before it stops. Every other table of the file
// (`session`, `sync`, ...) belongs to ombrix-core's config and is not looked at. Nothing here writes the file
// or clamps a value. Plain values and pure functions apart from the file read; safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix-core/config/config.hpp"

namespace ombrix_windows::config {

// The table `windows`; each key takes its default when left out.
struct WindowsConfig {
  std::string provider_name = "Quillmere";  // the sync root's display name and the prefix of its id
  bool allow_pinning = true;                // whether the sync-root registration allows pinning
  std::uint64_t refresh_secs = 10;          // least time between refreshes of a folder open in Explorer;
                                            // read as it is: the session raises it to at least 2
  std::optional<std::string> icon;          // the sync root's icon resource; none: the default icon
  bool autostart = false;                   // start the program when the user signs in to Windows
  friend bool operator==(const WindowsConfig&, const WindowsConfig&) = default;
};

struct AppConfig {
  WindowsConfig windows;
  ombrix_core::config::Features features;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;

  // The settings of the file at `file`. A missing file gives the defaults. Errors, as texts to show the
  // user: the read error's ("permission denied (os error 13)", "stream did not contain valid UTF-8"), or the
  // TOML reader's, which names the key and its place ("unknown field `refresh_sec`, expected one of
  // `provider_name`, `allow_pinning`, `refresh_secs`, `icon`, `autostart` at line 2, column 1").
  static std::expected<AppConfig, std::string> load(const std::filesystem::path& file);
  // The same rules on the file's text.
  static std::expected<AppConfig, std::string> parse(std::string_view text);
};

}  // namespace ombrix_windows::config
