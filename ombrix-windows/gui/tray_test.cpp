#include "ombrix-windows/gui/tray.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include "ombrix-core/log/log.hpp"
#include "ombrix-windows/gui/dashboard.hpp"
#include "testing/gui/tray_driver.hpp"
#include "ombrix-windows/gui/icons.hpp"
#include "platform/faults/faults.hpp"
#include "platform/host/host.hpp"
#include "testing/eventually.hpp"
#include "testing/process.hpp"

namespace ombrix_windows::gui::tray {
namespace {

namespace ui = ombrix_platform::ui;
namespace activity = ombrix_core::activity;
using ombrix_testing::TrayDriver;
using Fields = std::vector<std::string>;

// An icon file: its directory (width, image size, image offset per entry) over `total` bytes.
std::vector<std::uint8_t> ico(std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> entries, std::size_t total) {
  std::vector<std::uint8_t> out(std::max(total, 6 + 16 * entries.size()));
  out[2] = 1;
  out[4] = static_cast<std::uint8_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto [width, size, offset] = entries[i];
    std::uint8_t* e = &out[6 + 16 * i];
    e[0] = e[1] = static_cast<std::uint8_t>(width);
    for (int b = 0; b < 4; ++b) {
      e[8 + b] = static_cast<std::uint8_t>(size >> (8 * b));
      e[12 + b] = static_cast<std::uint8_t>(offset >> (8 * b));
    }
  }
  out.resize(total);
  return out;
}

TEST(TrayIcons, TheImageNearestTo32PixelsIsShown) {
  struct Case {
    std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> entries;
    std::size_t total;
    std::optional<std::uint32_t> chosen_offset;
  };
  const Case cases[] = {
      {{{16, 10, 100}, {24, 10, 110}, {48, 10, 120}}, 200, 110},        // 24 (distance 8) over 48 (16)
      {{{24, 10, 100}, {40, 10, 110}}, 200, 100},                       // a tie: the earlier entry
      {{{0, 10, 100}, {200, 10, 110}}, 200, 110},                       // 0 stands for 256
      {{}, 200, std::nullopt},                                          // no image
      {{{32, 10, 100}, {32, 10, 100}}, 6 + 16, std::nullopt},           // the directory runs past the data
      {{{32, 101, 100}}, 200, std::nullopt},                            // the image runs past the data
      {{{32, 0x20, 0xFFFFFFF0u}}, 200, std::nullopt},                   // an end that wraps in 32 bits
  };
  for (const auto& c : cases) {
    auto bytes = ico(c.entries, c.total);
    auto image = ico_entry(bytes);
    ASSERT_EQ(image.has_value(), c.chosen_offset.has_value()) << ::testing::PrintToString(c.entries);
    if (image) { EXPECT_EQ(image->data() - bytes.data(), *c.chosen_offset); }
  }
}

TEST(TrayIcons, EachStatusHasItsImage) {
  EXPECT_EQ(status_image(Status::SignedOut).data(), status_image(Status::Unreachable).data());
  std::set<const std::uint8_t*> images;
  for (Status s : {Status::SignedOut, Status::Idle, Status::Syncing, Status::SyncError}) {
    auto file = status_image(s);
    EXPECT_EQ(file.size(), 9622u);
    auto image = ico_entry(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), 40u + 32 * 32 * 4 + 32 * 4) << "the 32-pixel image";
    EXPECT_TRUE(icon_from_ico(file));
    images.insert(file.data());
  }
  EXPECT_EQ(images.size(), 4u);
}

TEST(TrayText, TheTooltipHasTheRatesOnASecondLineAndIsCutAt127Units) {
  auto text = [](const std::array<char16_t, 128>& tip) { return std::u16string(tip.data()); };
  EXPECT_EQ(text(tooltip(Status::Idle, "")), u"Quillmere");
  EXPECT_EQ(text(tooltip(Status::Syncing, "➘1.5KB/s  ➚0B/s")), u"Quillmere — syncing\n➘1.5KB/s  ➚0B/s");
  // "Quillmere" and a line feed are 10 units; 116 more letters leave one unit, half of the pair that follows.
  std::string rates = std::string(116, 'x') + "\xF0\x9F\x98\x80" + "tail";
  auto tip = tooltip(Status::Idle, rates);
  EXPECT_EQ(text(tip).size(), 127u);
  EXPECT_EQ(tip[126], 0xD83D) << "the pair is cut in half";
  EXPECT_EQ(tip[127], 0);
}

