// The main scenario on the GTK windows, on a desktop of its own (testing/gui_session), driven as a person
// would with xdotool: the tray icon's menu, the login dialog, the sign-in page in WebKitGTK against the test
// server, and the transfers window with its context menu and the clipboard. Screenshots of the login dialog,
// the sign-in page and the transfers window are kept under the build folder (artifacts/gui/).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "ombrix-windows/gui/dashboard.hpp"
#include "testing/gui/tray_driver.hpp"
#include "ombrix-windows/gui/tray.hpp"
#include "platform/ui/backend.hpp"
#include "platform/ui/gtk/gtk.hpp"
#include "platform/ui/gtk/thread.hpp"
#include "platform/ui/user.hpp"
#include "platform/webview/user.hpp"
#include "testing/eventually.hpp"
#include "testing/process.hpp"
#include "testing/quillmere_server.hpp"

namespace ombrix_windows::gui {
namespace {

namespace ui = ombrix_platform::ui;
namespace activity = ombrix_core::activity;
using namespace std::chrono_literals;
using ombrix_testing::eventually;
using ombrix_testing::run_shell;

const std::filesystem::path kShots = std::filesystem::path(OMBRIX_ARTIFACT_DIR) / "gui";

// An xdotool command; its output.
std::string xdotool(const std::string& arguments) {
  auto [status, out] = run_shell("xdotool " + arguments);
  EXPECT_EQ(status, 0) << "xdotool " << arguments;
  return out;
}

// The X window of a top-level window of ours, once it is shown.
std::string x_window(std::string_view class_name) {
  std::string id;
  eventually([&] {
    auto [status, out] = run_shell(fmt::format("xdotool search --onlyvisible --class '^{}$' 2>/dev/null", class_name));
    id = out.substr(0, out.find('\n'));
    return status == 0 && !id.empty();
  });
  return id;
}

// A screenshot of the whole screen once it stopped changing (two captures in a row alike): the windows have
// drawn themselves.
void screenshot(const std::string& name) {
  std::filesystem::create_directories(kShots);
  std::string shot = (kShots / (name + ".png")).string(), before = shot + ".before.png";
  std::string capture = fmt::format("import -window root '{}' && import -window root '{}' && cmp -s '{}' '{}'", before,
                                    shot, before, shot);
  EXPECT_TRUE(eventually([&] { return run_shell(capture).first == 0; })) << name << " never stopped changing";
  std::filesystem::remove(before);
}

void click_at(ui::Point at, int button) { xdotool(fmt::format("mousemove --sync {} {} click {}", at.x, at.y, button)); }

// The tray's panel on the screen (trayer's window, as testing/gui_session starts it).
std::optional<ui::Rect> tray_panel() {
  auto [status, out] = run_shell("xdotool search --name '^panel$' getwindowgeometry --shell 2>/dev/null");
  int x = 0, y = 0, w = 0, h = 0;
  if (status != 0 || std::sscanf(out.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &w, &h) != 4)
    return std::nullopt;
  return ui::Rect{x, y, x + w, y + h};
}

// The middle of the tray icon once the tray has placed it in its panel (it embeds an icon somewhere first and
// lays its icons out after).
ui::Point tray_icon() {
  std::optional<ui::Rect> rect, panel;
  EXPECT_TRUE(eventually([&] {
    rect = ui::user::tray_icon_rect();
    panel = tray_panel();
    return rect && panel && rect->left >= panel->left && rect->right <= panel->right && rect->top >= panel->top &&
           rect->bottom <= panel->bottom;
  })) << "no tray to embed the icon";
  return rect ? ui::Point{rect->left + rect->width() / 2, rect->top + rect->height() / 2} : ui::Point{};
}

std::string text_of(ui::Rect r) { return fmt::format("({},{})-({},{})", r.left, r.top, r.right, r.bottom); }

// What is wrong with where the tray icon's tooltip `tip` stands, against where a tooltip belongs for the icon:
// in the work area, beside the icon without covering it, on the side and at the distance of `first` (one that
// came up for the icon), and with its middle at the icon's unless it stands against a side of the work area.
// Empty when nothing is.
std::string misplaced(ui::Rect tip, ui::Rect first, ui::Rect icon, ui::Rect area) {
  std::string wrong;
  if (tip.left < area.left || tip.right > area.right || tip.top < area.top || tip.bottom > area.bottom)
    wrong += " out of the work area " + text_of(area) + ";";
  if (tip.top < icon.bottom && tip.bottom > icon.top) wrong += " over the icon " + text_of(icon) + ";";
  bool above = first.bottom <= icon.top;
  if (above ? icon.top - tip.bottom != icon.top - first.bottom : tip.top - icon.bottom != first.top - icon.bottom)
    wrong += " not where " + text_of(first) + " stood beside the icon;";
  int off_middle = (tip.left + tip.right) - (icon.left + icon.right);  // twice the distance
  if (std::abs(off_middle) > 2 && tip.left != area.left && tip.right != area.right)
    wrong += " not in the icon's middle;";
  return wrong.empty() ? wrong : text_of(tip) + ":" + wrong;
}

TEST(TrayOnGtk, SignInAndTheTransfersWindowAsAPersonUsesThem) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under testing/gui_session";
  ASSERT_TRUE(ui::gtk::install());
  ombrix_testing::QuillmereServer server;
  ombrix_testing::TrayDriver driver(app::Boot{app::Boot::Ask{"files.example.org"}});

