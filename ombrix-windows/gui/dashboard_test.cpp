/*
 * Checks the transfers window in two layers. The pure helpers (placement, layout, row text, row
 * order, paths and rates) are tested against worked numbers. The live window runs on the tray
 * thread through a driver that fakes the clock, cursor, work area, clicks, menus and shell. The
 * fixture opens the window with a left tray click, and the record's changes reach the list only on
 * the next 300 ms tick. So each test changes the record, then calls tick or settle, then reads
 * rows, controls or the recorded shell commands.
 */
#include "ombrix-windows/gui/dashboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "ombrix-windows/utils.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "platform/registry/store.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "testing/gui/tray_driver.hpp"
#include "testing/platform/machine.hpp"

namespace ombrix_windows::gui::dashboard {
namespace {

namespace ui = ombrix_platform::ui;
namespace activity = ombrix_core::activity;
using activity::Direction;
using activity::Mode;
using activity::Outcome;
using activity::Transfer;
using ombrix_testing::TrayDriver;
using Fields = std::vector<std::string>;

// Expectations follow a 350 × 400 window: x is the cursor's x minus 175, kept 8 inside the area.
// At the bottom, y is the area's bottom minus 408, so 1024 - 408 = 616; on the far right, 1280 - 8
// - 350 = 922.
TEST(DashboardPlacement, CentredOnTheCursorAndAtTheBottomWhenTheCursorIsLow) {
  struct Case {
    ui::Point cursor;
    ui::Rect area;
    ui::Point at;
  };
  // The cursor must be strictly below the area's middle to go to the bottom, and the area must
  // hold 400 plus 8 on each side: 416 fits exactly (416 - 408 = 8), while 400 does not. The last
  // case uses an area off the origin with the cursor below it: 2000 - 175 = 1825 and 1224 - 408 =
  // 816.
  const Case cases[] = {
      {{640, 1000}, {0, 0, 1280, 1024}, {465, 616}},   // lower half: 408 above the bottom
      {{640, 100}, {0, 0, 1280, 1024}, {465, 8}},      // upper half: at the top
      {{640, 512}, {0, 0, 1280, 1024}, {465, 8}},      // the middle counts as the upper half
      {{1279, 1000}, {0, 0, 1280, 1024}, {922, 616}},  // far right: the right edge 8 inside
      {{0, 1000}, {0, 0, 1280, 1024}, {8, 616}},       // far left
      {{100, 390}, {0, 0, 300, 400}, {8, 8}},          // too low an area for the bottom: the top
      {{100, 390}, {0, 0, 300, 416}, {8, 8}},          // exactly high enough: the bottom (8)
      {{2000, 1500}, {1280, 200, 2560, 1224}, {1825, 816}},
  };
  for (const auto& c : cases) EXPECT_EQ(placement(c.cursor, c.area), c.at) << c.cursor.x << "," << c.cursor.y;
}

TEST(DashboardLayout, TheStatusBarBelowTheListAndTheEmptyStateInItsMiddle) {
  // A 22-pixel bar in a 361-high area takes 339..361, and the list takes everything above it. The
  // empty state centres on the list's middle, 339 / 2 = 169: the symbol's 32 pixels end there and
  // the 18-pixel text starts 2 below.
  Layout l = layout_of(334, 361, 22);
  EXPECT_EQ(l.status, (ui::Rect{0, 339, 334, 361}));
  // The first part ends 176 pixels before the right edge; the second, -1, runs to the edge.
  EXPECT_EQ(l.parts, (std::vector<int>{334 - 176, -1}));
  EXPECT_EQ(l.list, (ui::Rect{0, 0, 334, 339}));
  EXPECT_EQ(l.symbol, (ui::Rect{0, 169 - 32, 334, 169}));
  EXPECT_EQ(l.text, (ui::Rect{0, 171, 334, 189}));
  // A zero size is raised to 1 × 1. The list keeps that one pixel, while the 22-high bar starts
  // above the top at 1 - 22 = -21.
  Layout tiny = layout_of(0, 0, 22);
  EXPECT_EQ(tiny.list, (ui::Rect{0, 0, 1, 1}));
  EXPECT_EQ(tiny.status, (ui::Rect{0, -21, 1, 1}));
}

// A Transfer with id 0, whose done and wire counts default to 0 and whose mode defaults to Full.
Transfer transfer(std::string name, Direction d, std::uint64_t size, Outcome outcome, std::uint64_t done = 0,
                  Mode mode = Mode::Full, std::uint64_t wire = 0) {
  return Transfer{0, std::move(name), d, size, wire, done, mode, std::move(outcome)};
}

TEST(DashboardRows, EachTransfersLine) {
  // Sizes step by 1000, so 1500 is 1.5KB and 2000000 is 2.0MB. A running row shows done bytes only
  // once some are done, and a Delta row shows wire bytes after Δ even when done. A failed row
  // shows ✗ and the error in place of sizes. Every leading '/' is dropped, so "//x" becomes "x".
  const std::pair<Transfer, std::string_view> cases[] = {
      {transfer("/a/b.txt", Direction::Down, 1500, Outcome::running()), "➘ a/b.txt (1.5KB)"},
      {transfer("/a/b.txt", Direction::Down, 1500, Outcome::running(), 512), "➘ a/b.txt (512B / 1.5KB)"},
      {transfer("/a/b.txt", Direction::Down, 1500, Outcome::done(), 1500), "➘ a/b.txt (1.5KB)"},
      {transfer("/big", Direction::Up, 2000000, Outcome::done(), 2000000, Mode::Delta, 3000), "➚ big (Δ3.0KB / 2.0MB)"},
      {transfer("/big", Direction::Up, 2000000, Outcome::running(), 10, Mode::Delta, 0), "➚ big (Δ0B / 2.0MB)"},
      {transfer("//x", Direction::Up, 1, Outcome::failed("permission denied")), "✗ x (permission denied)"},
  };
  for (const auto& [t, line] : cases) EXPECT_EQ(transfer_line(t), line);
}

TEST(DashboardRows, FailedFirstThenRunningThenDoneNewestFirstInEach) {
  // The input is newest first; the output keeps that order within each group.
  std::vector<Transfer> newest_first = {
      transfer("/done2", Direction::Up, 1, Outcome::done()),     transfer("/run2", Direction::Up, 1, Outcome::running()),
      transfer("/failed2", Direction::Up, 1, Outcome::failed("x")), transfer("/done1", Direction::Up, 1, Outcome::done()),
      transfer("/failed1", Direction::Up, 1, Outcome::failed("y")), transfer("/run1", Direction::Up, 1, Outcome::running()),
  };
  Fields names;
  for (const auto& t : ordered(newest_first)) names.push_back(t.name);
  EXPECT_EQ(names, (Fields{"/failed2", "/failed1", "/run2", "/run1", "/done2", "/done1"}));
}

TEST(DashboardRows, AFileIsRevealedUnderTheSyncFolder) {
  EXPECT_EQ(transfer_path("/home/ann/Quillmere", "/a/b.txt"), u"\\home\\ann\\Quillmere\\a\\b.txt");
  activity::Snapshot snapshot;
  // 120 zero samples with 5000 bytes in the newest; the expected 1.0KB/s is 5000 / 5. Each rate is
  // right-aligned in 10 characters, the two are two spaces apart, and a space trails.
  snapshot.history.assign(120, {0, 0});
  snapshot.history.back() = {5000, 0};
  EXPECT_EQ(rates_part(snapshot), "\t\t     ➘0B/s    ➚1.0KB/s ");
}

// ---- The window on the tray thread, driven through the automation socket ----

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests compare the whole command list, so earlier commands are cleared.
    ombrix_platform::shell::clear_commands();
    // A manual clock holds back the window's 300 ms rereads until tick advances it.
    driver_.ok({"clock", "manual"});
    // These match the first placement case, so the window opens at 465, 616.
    driver_.ok({"cursor", "640", "1000"});
    driver_.ok({"work-area", "0", "0", "1280", "1024"});
    driver_.tray().set_status(Status::Idle);
    // The handler copies the record and root, so a subclass must set root_ before this runs.
    driver_.tray().on_click([record = record_, root = root_] { toggle(record, root); });
    driver_.ok({"tray-click", "left"});
    driver_.settle();
  }
  // The window's next look at the record.
  void tick() {
    // One timer period, so each tick is one reread of the record.
    driver_.ok({"clock", "advance", "300"});
    driver_.settle();
  }
  // Reads the list control's lines as drawn, not the record.
  Fields rows() { return driver_.ok({"rows", "ombrix_stats", "202"}); }
  // "id:visible" of each control.
  Fields shown() {
    Fields fields = driver_.ok({"controls", "ombrix_stats"}), out;
    // The driver gives five fields per control: field 0 is its id and field 3 its visibility. The
    // bound skips an incomplete trailing group.
    for (std::size_t i = 0; i + 4 < fields.size(); i += 5) out.push_back(fields[i] + ":" + fields[i + 3]);
    return out;
  }
  // A right click on a row of the list; -1: below the rows.
  Fields context_menu(int row) {
    // A negative row clicks the empty space under the last row.
    driver_.ok({"context-menu", "ombrix_stats", "202", row < 0 ? "below" : std::to_string(row)});
    driver_.settle();
    return driver_.ok({"menu"});
  }

