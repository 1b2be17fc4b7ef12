/*
 * Knows no sync root, so gives no namespace path for any path.
 */
#include "ombrix-windows/gui/namespace_path.hpp"

namespace ombrix_windows::gui {

std::optional<std::string> namespace_path(const std::filesystem::path&) { return std::nullopt; }

}  // namespace ombrix_windows::gui
