/*
 * A transfers window kept in one thread-local slot. `toggle` closes an open window, or else `open`
 * builds one: a list, a status bar, and a centred symbol and text that stand in for an empty list.
 * `open` then stores them in `Stats`, lays them out and starts a 300 ms timer. Each tick refreshes
 * the status bar from the activity snapshot, and rebuilds the list only when the snapshot's
 * revision changed. The transfers shown are kept in list order, so double-clicks and the context
 * menu map a row back to its transfer. `kDestroy` frees the font, stops the timer and empties the
 * slot, which is how `close` tells whether a window is open.
 */
#include "ombrix-windows/gui/dashboard.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "ombrix-windows/gui/icons.hpp"
#include "ombrix-windows/gui/tray.hpp"
#include "ombrix-windows/utils.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "platform/shell/shell.hpp"

namespace ombrix_windows::gui::dashboard {

namespace ui = ombrix_platform::ui;
namespace activity = ombrix_core::activity;
using activity::Transfer;

namespace {

constexpr std::string_view kClass = "ombrix_stats";
constexpr std::uint64_t kTimer = 1;
constexpr int kWidth = 350, kHeight = 400, kMargin = 8;
// Menu command ids, returned by `track_popup_menu`; none is 0, so a dismissed menu matches no
// command.
constexpr std::uint32_t kCopy = 1, kClear = 2, kOpen = 3;

// The open window's state.
struct Stats {
  std::filesystem::path root;
  std::shared_ptr<activity::Activity> activity;
  ui::Window window, list, status, symbol, text;
  ui::Font symbol_font;
  std::uint64_t revision = UINT64_MAX;  // the first refresh always fills the list
  // The transfers that the list shows, in its order: a row the user picks is one of these, whatever the
  // record holds by the time the command runs.
  std::vector<Transfer> shown;
};

// One window per thread: every function here and `stats_wndproc` must run on the thread that
// opened it.
std::optional<Stats>& stats() {
  thread_local std::optional<Stats> slot;
  return slot;
}

void layout() {
  auto& s = stats();
  if (!s) return;
  // Without a client rect the empty rect gives `layout_of` zero sizes, which it clamps to 1.
  ui::Rect client = ui::client_rect(s->window).value_or(ui::Rect{});
  ui::status_autosize(s->status);
  auto bar = ui::window_rect(s->status);
  // The bar gets its autosized height, but never less than 22 pixels.
  Layout l = layout_of(client.width(), client.height(), bar ? std::max(bar->height(), 22) : 22);
  ui::status_set_parts(s->status, l.parts);
  ui::move_window(s->status, l.status);
  ui::move_window(s->list, l.list);
  // The single column follows the list's width, at least 80 pixels, so its rows fill the list.
  ui::list_set_column_width(s->list, std::max(ui::client_rect(s->list).value_or(ui::Rect{}).width(), 80));
  ui::move_window(s->symbol, l.symbol);
  ui::move_window(s->text, l.text);
}

void refresh_stats() {
  auto& s = stats();
  if (!s) return;
  activity::Snapshot snapshot = s->activity->snapshot();
  ui::status_set_text(s->status, 0, utils::wstr(activity::sparkline(snapshot, 24)));
  ui::status_set_text(s->status, 1, utils::wstr(rates_part(snapshot)));
  // The sparkline and rates are written on every tick; the rows are rewritten only when the record
  // changed.
  if (snapshot.revision == s->revision) return;
  s->revision = snapshot.revision;
  std::vector<Transfer> rows = ordered(std::move(snapshot.transfers));
  bool empty = rows.empty();
  ui::show_window(s->symbol, empty);
  ui::show_window(s->text, empty);
  ui::show_window(s->list, !empty);
  // The rows are updated in place rather than cleared, to avoid flicker and keep the selection.
  // With 5 rows and 3 wanted, rows 0–2 are rewritten and rows 4 then 3 are deleted; deleting from
  // the end keeps the indexes valid.
  int count = ui::list_count(s->list), wanted = static_cast<int>(rows.size());
  for (int i = 0; i < wanted; ++i) {
    std::u16string line = utils::wstr(transfer_line(rows[i]));
    if (i < count) {
      ui::list_set_text(s->list, i, line);
    } else {
      ui::list_insert(s->list, i, line);
    }
  }
  for (int i = count - 1; i >= wanted; --i) ui::list_delete(s->list, i);
  ui::list_set_column_width(s->list, std::max(ui::client_rect(s->list).value_or(ui::Rect{}).width(), 80));
  // Replaced only once the list matches, so list row i is always `shown[i]`.
  s->shown = std::move(rows);
}

std::optional<Transfer> transfer_at(int row) {
  auto& s = stats();
  // A negative row or one past the shown transfers yields nothing, so a click on empty space picks
  // no transfer.
  if (!s || row < 0 || row >= static_cast<int>(s->shown.size())) return std::nullopt;
  return s->shown[row];
}

// Explorer opens the file's folder with the file selected.
void reveal(const std::filesystem::path& root, const Transfer& transfer) {
  namespace shell = ombrix_platform::shell;
  std::u16string target = transfer_path(root, transfer.name);
  // The shell's namespace form is used when there is one; otherwise the file-system path is used.
  if (auto form = wire::shell::namespace_path(target)) target = *form;
  shell::shell_execute(u"open", u"explorer.exe", u"/select,\"" + target + u"\"", u"", shell::show::kShowNormal);
}

void copy(const Transfer& transfer) { ui::set_clipboard_text(utils::wstr(transfer.name)); }

void context_menu() {
  auto& s = stats();
  if (!s) return;
  ui::Point cursor = ui::cursor_pos().value_or(ui::Point{0, 0});
  std::optional<Transfer> picked;
  // The row under the cursor is fixed when the menu opens; off the rows, only Clear is offered.
  if (auto at = ui::screen_to_client(s->list, cursor)) picked = transfer_at(ui::list_hit_test(s->list, *at));
  ui::Menu menu = ui::create_popup_menu();
  if (!menu) return;
  if (picked) {
    ui::append_menu(menu, ui::menu_flag::kString, kOpen, u"Open");
    ui::append_menu(menu, ui::menu_flag::kString, kCopy, u"Copy");
  }
  ui::append_menu(menu, ui::menu_flag::kString, kClear, u"Clear");
  // The window may close while the menu is open: what the command needs is taken now.
  std::filesystem::path root = s->root;
  std::shared_ptr<activity::Activity> record = s->activity;
  // Blocks until the menu closes and returns the chosen id, or 0; `kNoNotify` keeps the command
  // from also arriving at the window.
  std::uint32_t chosen = ui::track_popup_menu(menu, ui::track_flag::kReturnCommand | ui::track_flag::kNoNotify, cursor, s->window);
  ui::destroy_menu(menu);
  if (chosen == kOpen && picked) reveal(root, *picked);
  if (chosen == kCopy && picked) copy(*picked);
  if (chosen == kClear) {
    record->clear();
    // Does nothing if the window closed while the menu was open.
    refresh_stats();
  }
}

void open(std::shared_ptr<activity::Activity> record, std::filesystem::path root) {
  // Without the common controls no window is made, and a later toggle tries again.
  if (!ui::init_common_controls()) return;
  ui::register_class(ui::WindowClass{std::string(kClass), stats_wndproc, tray::program_icon()});
  // The 1280×1024 work area is only a fallback when the real one cannot be read.
  ui::Point at = placement(ui::cursor_pos().value_or(ui::Point{0, 0}), ui::work_area().value_or(ui::Rect{0, 0, 1280, 1024}));
  using namespace ui::style;
  ui::Window window = ui::create_window(ui::CreateWindow{std::string(kClass), u"Quillmere — Transfers",
                                                         kVisible | kCaption | kSystemMenu | kSizingBorder, 0, at.x, at.y,
                                                         kWidth, kHeight});
  if (!window) return;
  // Children start at zero size; `layout` places them. Their ids come back in notifications:
  // `kList` in `stats_wndproc`.
  auto child = [&](std::string_view class_name, std::u16string_view text, std::uint32_t style, int id) {
    return ui::create_window(ui::CreateWindow{std::string(class_name), std::u16string(text), style, 0, 0, 0, 0, 0, window, id});
  };
  ui::Window list = child(ui::control::kListView, u"",
                          kChild | kVisible | kTabStop | kListReport | kListNoColumnHeader | kListSingleSelection |
                              kListShowSelectionAlways,
                          kList);
  if (list) {
    ui::list_set_extended_style(list, ui::list_style::kDoubleBuffer | ui::list_style::kLabelTip | ui::list_style::kFullRowSelect);
    ui::list_add_column(list, u"Name", 300);
    ui::set_font(list, ui::stock_gui_font());
  }
  ui::Window status = child(ui::control::kStatusBar, u"", kChild | kVisible | kBarBottom | kBarNoResize | kBarNoParentAlign, kStatusBar);
  if (status) ui::set_font(status, ui::stock_gui_font());
  // The symbol and text are made without `kVisible`; `refresh_stats` shows them only while there
  // are no transfers.
  ui::Window symbol = child(ui::control::kStatic, u"☁", kChild | kStaticCenter, kSymbol);
  ui::Font font = ui::create_font(u"Segoe UI Symbol", -28);
  if (symbol) ui::set_font(symbol, font);
  ui::Window text = child(ui::control::kStatic, u"No Transfer", kChild | kStaticCenter, kEmptyText);
  if (text) ui::set_font(text, ui::stock_gui_font());
  // If any child is missing, the window and font go. The slot was never filled, so its `kDestroy`
  // is not treated as ours.
  if (!list || !status || !symbol || !text) {
    ui::destroy_window(window);
    ui::delete_font(font);
    return;
  }
  ui::set_text_colour(symbol, ui::SystemColour::GrayText);
  ui::set_text_colour(text, ui::SystemColour::GrayText);
  // Filled only once every control exists. `UINT64_MAX` makes the first refresh fill the list.
  stats() = Stats{std::move(root), std::move(record), window, list, status, symbol, text, font, UINT64_MAX, {}};
  layout();
  refresh_stats();
  ui::set_timer(window, kTimer, std::chrono::milliseconds(300));
  ui::set_foreground_window(window);
}

}  // namespace

void toggle(std::shared_ptr<activity::Activity> record, std::filesystem::path root) {
  // When a window was open, `close` destroys it and returns true, so a toggle never reopens it at
  // once.
  if (!close()) open(std::move(record), std::move(root));
}

bool close() {
  auto& s = stats();
  if (!s) return false;
  // The slot is emptied by the `kDestroy` handler in `stats_wndproc`, not here.
  ui::destroy_window(s->window);
  return true;
}

// For a work area of (0,0,1280,1024) and a cursor at (1270,1000): low is 8 and high is 922. x
// clamps from 1095 to 922. The cursor is in the lower half, and bottom is 616, so the result is
// (922,616).
ui::Point placement(ui::Point cursor, ui::Rect area) {
  // `high` is never below `low`, so a work area narrower than the window pins it to the left
  // margin.
  int low = area.left + kMargin, high = std::max(area.right - (kWidth + kMargin), low);
  int x = std::clamp(cursor.x - kWidth / 2, low, high);
  bool lower_half = cursor.y > (area.top + area.bottom) / 2;
  int bottom = area.bottom - (kHeight + kMargin);
  int y = lower_half && bottom >= area.top + kMargin ? bottom : area.top + kMargin;
  return ui::Point{x, y};
}

// For 350×400 with a 22-pixel bar: the status bar is (0,378,350,400), with its first part ending
// at 174. The list is (0,0,350,378). Around the middle at 189, the symbol is (0,157,350,189) and
// the text (0,191,350,209).
Layout layout_of(int width, int height, int bar) {
  int w = std::max(width, 1), h = std::max(height, 1);
  int list_height = std::max(h - bar, 1), middle = list_height / 2;
  return Layout{ui::Rect{0, h - bar, w, h}, {w - 8 * bar, -1}, ui::Rect{0, 0, w, list_height},
                ui::Rect{0, middle - 32, w, middle}, ui::Rect{0, middle + 2, w, middle + 20}};
}

// Failed transfers come first, then running, then done; the stable sort keeps the snapshot's order
// within each group.
std::vector<Transfer> ordered(std::vector<Transfer> transfers) {
  auto rank = [](const Transfer& t) {
    switch (t.outcome.state) {
      case activity::Outcome::State::Failed: return 0;
      case activity::Outcome::State::Running: return 1;
      case activity::Outcome::State::Done: return 2;
    }
    return 2;
  };
  std::stable_sort(transfers.begin(), transfers.end(), [&](const Transfer& a, const Transfer& b) { return rank(a) < rank(b); });
  return transfers;
}

std::string transfer_line(const Transfer& t) {
  std::string_view name = t.name;
  while (name.starts_with('/')) name.remove_prefix(1);
  // A failed transfer shows its message instead of sizes.
  if (t.outcome.state == activity::Outcome::State::Failed) return fmt::format("✗ {} ({})", name, t.outcome.message);
  std::string_view arrow = t.direction == activity::Direction::Up ? "➚" : "➘";
  std::string size = activity::fmt_compact(t.size);
  // A delta transfer shows the bytes sent against the file size, and a running one with progress
  // shows done against size; any other shows the size alone.
  if (t.mode == activity::Mode::Delta)
    return fmt::format("{} {} (Δ{} / {})", arrow, name, activity::fmt_compact(t.wire), size);
  if (t.outcome.is_running() && t.done > 0)
    return fmt::format("{} {} ({} / {})", arrow, name, activity::fmt_compact(t.done), size);
  return fmt::format("{} {} ({})", arrow, name, size);
}

std::string rates_part(const activity::Snapshot& snapshot) {
  auto [down, up] = tray::rate_texts(snapshot);
  // The two leading tabs right-align this text in its status-bar part.
  return fmt::format("\t\t{:>10}  {:>10} ", down, up);
}

std::u16string transfer_path(const std::filesystem::path& root, std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return utils::wstr(root / std::filesystem::path(std::string(name)));
}

std::int64_t stats_wndproc(ui::Window window, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  auto& s = stats();
  // Messages for another window of this class, or after the slot was emptied, only get the default
  // handling.
  bool ours = s && s->window == window;
  switch (message) {
    case ui::message::kSize:
      if (ours) layout();
      return 0;
    case ui::message::kTimer:
      if (ours) refresh_stats();
      return 0;
    // Closing destroys the window; the cleanup happens in `kDestroy`.
    case ui::message::kClose: ui::destroy_window(window); return 0;
    case ui::message::kDestroy:
      if (ours) {
        ui::delete_font(s->symbol_font);
        ui::kill_timer(window, kTimer);
        s.reset();
      }
      return 0;
    case ui::message::kNotify:
      // `first` carries the control id; a double-click on a row reveals that transfer's file.
      if (ours && first == kList && ui::notify_code(second) == ui::kNotifyDoubleClick)
        if (auto picked = transfer_at(ui::notify_item(second))) reveal(s->root, *picked);
      return 0;
    case ui::message::kContextMenu:
      if (ours) context_menu();
      return 0;
    default: return ui::default_window_procedure(window, message, first, second);
  }
}

}  // namespace ombrix_windows::gui::dashboard