  // The record's clock; nothing here moves it.
  std::atomic<std::uint64_t> now_{1'700'000'000};
  std::shared_ptr<activity::Activity> record_ = std::make_shared<activity::Activity>([this] { return now_.load(); });
  std::filesystem::path root_ = "/home/ann/Quillmere";
  TrayDriver driver_;
};

TEST_F(DashboardTest, OpensAtTheCursorWithTheEmptyState) {
  Fields window = driver_.ok({"window", "ombrix_stats"});
  // Title, position, size and two flags; the position is the placement of SetUp's cursor.
  EXPECT_EQ(window, (Fields{"Quillmere — Transfers", "465", "616", "350", "400", "yes", "yes"}));
  // Controls come as list, status bar, symbol, text; an empty record hides the list and shows the
  // symbol and text.
  EXPECT_EQ(shown(), (Fields{"202:no", "201:yes", "203:yes", "204:yes"}));
  Fields controls = driver_.ok({"controls", "ombrix_stats"});
  // Index 12 is field 2, the text, of the third control, the symbol; index 17 is the fourth
  // control's text.
  EXPECT_EQ(controls[12], "☁");
  EXPECT_EQ(controls[17], "No Transfer");
  EXPECT_EQ(context_menu(-1), (Fields{"Clear"}));
  driver_.ok({"menu-dismiss"});
  // A second click closes it.
  driver_.ok({"tray-click", "left"});
  driver_.settle();
  // call, unlike ok, returns the failure as a value, so the closed window is checked here.
  EXPECT_FALSE(driver_.call({"window", "ombrix_stats"}).ok);
}

TEST_F(DashboardTest, RowsFollowTheRecordInPlace) {
  std::uint64_t id = record_->begin("/a/b.txt", Direction::Down, 1500);
  // The list is filled only on the window's timer.
  EXPECT_TRUE(rows().empty()) << "nothing before the next tick";
  tick();
  EXPECT_EQ(rows(), (Fields{"➘ a/b.txt (1.5KB)"}));
  EXPECT_EQ(shown(), (Fields{"202:yes", "201:yes", "203:no", "204:no"}));
  record_->progress(id, 512);
  // The row shows 512 done bytes, and the down rate is 512 / 5 = 102B/s.
  record_->wire(id, 512);
  tick();
  EXPECT_EQ(rows(), (Fields{"➘ a/b.txt (512B / 1.5KB)"}));
  Fields parts = driver_.ok({"parts", "ombrix_stats", "201"});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], "\t\t   ➘102B/s       ➚0B/s ");
  record_->finish(id, {});
  std::uint64_t second = record_->begin("/c.txt", Direction::Up, 10);
  // finish with a value marks success, and with std::unexpected a failure whose text fills the
  // row; the failed row sorts first.
  record_->finish(second, std::unexpected(std::string("permission denied")));
  tick();
  EXPECT_EQ(rows(), (Fields{"✗ c.txt (permission denied)", "➘ a/b.txt (1.5KB)"}));
  // Clear leaves what still runs.
  record_->begin("/running", Direction::Up, 10);
  EXPECT_EQ(context_menu(-1), (Fields{"Clear"}));
  driver_.ok({"menu-choose", "Clear"});
  driver_.settle();
  EXPECT_EQ(rows(), (Fields{"➚ running (10B)"}));
}

