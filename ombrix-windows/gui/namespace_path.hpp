#pragma once
// The Explorer namespace path of a local path under a registered sync root ("::{CLSID}\rest"), which opens the
// sync folder and reveals files as the shell shows them. Until the shell layer of the sync root gives it,
// this stand-in knows no root: callers then use the plain path, which Explorer opens as well.

#include <filesystem>
#include <optional>
#include <string>

namespace ombrix_windows::gui {

std::optional<std::string> namespace_path(const std::filesystem::path& path);

}  // namespace ombrix_windows::gui
