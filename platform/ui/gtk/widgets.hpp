#pragma once
// The GTK widgets behind the windows of ui.hpp, for the browser that lives in one of them. GTK thread only.

#include "platform/ui/ui.hpp"

typedef struct _GtkWidget GtkWidget;

namespace ombrix_platform::ui::gtk {

// The container of a top-level window's client area (children go at their client positions), or null.
GtkWidget* client_area(Window window);

}  // namespace ombrix_platform::ui::gtk