TEST_F(DashboardTest, OpenAndCopyActOnTheRowClicked) {
  record_->finish(record_->begin("/a.txt", Direction::Up, 3), std::unexpected(std::string("failed")));
  record_->finish(record_->begin("/b.txt", Direction::Down, 3), {});
  tick();
  ASSERT_EQ(rows(), (Fields{"✗ a.txt (failed)", "➘ b.txt (3B)"}));
  // A new transfer arrives after the list was drawn: the rows still mean what they show.
  record_->begin("/new.txt", Direction::Up, 3);
  EXPECT_EQ(context_menu(0), (Fields{"Open", "Copy", "Clear"}));
  driver_.ok({"menu-choose", "Copy"});
  driver_.settle();
  // The clipboard gets the record's name with its leading '/', not a local path.
  EXPECT_EQ(driver_.ok({"clipboard"}), (Fields{"/a.txt"}));
  context_menu(1);
  driver_.ok({"menu-choose", "Open"});
  // A double click acts like Open; the commands follow this order, b.txt first.
  driver_.ok({"row-double-click", "ombrix_stats", "202", "0"});
  driver_.settle();
  EXPECT_EQ(driver_.ok({"commands"}), (Fields{"explorer.exe /select,\"\\home\\ann\\Quillmere\\b.txt\"",
                                              "explorer.exe /select,\"\\home\\ann\\Quillmere\\a.txt\""}));
}

