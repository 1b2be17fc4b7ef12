#pragma once
// The tray's status icons: four embedded icon files (drawn by tools/draw-tray-icons), the choice of the image
// to show from an icon file, and the icons made from them. Icons are made on the thread that shows them and
// kept for its life (a per-thread cache; never released).

#include <cstdint>
#include <optional>
#include <span>

#include "ombrix-windows/gui/gui.hpp"
#include "platform/ui/ui.hpp"

namespace ombrix_windows::gui::tray {

// The icon file of a status: the empty badge for SignedOut and Unreachable, the check mark for Idle, the
// circling arrows for Syncing, the cross for SyncError.
std::span<const std::uint8_t> status_image(Status status);

// The image of an icon file to show at 32 pixels: the directory entry whose width (0 standing for 256) is
// nearest to 32, the earlier one on a tie. None when the directory is empty, its entries run past the data,
// or the chosen image does not lie inside it.
std::optional<std::span<const std::uint8_t>> ico_entry(std::span<const std::uint8_t> ico);
// An icon of that image at 32 × 32; none when the file or its image cannot be read.
ombrix_platform::ui::Icon icon_from_ico(std::span<const std::uint8_t> ico);
// The cached icon of a status; the system's application icon when its image gives none.
ombrix_platform::ui::Icon status_icon(Status status);
// The program's icon, for the title bars of its windows (the Idle image).
ombrix_platform::ui::Icon program_icon();

}  // namespace ombrix_windows::gui::tray