  // The icon's tooltip is up while the status changes: it stays placed for the icon, whatever the length of
  // its text (it kept its top-left corner: a longer text ran off the screen and over the icon).
  ui::Point icon = tray_icon();
  {
    auto icon_rect = ui::user::tray_icon_rect();
    auto area = ui::work_area();
    ASSERT_TRUE(icon_rect && area);
    driver.tray().set_status(Status::Idle);
    driver.settle();
    xdotool(fmt::format("mousemove --sync {} {}", icon.x, icon.y));
    std::optional<ui::Rect> tip;
    ASSERT_TRUE(eventually([&] { return (tip = ui::user::tray_tip_rect()).has_value(); })) << "no tooltip came up";
    ui::Rect first = *tip;
    EXPECT_EQ(misplaced(first, first, *icon_rect, *area), "");
    activity::Snapshot uploading;
    uploading.history.assign(120, {4'000'000, 0});
    for (bool grows : {true, false}) {
      driver.tray().reset();
      driver.tray().set_status(grows ? Status::Unreachable : Status::Idle);
      if (grows) driver.tray().set_rates(uploading);
      driver.settle();
      std::string wrong;
      EXPECT_TRUE(eventually([&] {
        tip = ui::user::tray_tip_rect();
        wrong = tip ? misplaced(*tip, first, *icon_rect, *area) : "gone";
        return tip && (grows ? tip->width() > first.width() : *tip == first) && wrong.empty();
      })) << (grows ? "grown: " : "shrunk: ") << wrong;
      if (grows) screenshot("tray-tooltip-grown");
    }
    xdotool("mousemove --sync 10 10");
    ASSERT_TRUE(eventually([] { return !ui::user::tray_tip_rect(); }));
    driver.tray().set_status(Status::SignedOut);
    driver.settle();
  }

  // The menu at the icon, Login, and the dialog.
  click_at(icon, 3);
  ASSERT_TRUE(eventually([] { return ui::user::open_menu().has_value(); }));
  xdotool("key --delay 100 Down Return");
  std::string dialog = x_window("ombrix_login");
  ASSERT_FALSE(dialog.empty());
  xdotool(fmt::format("windowfocus --sync {}", dialog));
  xdotool("key --delay 50 ctrl+a BackSpace");
  xdotool(fmt::format("type --delay 20 '{}'", server.url()));
  ASSERT_TRUE(eventually([&] { return driver.ok({"controls", "ombrix_login"}).at(7) == server.url(); }));
  screenshot("login-dialog");
  xdotool("key Return");

  // The sign-in page in WebKitGTK: the user name field has the focus.
  std::string page = x_window("ombrix_webview");
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(eventually([] {
    auto shown = ombrix_platform::webview::user::page();
    return shown && shown->title == "Quillmere sign-in" && !shown->loading;
  }, 60s)) << "the sign-in page did not load";
  xdotool(fmt::format("windowfocus --sync {}", page));
  screenshot("sign-in-page");
  xdotool("type --delay 20 tester");
  xdotool("key Tab");
  xdotool("type --delay 20 secret");
  xdotool("key Return");
  auto event = driver.next_event(60s);
  ASSERT_TRUE(event) << "no Login from the sign-in";
  EXPECT_EQ(*event, TrayEvent(Login{Credentials{server.url(), server.token()}}));