TEST(TrayText, TheRatesAreTheMeansOfTheLastSecondsDownFirst) {
  activity::Snapshot snapshot;
  snapshot.history.assign(120, {0, 0});
  for (int i = 115; i < 120; ++i) snapshot.history[i] = {512, 1500};
  EXPECT_EQ(rates_text(snapshot), "➘1.5KB/s  ➚512B/s");
  EXPECT_EQ(rates_text(activity::Snapshot{}), "➘0B/s  ➚0B/s");
}

TEST(TrayMenu, SignedInOffersBrowseLogoutQuitAndSignedOutLoginQuit) {
  auto texts = [](bool signed_in) {
    std::vector<std::string> out;
    for (const auto& e : menu_entries(signed_in)) out.push_back(e.id ? std::string(e.text) : "-");
    return out;
  };
  EXPECT_EQ(texts(true), (std::vector<std::string>{"Browse", "-", "Logout", "Quit"}));
  EXPECT_EQ(texts(false), (std::vector<std::string>{"Login", "Quit"}));
}

// ---- The tray thread, driven through the automation socket ----

TEST(TrayThread, RefreshesArePostedOnlyForChangesAndAlwaysOnReset) {
  TrayDriver driver;
  driver.settle();
  auto changes = [] { return ui::user::tray_icons().at(0).changes; };
  EXPECT_EQ(driver.ok({"tray"}), (Fields{"Quillmere — not signed in", "32x32"}));
  activity::Snapshot busy;
  busy.history.assign(120, {0, 2000});
  driver.tray().set_status(Status::Syncing);
  driver.tray().set_status(Status::Syncing);
  driver.settle();
  EXPECT_EQ(changes(), 1u);
  driver.tray().set_rates(busy);
  driver.tray().set_rates(busy);
  driver.settle();
  EXPECT_EQ(changes(), 2u);
  EXPECT_EQ(driver.ok({"tray"}), (Fields{"Quillmere — syncing\n➘2.0KB/s  ➚0B/s", "32x32"}));
  driver.tray().account("https://elsewhere.example.org");
  driver.settle();
  EXPECT_EQ(changes(), 2u) << "the account is not shown";
  driver.tray().reset();
  driver.tray().reset();
  driver.settle();
  EXPECT_EQ(changes(), 4u);
  EXPECT_EQ(driver.ok({"tray"}), (Fields{"Quillmere — syncing", "32x32"}));
}

// A modal wait on the tray thread takes the redraws posted while it runs (they reach no window): once it is
// over the icon shows the status and rates of now, not those from before it.
TEST(TrayThread, TheIconShowsThePresentStatusAfterEachModalWait) {
  TrayDriver driver(app::Boot{app::Boot::Ask{"https://example.invalid"}});
  auto record = std::make_shared<activity::Activity>();
  driver.tray().on_click([record, root = driver.dir() / "root"] { dashboard::toggle(record, root); });
  auto rates = [](std::uint64_t up, std::uint64_t down) {
    activity::Snapshot snapshot;
    snapshot.history.assign(120, {up, down});
    return snapshot;
  };
  struct Case {
    const char* name;
    Status before;
    std::vector<Fields> open, close;  // the wait, through the automation
    Status during;
    activity::Snapshot rates;
    std::string tip;
  };
  const Case cases[] = {
      {"the login dialog", Status::SignedOut, {{"tray-click", "right"}, {"menu-choose", "Login"}}, {{"key", "escape"}},
       Status::Idle, rates(0, 2000), "Quillmere\n➘2.0KB/s  ➚0B/s"},
      {"the tray's menu", Status::Idle, {{"tray-click", "right"}}, {{"menu-dismiss"}}, Status::Unreachable,
       rates(1500, 0), "Quillmere — server unreachable\n➘0B/s  ➚1.5KB/s"},
      {"the transfers window's context menu", Status::Unreachable,
       {{"tray-click", "left"}, {"context-menu", "ombrix_stats", "202", "below"}}, {{"menu-dismiss"}}, Status::Syncing,
       rates(0, 0), "Quillmere — syncing\n➘0B/s  ➚0B/s"},
  };
  for (const Case& c : cases) {
    driver.tray().set_status(c.before);
    for (const auto& act : c.open) {
      driver.settle();
      driver.ok(act);
    }
    driver.settle();
    ASSERT_TRUE(driver.call({"menu"}).ok || driver.call({"window", "ombrix_login"}).ok) << c.name << ": no wait";
    driver.tray().set_status(c.during);
    driver.tray().set_rates(c.rates);
    driver.settle();
    for (const auto& act : c.close) driver.ok(act);
    driver.settle();
    EXPECT_EQ(driver.ok({"tray"}), (Fields{c.tip, "32x32"})) << c.name;
  }
}

