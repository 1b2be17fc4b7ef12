#pragma once
// The user's side of ui.hpp: what a person sees on this machine's desktop (the windows with their controls,
// the tray icon, the open menu, the message boxes, the clipboard) and what they do
// (click, type, press a key, choose, dismiss, close), in the records of both implementations. The automation
// socket serves these (commands.hpp); the GTK backend calls the acts for what a person did on the screen.
//
// An act posts what the user did to the queue of the thread that owns its target, exactly as input arrives
// there, and returns at once; `settle` waits until it has been handled. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.hpp"

namespace ombrix_platform::ui::user {

struct WindowView {
  Window handle;
  Window parent;
  std::string class_name;
  std::u16string text;
  int id = 0;
  std::uint32_t style = 0;
  Rect rect;  // a child's in its parent's client area; a top-level window's on the screen
  bool visible = false;
  bool focused = false;     // has its thread's keyboard focus
  bool foreground = false;  // the foreground window (top-level windows)
  std::vector<std::u16string> rows;   // a list view's
  int selected = -1;                  // a list view's selected row, -1 for none
  std::vector<std::u16string> parts;  // a status bar's texts
};

// The top-level windows of this process, oldest first.
std::vector<WindowView> windows();
// The children of a window, in the order they were made.
std::vector<WindowView> children(Window window);
// The newest top-level window of that class.
std::optional<WindowView> find(std::string_view class_name);

struct TrayIconView {
  Window window;
  std::uint32_t id = 0;
  std::u16string tip;
  std::string icon;  // "WxH" of the image shown, "application" for the standard icon, "none"
  std::uint32_t changes = 0;  // how often it was changed since it was added
};
std::vector<TrayIconView> tray_icons();
// Where the first tray icon is on the screen (a drawn tray only).
std::optional<Rect> tray_icon_rect();
// Where its tooltip is on the screen while the tooltip is shown (a drawn tray only).
std::optional<Rect> tray_tip_rect();
// Where the tooltip of a row of a list view is on the screen while it is shown (a drawn screen only).
std::optional<Rect> list_tip_rect(Window list);

struct MenuEntry {
  std::uint32_t id = 0;
  std::u16string text;  // empty for a separator
  bool separator = false;
};
struct MenuView {
  std::vector<MenuEntry> entries;
  Point at;
  std::optional<Rect> drawn;  // where the menu is on the screen (a drawn screen, once it is shown)
};
std::optional<MenuView> open_menu();

struct BoxView {
  std::uint32_t type = 0;
  std::u16string caption;
  std::u16string text;
};
// The message boxes waiting for an answer, oldest first.
std::vector<BoxView> boxes();

std::optional<std::u16string> clipboard();

// ---- Acts (false when their target does not exist) ----

// A left or right click on the tray icon (the first one there is).
bool click_tray(bool left);
// Chooses an entry of the open menu by id, or dismisses it with 0.
bool choose(std::uint32_t id);
// Closes the oldest waiting message box with its OK button.
bool dismiss_box();
// A click on a button.
bool click(Window button);
// Typing: each UTF-16 unit as a character to the window with the keyboard focus (see `keyboard_target`).
bool type(std::u16string_view text);
// A key press (virtual key) to the window with the keyboard focus.
bool press(std::uint32_t virtual_key);
// The window that has the keyboard: the focused window of the foreground window's thread when it lies in the
// foreground window, else the foreground window itself.
Window keyboard_target();
// The close box of a top-level window.
bool close(Window window);
// Gives a control the keyboard focus, as a click into it does.
bool give_focus(Window window);
// A double click on a list view's row (its first click selects the row).
bool double_click_row(Window list, int row);
// A right click at a screen point inside a window: the cursor moves there, a list view selects the row under
// it, and the window's top-level window gets the context-menu message.
bool context_menu(Window window, Point screen);
// The screen point of a list row's middle (rows of the standard height from the list's top).
std::optional<Point> row_point(Window list, int row);
// Where a window's client area is on the screen.
std::optional<Point> client_origin(Window window);

// ---- The desktop as tests set it (the headless screen has no pointer and one screen) ----

void set_cursor(Point at);
void set_work_area(Rect area);
// Back to what the backend reports.
void reset_desktop();

// ---- Time ----

// Timers then follow a clock that moves only by `advance`.
void use_manual_clock();
void advance(std::chrono::milliseconds by);
void use_real_clock();

// Waits until every thread with a message queue waits for a message with nothing queued and no timer due;
// false when `timeout` passed first. (A thread gets its queue from its first call about windows, menus or
// messages, and runs a loop from then on.)
bool settle(std::chrono::milliseconds timeout);

// While someone drives the headless screen (the process serves an automation socket, or a test drives it
// itself), message boxes and menus wait for an answer; otherwise a box is written to standard error and
// answered at once, and a menu closes unchosen. Each driver that comes calls it with true, and with false when
// it goes.
void set_driven(bool driven);

}  // namespace ombrix_platform::ui::user