TEST_F(DashboardTest, TheRowRightClickedIsSelected) {
  record_->finish(record_->begin("/a.txt", Direction::Up, 3), {});
  record_->finish(record_->begin("/b.txt", Direction::Down, 3), {});
  tick();
  // The list is the first child; selected is -1 when no row is selected.
  auto selected = [] { return ui::user::children(ui::user::find("ombrix_stats")->handle).at(0).selected; };
  for (int row : {1, 0, -1}) {
    context_menu(row);
    // A right click selects its row, and a click below the rows clears the selection.
    EXPECT_EQ(selected(), row);
    driver_.ok({"menu-dismiss"});
  }
}

TEST_F(DashboardTest, EscapeAndTheCloseBoxCloseIt) {
  driver_.ok({"key", "escape"});
  driver_.settle();
  EXPECT_FALSE(driver_.call({"window", "ombrix_stats"}).ok);
  driver_.ok({"tray-click", "left"});
  driver_.settle();
  driver_.ok({"close-window", "ombrix_stats"});
  driver_.settle();
  EXPECT_FALSE(driver_.call({"window", "ombrix_stats"}).ok);
  driver_.ok({"tray-click", "left"});
  driver_.settle();
  // Closing leaves nothing behind that stops the next click from opening the window.
  EXPECT_TRUE(driver_.call({"window", "ombrix_stats"}).ok) << "opens again";
}

// The window of a session whose sync folder is registered with the shell, as a signed-in one is.
class DashboardOfARegisteredRoot : public DashboardTest {
 protected:
  void SetUp() override {
    // A real folder holding a/b.txt under the test machine's home, so the shell can resolve it.
    root_ = machine_.home() / "Quillmere";
    std::filesystem::create_directories(root_ / "a");
    std::ofstream(root_ / "a" / "b.txt") << "abc";
    // The id embeds the current user's SID, or nothing when there is none.
    std::string id = "Quillmere!" + wire::shell::current_user_sid().value_or("") + "!host.00000001";
    ASSERT_TRUE(wire::shell::register_root(utils::wstr(root_), {.id = id, .display_name = "Quillmere", .icon = "i"}));
    // The registration stores the root's namespace CLSID under the sync root manager key; the
    // expected reveal command is built from it.
    auto clsid = machine_.registry().get_string(
        ombrix_platform::registry::Hive::LocalMachine,
        std::u16string(ombrix_platform::sync_root::kManagerKey) + u"\\" + utils::wstr(id), u"NamespaceCLSID");
    ASSERT_TRUE(clsid);
    clsid_ = utils::from_wide(*clsid);
    ombrix_platform::shell::close_all_windows();
    // This comes last because the base click handler copies root_, which must already be the
    // registered folder.
    DashboardTest::SetUp();
  }

  ombrix_platform::testing::TestMachine machine_;
  std::string clsid_;
};

TEST_F(DashboardOfARegisteredRoot, AFileIsRevealedInTheShellsFormOfItsPath) {
  record_->finish(record_->begin("/a/b.txt", Direction::Down, 3), {});
  tick();
  ASSERT_EQ(rows(), (Fields{"➘ a/b.txt (3B)"}));
  driver_.ok({"row-double-click", "ombrix_stats", "202", "0"});
  driver_.settle();
  // Once the root is registered, the file is revealed as "::", the CLSID and its relative path,
  // and the shell shows the folder a that holds it.
  EXPECT_EQ(driver_.ok({"commands"}), (Fields{"explorer.exe /select,\"::" + clsid_ + "\\a\\b.txt\""}));
  EXPECT_EQ(ombrix_platform::shell::window_locations(),
            (std::vector<std::u16string>{ombrix_platform::shell::file_url(root_ / "a")}));
}

}  // namespace
}  // namespace ombrix_windows::gui::dashboard
