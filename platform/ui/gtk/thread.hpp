#pragma once
// The one thread that GTK runs on, for the windows (gtk.cpp) and the browser (webview/webkit/): the first
// thread that needs GTK becomes it and initialises GTK; every other thread hands its GTK work over and waits.

#include <functional>

namespace ombrix_platform::ui::gtk {

// Runs `f` on the GTK thread: at once when the calling thread is that thread (or becomes it now), else handed
// to it (run from its main loop) and waited for. False when GTK cannot be had: it did not start, or the GTK
// thread has ended.
bool with_gtk(const std::function<void()>& f);
// True on the GTK thread once GTK runs there.
bool on_gtk_thread();

}  // namespace ombrix_platform::ui::gtk
