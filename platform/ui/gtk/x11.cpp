/*
 * Answers two questions about the X server, each call over a connection of its own that is closed
 * before returning: whether the display can be opened at all, and whether a top-level window with
 * a given WM_CLASS and title is present. A window's title is read from _NET_WM_NAME as UTF-8 when
 * that property is set, and otherwise from the older WM_NAME through XFetchName.
 */
#include "platform/ui/gtk/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace ombrix_platform::ui::gtk {

namespace {

// Asks for at most 1024 32-bit units (4096 bytes) of _NET_WM_NAME as UTF8_STRING. Only a reply in
// 8-bit format is taken as the title. Any other outcome falls back to XFetchName, and a window
// with neither property gives an empty string.
std::string title_of(Display* display, ::Window window) {
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False), utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
          Success &&
      data && format == 8) {
    // With format 8, `items` counts bytes, so the title is copied by length and needs no
    // terminating NUL.
    out.assign(reinterpret_cast<char*>(data), items);
  } else {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  // `data` is freed whichever branch ran, because the property reply may hand back data even when
  // the format check sends us to XFetchName.
  if (data) XFree(data);
  return out;
}

}  // namespace

bool x11_display_available() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

// Only the root window's direct children are examined, and the loop stops at the first match. The
// class matches when it equals either the instance name or the class name of WM_CLASS. When the
// display cannot be opened, the answer is false.
bool x11_window_exists(std::string_view class_name, std::string_view title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool found = false;
  // Nobody changes the tree while we read it: a window gone between the listing and a read of its
  // properties would be an X error, which ends the process.
  XGrabServer(display);
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      XClassHint hint{};
      // A window without WM_CLASS can never match, so its title is not read.
      if (!XGetClassHint(display, children[i], &hint)) continue;
      bool same_class = (hint.res_name && class_name == hint.res_name) || (hint.res_class && class_name == hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      found = same_class && title_of(display, children[i]) == title;
    }
    if (children) XFree(children);
  }
  XUngrabServer(display);
  XCloseDisplay(display);
  return found;
}

}  // namespace ombrix_platform::ui::gtk
