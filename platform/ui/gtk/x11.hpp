#pragma once
// The X server's top-level windows, read through a connection of its own (any thread).

#include <string_view>

namespace ombrix_platform::ui::gtk {

// True when a top-level window whose class (name or class of WM_CLASS) and title (UTF-8) are these exists on
// the display, mapped or not.
bool x11_window_exists(std::string_view class_name, std::string_view title);
// Whether the display can be opened.
bool x11_display_available();

}  // namespace ombrix_platform::ui::gtk
