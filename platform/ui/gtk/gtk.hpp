#pragma once
// The GTK 3 implementation of the windows (ui.hpp) and of the web view (WebKitGTK 4.1, webview.hpp): real
// windows, a GtkStatusIcon in the notification area (its activate, popup menu and tooltip give the icon's left
// click, right click and two-line tooltip), GTK menus and message dialogs, a tree view for list views, the
// clipboard. WebKitGTK is loaded when the first web view is wanted; when it is missing, the web view's runtime
// is not installed.
//
// GTK runs on one thread only: the first thread that shows something (the tray thread, as a rule; a message
// box at start-up, before the tray exists, when the program ends right after it). Calls of other threads are
// handed to that thread and wait for it; once it has ended they do nothing.

namespace ombrix_platform::ui::gtk {

// Linked into a program, the GTK windows are chosen by themselves at the first call when a display is there
// (ui/backend.hpp). `install` puts them in place at once, before the first call of ui.hpp or webview.hpp; false
// (nothing changed) when no display can be opened.
bool install();

}  // namespace ombrix_platform::ui::gtk