  // Signed in: the left click opens the transfers window, in the middle of a long download whose rate chart
  // is full (half a minute of traffic on the record's own clock).
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000);
  auto record = std::make_shared<activity::Activity>([now] { return now->load(); });
  record->finish(record->begin("/a.txt", activity::Direction::Up, 2048),
                 std::unexpected(std::string("api error: unexpected status 507 Insufficient Storage")));
  std::uint64_t id = record->begin("/docs/report.pdf", activity::Direction::Down, 350'000'000);
  for (int second = 0; second < 30; ++second) {
    if (second > 0) ++*now;
    record->wire(id, 400'000 + 150'000 * (second % 7));
    record->progress(id, 4'000'000 * (second + 1));
  }
  record->finish(record->begin("/photos/holiday.jpg", activity::Direction::Down, 820'000), {});
  driver.tray().set_status(Status::Idle);
  driver.tray().on_click([record] { dashboard::toggle(record, "/home/ann/Quillmere"); });
  // The icon's new tooltip is in place, and GTK has looked again at the pointer resting on the icon (its query
  // waits in GTK's loop behind the change), before the click: a query after the click would bring the icon's
  // tooltip up and leave it up, and the list's row tooltip below then need not come up where it stands.
  driver.settle();
  ASSERT_TRUE(ui::gtk::with_gtk([] {}));
  click_at(icon, 1);
  std::string transfers = x_window("ombrix_stats");
  ASSERT_FALSE(transfers.empty());
  ASSERT_TRUE(eventually([&] { return driver.ok({"rows", "ombrix_stats", "202"}).size() == 3; }));
  // The chart and the rates fit the window's fixed width: it is as wide as it opened (350 with its frame).
  auto parts = driver.ok({"parts", "ombrix_stats", "201"});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].find(' '), std::string::npos) << "24 seconds of traffic: " << parts[0];
  auto width = [&] {
    auto [status, out] = run_shell(fmt::format("xdotool getwindowgeometry --shell {}", transfers));
    auto at = out.find("WIDTH=");
    return status == 0 && at != std::string::npos ? std::stoi(out.substr(at + 6)) : -1;
  };
  screenshot("transfers-window-long-download");
  EXPECT_EQ(width(), 350 - 2 * ui::detail::kFrameSide);

  // The failed row, cut off by the column, shows its whole text when the pointer rests on it. The pointer comes
  // from the tray icon, whose tooltip was up: GTK then shows the row's tooltip at once, in the window that showed
  // the icon's, and placed it with that window's size; the longer text grew to the right from there, past the
  // edge of the screen that the transfers window stands against. It lies on the screen whole.
  auto stats = ui::user::find("ombrix_stats");
  ASSERT_TRUE(stats);
  auto list = ui::user::children(stats->handle).at(0);
  auto origin = ui::user::client_origin(list.handle);
  ASSERT_TRUE(origin);
  std::string still = (kShots / "transfers-window-long-download.png").string();
  // Off the icon and back, as a person brings a tooltip up: a pointer that only stirred on the icon after the
  // click on it left the tooltip down now and then on two busy cores (the pointer on the icon for 20 s).
  xdotool(fmt::format("mousemove --sync 10 10 sleep 0.2 mousemove --sync {} {}", icon.x + 1, icon.y));
  std::optional<ui::Rect> icon_tip;
  ASSERT_TRUE(eventually([&] { return (icon_tip = ui::user::tray_tip_rect()).has_value(); }))
      << "no tooltip at the icon";
  xdotool(fmt::format("mousemove --sync {} {} mousemove_relative --sync 2 0", origin->x + 40, origin->y + 8));
  EXPECT_TRUE(eventually([&] {
    return run_shell(fmt::format("import -window root '{}.now.png' && ! compare -metric AE '{}' '{}.now.png' null: 2>/dev/null",
                                 still, still, still)).first == 0;
  })) << "no tooltip came up";
  {
    auto area = ui::work_area();
    ASSERT_TRUE(area);
    std::optional<ui::Rect> tip;
    EXPECT_TRUE(eventually([&] {
      tip = ui::user::list_tip_rect(list.handle);
      return tip && tip->left >= area->left && tip->right <= area->right && tip->top >= area->top &&
             tip->bottom <= area->bottom;
    })) << (tip ? text_of(*tip) : "none") << " in the work area " << text_of(*area);
    ASSERT_TRUE(tip);
    EXPECT_GT(tip->width(), icon_tip->width()) << "wider than the icon's tooltip before it";
  }
  screenshot("transfers-window-row-tip");
  // The pointer leaves the window, and the tooltip with it (a click where it stood would be the tooltip's).
  xdotool("mousemove --sync 10 10");
  EXPECT_TRUE(eventually([&] {
    return run_shell(fmt::format("import -window root '{}.now.png' && compare -metric AE '{}' '{}.now.png' null: 2>/dev/null",
                                 still, still, still)).first == 0;
  })) << "the tooltip stayed up";
  std::filesystem::remove(still + ".now.png");

