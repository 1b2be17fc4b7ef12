#pragma once
// The presentation behind ui.hpp. The records of ui.cpp (windows, queues, timers, menus, boxes, icons) are the
// truth for both implementations; a backend only shows them and runs the waits of the thread whose events it
// handles. The headless backend shows nothing; the GTK one (gtk/) draws every record and turns what the user
// does into the acts of user.hpp.
//
// ui.cpp calls a backend without holding its own lock (but `wake`, which must not call back), and a backend
// may call back into ui.hpp and user.hpp from any of its other functions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.hpp"

namespace ombrix_platform::ui::detail {

using Clock = std::chrono::steady_clock;

// What a window is, for drawing it.
enum class Kind { Custom, Static, Edit, Button, ListView, StatusBar };

struct IconImage {
  enum class Source { Resource, Application };
  Source source = Source::Resource;
  std::vector<std::uint8_t> bytes;  // the resource image as given
  int width = 0, height = 0;        // the size to show it at
};

struct WindowInfo {
  Window handle;
  Window parent;  // none for a top-level window
  Kind kind = Kind::Custom;
  std::string class_name;
  std::u16string text;
  std::uint32_t style = 0;
  Rect rect;         // a child's in its parent's client area; a top-level window's on the screen
  Rect client;       // (0, 0, width, height)
  std::optional<IconImage> icon;  // a top-level window's title-bar icon
};

struct TrayIcon {
  Window window;
  std::uint32_t id = 0;
  std::u16string tip;
  Icon icon;
};

struct MenuItem {
  std::uint32_t id = 0;
  std::u16string text;
  bool separator = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // True when the calling thread's waits run through this backend (the thread that handles its events);
  // `wait` then returns at `deadline`, after a `wake`, or after an event was handled. Other threads wait on a
  // condition of ui.cpp.
  virtual bool waits_here() { return false; }
  virtual void wait(std::optional<Clock::time_point> deadline) {}
  // Safe from any thread.
  virtual void wake() {}
  // Whether a message box or menu waits for someone to answer it. The headless backend answers at once when
  // nobody drives it (see user::set_driven).
  virtual bool interactive() { return false; }

  virtual bool create(const WindowInfo& info) { return true; }
  // The window and everything below it.
  virtual void destroy(Window window) {}
  virtual void set_text(Window window, std::u16string_view text) {}
  virtual void move(Window window, Rect rect, Rect client) {}
  virtual void show(Window window, bool shown) {}
  virtual void raise(Window window) {}
  virtual void focus(Window window) {}
  virtual void set_font(Window window, std::u16string_view face, int height) {}
  // Where the window's client area is on the screen, when the backend knows it better than ui.cpp's count.
  virtual std::optional<Point> client_origin(Window window) { return std::nullopt; }
  virtual void set_text_colour(Window window, SystemColour colour) {}

  virtual void list_insert(Window list, int index, std::u16string_view text) {}
  virtual void list_set(Window list, int index, std::u16string_view text) {}
  virtual void list_delete(Window list, int index) {}
  virtual void list_column_width(Window list, int width) {}
  // The list's extended styles (ui.hpp's list_style): how rows show and what they tell on hover.
  virtual void list_styles(Window list, std::uint32_t styles) {}
  // Shows `row` as the list's one selected row (-1: none).
  virtual void list_select(Window list, int row) {}
  // Where the tooltip of one of the list's rows is on the screen, while it is shown.
  virtual std::optional<Rect> list_tip_rect(Window list) { return std::nullopt; }
  // The row under a client point when the backend knows where rows are drawn; none lets ui.cpp count rows
  // of its standard height.
  virtual std::optional<int> list_hit_test(Window list, Point client) { return std::nullopt; }

  virtual void status_parts(Window bar, std::span<const int> right_edges) {}
  virtual void status_text(Window bar, int part, std::u16string_view text) {}
  // The bar's natural height, or none for the standard one.
  virtual std::optional<int> status_height(Window bar) { return std::nullopt; }

  virtual bool tray_add(const TrayIcon& icon, const IconImage* image) { return true; }
  virtual void tray_change(const TrayIcon& icon, const IconImage* image) {}
  virtual void tray_delete(const TrayIcon& icon) {}
  // Where the icon is on the screen, when it is shown.
  virtual std::optional<Rect> tray_rect(const TrayIcon& icon) { return std::nullopt; }
  // Where the icon's tooltip is on the screen, while it is shown.
  virtual std::optional<Rect> tray_tip_rect(const TrayIcon& icon) { return std::nullopt; }

  // `at` is the menu's top-left corner, or its bottom-left one with track_flag::kBottomAlign in `flags`.
  virtual bool show_menu(std::uint32_t serial, std::span<const MenuItem> items, Point at, std::uint32_t flags) {
    return true;
  }
  virtual void hide_menu(std::uint32_t serial) {}
  // Where the menu is on the screen, once it is shown.
  virtual std::optional<Rect> menu_rect(std::uint32_t serial) { return std::nullopt; }
  virtual bool show_box(std::uint32_t serial, std::u16string_view text, std::u16string_view caption,
                        std::uint32_t type) {
    return true;
  }
  virtual void hide_box(std::uint32_t serial) {}

  virtual bool set_clipboard(std::u16string_view text) { return true; }
  virtual std::optional<Point> cursor() { return std::nullopt; }
  virtual std::optional<Rect> work_area() { return std::nullopt; }
  // A top-level window of another process.
  virtual bool exists_elsewhere(std::string_view class_name, std::u16string_view title) { return false; }
};

// The backend in use: the one `install` put in place; else, at the first call, the drawn one when one is linked
// into the program and can draw (a display is there) and OMBRIX_PLATFORM_UI is not "headless"; else the
// headless one.
Backend& backend();
// Before the first call of ui.hpp.
void install(std::unique_ptr<Backend> backend);
// Offered by a drawn implementation linked into the program (gtk/): makes its backend (and puts its browser
// in place), or gives none when it cannot draw here.
using DrawnFactory = std::unique_ptr<Backend> (*)();
void offer_drawn(DrawnFactory factory);

// Runs `task` on `thread` from its message loop, as a message to a window of the thread's own that the loop
// dispatches (so every loop runs it, modal ones too); false when that thread has no queue. For the callbacks
// that a component delivers on the thread that asked (the web view's) and for a backend's own work.
bool post_task(ThreadId thread, std::function<void()> task);

// What a backend tells ui.cpp of the user's edits that it drew itself (the text of an edit field, the size of a
// window the user resized, the control the user gave the focus). They change the records without drawing.
void text_edited(Window window, std::u16string text);
// The answer to the menu or message box shown as `serial` (ignored when that one is no longer waiting).
void menu_chosen(std::uint32_t serial, std::uint32_t id);
void box_answered(std::uint32_t serial, int result);
void resized(Window window, int client_width, int client_height);
void focused(Window window);
// The row the user selected in a list (-1: none).
void list_selected(Window list, int row);

// The frame that ui.cpp counts around a top-level window with a caption.
constexpr int kFrameSide = 8;
constexpr int kFrameTop = 31;
constexpr int kStatusHeight = 22;
constexpr int kListRowHeight = 18;

}  // namespace ombrix_platform::ui::detail