TEST(TrayThread, ClicksOpenTheMenuOrRunTheClickAction) {
  TrayDriver driver;
  driver.settle();
  // Signed out, no action: both buttons open the menu.
  for (std::string button : {"left", "right"}) {
    driver.ok({"tray-click", button});
    driver.settle();
    EXPECT_EQ(driver.ok({"menu"}), (Fields{"Login", "Quit"}));
    driver.ok({"menu-dismiss"});
  }
  // Signed in with an action: the left click runs it, the right click opens the menu.
  std::atomic<int> clicks = 0;
  driver.tray().set_status(Status::SyncError);
  driver.tray().on_click([&] { ++clicks; });
  driver.ok({"tray-click", "left"});
  driver.settle();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(driver.call({"menu"}).ok, false);
  driver.ok({"tray-click", "right"});
  driver.settle();
  EXPECT_EQ(driver.ok({"menu"}), (Fields{"Browse", "-", "Logout", "Quit"}));
  driver.ok({"menu-choose", "Browse"});
  EXPECT_EQ(driver.next_event(), TrayEvent(Browse{}));
  driver.ok({"tray-click", "right"});
  driver.settle();
  driver.ok({"menu-choose", "Logout"});
  EXPECT_EQ(driver.next_event(), TrayEvent(Logout{}));
  // After a reset (a disconnect) the left click shows the menu again.
  driver.tray().reset();
  driver.ok({"tray-click", "left"});
  driver.settle();
  EXPECT_EQ(clicks, 1);
  driver.ok({"menu-choose", "Quit"});
  EXPECT_EQ(driver.next_event(), TrayEvent(Quit{}));
}

// The program hears that it is to end on the tray thread, before the main loop can: when the user chooses Quit,
// before the event is sent, and when the thread ends, before the channel closes; so a main loop held up in
// another event cannot keep a Quit from being heard. Other choices say nothing. The Quit also ends the tray
// thread at once, the icon with it, without waiting for the main loop to take the Quit and hide the tray.
TEST(TrayThread, AQuitIsToldOnTheTrayThreadBeforeTheMainLoopCanHearOfIt) {
  struct Told {
    std::string thread;
    bool event_sent = false;
    bool channel_closed = false;
  };
  std::mutex mu;
  std::vector<Told> told;
  std::atomic<TrayDriver*> seen = nullptr;
  TrayDriver driver(app::Boot{app::Boot::Ask{}}, false, [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    TrayDriver* d = seen.load();
    Told now{name, d->has_event(), d->closed(std::chrono::milliseconds(0))};
    std::lock_guard lock(mu);
    told.push_back(std::move(now));
  });
  seen = &driver;
  auto choose = [&](const std::string& entry) {
    driver.ok({"tray-click", "right"});
    driver.settle();
    driver.ok({"menu-choose", entry});
  };
  auto told_now = [&] {
    std::lock_guard lock(mu);
    return told;
  };

  driver.tray().set_status(Status::Idle);
  choose("Browse");
  EXPECT_EQ(driver.next_event(), TrayEvent(Browse{}));
  choose("Logout");
  EXPECT_EQ(driver.next_event(), TrayEvent(Logout{}));
  EXPECT_TRUE(told_now().empty());

  choose("Quit");
  EXPECT_EQ(driver.next_event(), TrayEvent(Quit{}));
  ASSERT_TRUE(driver.closed()) << "the tray thread ended on its own";
  EXPECT_TRUE(ui::user::tray_icons().empty());
  EXPECT_FALSE(Tray::running());
  ASSERT_EQ(told_now().size(), 2u) << "as the user chose Quit, and again as the thread ended";
  EXPECT_EQ(told_now()[0].thread, "ombrix-tray");
  EXPECT_FALSE(told_now()[0].event_sent);
  EXPECT_EQ(told_now()[1].thread, "ombrix-tray");
  EXPECT_FALSE(told_now()[1].channel_closed);
}