  // The second row's context menu opens at the pointer, below and to the right of it as a popup menu does, and
  // the row is selected. The menu's wait takes the tray thread's messages, the icon's redraws among them: what
  // the tray is told meanwhile is on the icon once the menu closes.
  auto selected = [&] { return ui::user::children(stats->handle).at(0).selected; };
  ui::Point second = *origin;
  while (second.y < origin->y + 200 && ui::list_hit_test(list.handle, {40, second.y - origin->y}) != 1) ++second.y;
  second = ui::Point{origin->x + 40, second.y + 4};
  click_at(second, 3);
  std::optional<ui::Rect> drawn;
  ASSERT_TRUE(eventually([&] {
    auto menu = ui::user::open_menu();
    drawn = menu ? menu->drawn : std::nullopt;
    return drawn.has_value();
  }));
  EXPECT_LE(std::abs(drawn->left - second.x), 2) << drawn->left << " for the pointer at " << second.x;
  EXPECT_LE(std::abs(drawn->top - second.y), 2) << drawn->top << " for the pointer at " << second.y;
  EXPECT_EQ(selected(), 1);
  screenshot("transfers-window-context-menu");
  activity::Snapshot uploading;
  uploading.history.assign(120, {4'000'000, 0});
  driver.tray().set_status(Status::Syncing);
  driver.tray().set_rates(uploading);
  driver.settle();
  xdotool("key Escape");
  ASSERT_TRUE(eventually([] { return !ui::user::open_menu(); }));
  driver.settle();
  EXPECT_EQ(driver.ok({"tray"}).at(0), "Quillmere — syncing\n➘0B/s  ➚4.0MB/s");

  // Copy from the first row's context menu: the failed upload's name on the clipboard.
  click_at(ui::Point{origin->x + 40, origin->y + 8}, 3);
  ASSERT_TRUE(eventually([] { return ui::user::open_menu().has_value(); }));
  EXPECT_EQ(selected(), 0);
  xdotool("key --delay 100 Down Down Return");
  std::string copied;
  EXPECT_TRUE(eventually([&] {
    auto [status, out] = run_shell("xclip -o -selection clipboard 2>/dev/null");
    copied = out;
    return status == 0 && out == "/a.txt";
  })) << copied;

  // Escape closes it; Quit from the menu.
  xdotool(fmt::format("windowfocus --sync {}", transfers));
  xdotool("key Escape");
  ASSERT_TRUE(eventually([] { return !ui::user::find("ombrix_stats"); }));
  // The same with the icon's menu: the server goes away while it is open.
  click_at(icon, 3);
  ASSERT_TRUE(eventually([] { return ui::user::open_menu().has_value(); }));
  driver.tray().set_status(Status::Unreachable);
  driver.tray().set_rates(activity::Snapshot{});
  driver.settle();
  xdotool("key Escape");
  ASSERT_TRUE(eventually([] { return !ui::user::open_menu(); }));
  driver.settle();
  EXPECT_EQ(driver.ok({"tray"}).at(0), "Quillmere — server unreachable\n➘0B/s  ➚0B/s");
  click_at(icon, 3);
  ASSERT_TRUE(eventually([] { return ui::user::open_menu().has_value(); }));
  xdotool("key --delay 100 Up Return");
  event = driver.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, TrayEvent(Quit{}));
  driver.tray().hide();
  EXPECT_TRUE(driver.closed());
  EXPECT_FALSE(Tray::running());
}

}  // namespace
}  // namespace ombrix_windows::gui
