#pragma once
// The transfers window: the recent uploads and downloads of the activity record with their progress, and the
// current rates, reread every 300 ms. Opened and closed by the tray icon's left click while signed in, closed
// by Escape in any window of the tray thread. It changes nothing but the record's finished entries (Clear).
// Tray thread only; there is never more than one window.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrix-core/activity.hpp"
#include "platform/ui/ui.hpp"

namespace ombrix_windows::gui::dashboard {

inline constexpr int kStatusBar = 201;
inline constexpr int kList = 202;
inline constexpr int kSymbol = 203;
inline constexpr int kEmptyText = 204;

// Closes the window when it is open, else opens it on `activity`.
void toggle(std::shared_ptr<ombrix_core::activity::Activity> activity, std::filesystem::path root);
// Closes the window; false when none was open.
bool close();

// Where the window opens: centred horizontally on the cursor, at the bottom of the work area when the cursor
// is in its lower half and the area is high enough, else at the top; 8 pixels inside the area.
ombrix_platform::ui::Point placement(ombrix_platform::ui::Point cursor, ombrix_platform::ui::Rect work_area);

struct Layout {
  ombrix_platform::ui::Rect status;
  std::vector<int> parts;  // the right edges of the status bar's two parts
  ombrix_platform::ui::Rect list;
  ombrix_platform::ui::Rect symbol;
  ombrix_platform::ui::Rect text;
};
// The controls' places in a client area of `width` × `height` (each at least 1) with a status bar `bar` high.
Layout layout_of(int width, int height, int bar);

// The transfers in the list's order: failed, then running, then done, newest first in each.
std::vector<ombrix_core::activity::Transfer> ordered(std::vector<ombrix_core::activity::Transfer> transfers);
// One row of the list.
std::string transfer_line(const ombrix_core::activity::Transfer& transfer);
// The status bar's second part: two tabs, then the down and up rates right-aligned in 10 characters.
std::string rates_part(const ombrix_core::activity::Snapshot& snapshot);
// The local file of a transfer: the root joined with its name (leading '/' removed), in the platform's form.
std::u16string transfer_path(const std::filesystem::path& root, std::string_view name);

std::int64_t stats_wndproc(ombrix_platform::ui::Window window, std::uint32_t message, std::uint64_t first,
                           std::int64_t second);

}  // namespace ombrix_windows::gui::dashboard