TEST(TrayThread, EscapeClosesTheTransfersWindowOrReachesItsOwnWindow) {
  TrayDriver driver(app::Boot{app::Boot::Ask{"https://example.invalid"}});
  auto record = std::make_shared<activity::Activity>();
  driver.tray().set_status(Status::Idle);
  driver.tray().on_click([record, root = driver.dir() / "root"] { dashboard::toggle(record, root); });
  driver.ok({"tray-click", "left"});
  driver.settle();
  ASSERT_TRUE(driver.call({"window", "ombrix_stats"}).ok);
  driver.ok({"key", "escape"});
  driver.settle();
  EXPECT_FALSE(driver.call({"window", "ombrix_stats"}).ok);
  // With the login dialog in front, Escape is the dialog's: Cancel.
  driver.tray().set_status(Status::SignedOut);
  driver.tray().reset();
  driver.ok({"tray-click", "right"});
  driver.settle();
  driver.ok({"menu-choose", "Login"});
  driver.settle();
  ASSERT_TRUE(driver.call({"window", "ombrix_login"}).ok);
  driver.ok({"key", "escape"});
  driver.settle();
  EXPECT_FALSE(driver.call({"window", "ombrix_login"}).ok);
  EXPECT_TRUE(driver.ok({"boxes"}).empty());
  EXPECT_FALSE(driver.has_event());
}

TEST(TrayThread, QuitWhileTheDialogIsOpenEndsTheTrayLoop) {
  TrayDriver driver(app::Boot{app::Boot::ServerOnly{"https://files.example.org"}});
  driver.settle();
  ASSERT_TRUE(driver.call({"window", "ombrix_login"}).ok) << "a ServerOnly start opens the dialog at once";
  driver.tray().hide();
  EXPECT_TRUE(driver.closed());
  EXPECT_TRUE(ui::user::tray_icons().empty());
  EXPECT_FALSE(Tray::running());
}

TEST(TrayThread, AWindowThatCannotBeMadeEndsTheThreadAndClosesTheChannel) {
  ombrix_core::log::Capture log;
  ombrix_platform::faults::fail_next("ui.create_window", 1, ombrix_platform::win32::kAccessDenied, u"ombrix_tray");
  TrayDriver driver;
  EXPECT_TRUE(driver.closed());
  EXPECT_TRUE(log.contains(ombrix_core::log::Level::Error,
                           "tray: " + ombrix_platform::win32::hresult_text(ombrix_platform::win32::kAccessDenied)));
  EXPECT_FALSE(log.mentions("tray icon up"));
  ombrix_platform::faults::clear();
}

TEST(TrayThread, TheIconFailingLeavesAThreadWithoutIcon) {
  ombrix_core::log::Capture log;
  ombrix_platform::faults::fail_next("ui.notify_icon", 1, ombrix_platform::win32::kFail);
  TrayDriver driver;
  driver.settle();
  EXPECT_TRUE(log.contains(ombrix_core::log::Level::Error, "Shell_NotifyIconW failed; no tray icon"));
  EXPECT_TRUE(log.contains(ombrix_core::log::Level::Info, "tray icon up"));
  driver.tray().set_status(Status::Idle);  // its refreshes fail quietly
  driver.settle();
  EXPECT_FALSE(driver.call({"tray"}).ok);
  ombrix_platform::faults::clear();
}

// Another instance sees the tray window of this one while it exists.
TEST(TrayThread, RunningIsSeenFromAnotherProcess) {
  auto other_sees_it = [] {
    auto other = ombrix_testing::Process::spawn(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=TrayOtherProcess.DISABLED_ExitsZeroWhenRunning"},
        {.environment = {"OMBRIX_TEST_PLATFORM_HOME=" + ombrix_platform::host::home()->string()}});
    int status = other.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  TrayDriver driver;
  EXPECT_TRUE(other_sees_it());
  driver.tray().hide();
  ASSERT_TRUE(driver.closed());
  EXPECT_FALSE(other_sees_it());
}

// The other process of the test above, on the same machine (its home comes from the environment).
TEST(TrayOtherProcess, DISABLED_ExitsZeroWhenRunning) {
  ombrix_platform::host::Settings machine;
  machine.home = std::getenv("OMBRIX_TEST_PLATFORM_HOME");
  ombrix_platform::host::install(machine);
  std::exit(Tray::running() ? 0 : 1);
}

}  // namespace
}  // namespace ombrix_windows::gui::tray
