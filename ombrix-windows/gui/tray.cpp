#include "ombrix-windows/gui/tray.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "ombrix-core/log/log.hpp"
#include "ombrix-windows/gui/dashboard.hpp"
#include "ombrix-windows/gui/icons.hpp"
#include "ombrix-windows/gui/login.hpp"
#include "ombrix-windows/utils.hpp"
#include "platform/win32/hresult.hpp"

namespace ombrix_windows::gui::tray {

namespace ui = ombrix_platform::ui;
namespace activity = ombrix_core::activity;
namespace log = ombrix_core::log;
using ombrix_core::IoError;
using ombrix_core::IoResult;

namespace {

constexpr std::string_view kTarget = "ombrix_windows::gui::tray";
constexpr std::string_view kClass = "ombrix_tray";
constexpr std::u16string_view kTitle = u"Quillmere";
constexpr std::uint32_t kIconId = 1;

// What the icon shows: the status and the rates.
struct Shown {
  Status status = Status::SignedOut;
  std::string rates;
  friend bool operator==(const Shown&, const Shown&) = default;
};

Shown present() {
  return state([](TrayState& s) { return Shown{s.status, s.rates}; });
}

ui::NotifyIconData icon_data(ui::Window window, const Shown& shown) {
  ui::NotifyIconData data;
  data.window = window;
  data.id = kIconId;
  data.flags = ui::notify_flag::kMessage | ui::notify_flag::kIcon | ui::notify_flag::kTip;
  data.callback_message = kIconCallback;
  data.icon = status_icon(shown.status);
  data.tip = tooltip(shown.status, shown.rates);
  return data;
}

// Modifies the icon to show the present status and rates; `shown` is what it showed.
void redraw(ui::Window window, Shown& shown) {
  shown = present();
  ui::notify_icon(ui::notify_action::kModify, icon_data(window, shown));
}

// The program is to end: told on this thread, so that it is heard also while the main loop is held up.
void quitting() {
  auto hook = ctx([](Ctx& c) { return c.quitting; });
  if (hook) hook();
}

void show_menu(ui::Window window) {
  bool signed_in = state([](TrayState& s) { return s.status != Status::SignedOut; });
  ui::Menu menu = ui::create_popup_menu();
  if (!menu) return;
  for (const auto& entry : menu_entries(signed_in))
    ui::append_menu(menu, entry.id ? ui::menu_flag::kString : ui::menu_flag::kSeparator, entry.id,
                    utils::wstr(entry.text));
  ui::Point at = ui::cursor_pos().value_or(ui::Point{0, 0});
  ui::set_foreground_window(window);
  std::uint32_t chosen = ui::track_popup_menu(
      menu, ui::track_flag::kReturnCommand | ui::track_flag::kNoNotify | ui::track_flag::kBottomAlign, at, window);
  ui::destroy_menu(menu);
  switch (chosen) {
    case kBrowse: send(Browse{}); break;
    case kLogin: login::prompt_login(); break;
    case kLogout: send(Logout{}); break;
    case kQuit:
      // The icon goes at once, from here: the main loop may be held up in another event for a while.
      quitting();
      send(Quit{});
      ui::post_quit_message(0);
      break;
    default: break;
  }
}

std::int64_t tray_wndproc(ui::Window window, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  if (message == ui::message::kDestroy) {
    ui::post_quit_message(0);
    return 0;
  }
  if (message == kIconCallback) {
    if (second == ui::message::kLButtonUp) {
      // The action runs after the lock is released: it opens windows.
      auto action = state([](TrayState& s) { return s.on_click; });
      if (action) {
        (*action)();
      } else {
        show_menu(window);
      }
    } else if (second == ui::message::kRButtonUp) {
      show_menu(window);
    }
    return 0;
  }
  return ui::default_window_procedure(window, message, first, second);
}

IoError platform_error() { return IoError::other(ombrix_platform::win32::hresult_text(ui::last_error())); }

// The tray thread's body after it reported its id.
IoResult<void> run(Ctx context) {
  detail::ctx_slot() = std::move(context);
  ui::register_class(ui::WindowClass{std::string(kClass), tray_wndproc, {}});
  ui::Window window = ui::create_window(ui::CreateWindow{std::string(kClass), std::u16string(kTitle), 0, 0, 0, 0, 0, 0});
  if (!window) return std::unexpected(platform_error());
  Shown shown = present();
  ui::NotifyIconData data = icon_data(window, shown);
  if (!ui::notify_icon(ui::notify_action::kAdd, data)) log::error(kTarget, "Shell_NotifyIconW failed; no tray icon");
  log::info(kTarget, "tray icon up");
  ui::Message m;
  while (ui::get_message(m)) {
    if (m.message == ui::message::kKeyDown && m.first == ui::key::kEscape && dashboard::close()) continue;
    if (!m.window && m.message == kRefresh) {
      redraw(window, shown);
      continue;
    }
    if (!m.window && m.message == kLoginRequest) {
      login::prompt_login();
    } else {
      ui::dispatch_message(m);
    }
    // A modal wait may have run inside that message (the menu, the transfers window's context menu, the login
    // dialog, the web view, a message box). Its own loop took every message of the thread, and a refresh
    // posted meanwhile reached no window and was lost: what the icon shows is brought up to date here.
    if (present() != shown) redraw(window, shown);
  }
  ui::notify_icon(ui::notify_action::kDelete, data);
  // Gone from the desktop before the main loop hears that the thread ended.
  if (ui::is_window(window)) ui::destroy_window(window);
  return {};
}

}  // namespace

std::pair<std::string, std::string> rate_texts(const activity::Snapshot& snapshot) {
  auto [up, down] = snapshot.history.empty() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : activity::mean_rate(snapshot);
  return {fmt::format("➘{}/s", activity::fmt_compact(down)), fmt::format("➚{}/s", activity::fmt_compact(up))};
}

std::string rates_text(const activity::Snapshot& snapshot) {
  auto [down, up] = rate_texts(snapshot);
  return down + "  " + up;
}

std::array<char16_t, 128> tooltip(Status status, std::string_view rates) {
  std::string text(title(status));
  if (!rates.empty()) text += "\n" + std::string(rates);
  std::u16string wide = utils::wstr(std::string_view(text));
  std::array<char16_t, 128> out{};
  std::copy_n(wide.begin(), std::min<std::size_t>(wide.size(), 127), out.begin());
  return out;
}

std::vector<MenuEntry> menu_entries(bool signed_in) {
  if (signed_in) return {{kBrowse, "Browse"}, {0, ""}, {kLogout, "Logout"}, {kQuit, "Quit"}};
  return {{kLogin, "Login"}, {kQuit, "Quit"}};
}

void Tray::set_status(Status status) {
  bool changed = state_->with([&](TrayState& s) { return std::exchange(s.status, status) != status; });
  if (changed) ui::post_thread_message(thread_, kRefresh);
}

void Tray::set_rates(const activity::Snapshot& snapshot) {
  std::string text = rates_text(snapshot);
  bool changed = state_->with([&](TrayState& s) {
    if (s.rates == text) return false;
    s.rates = std::move(text);
    return true;
  });
  if (changed) ui::post_thread_message(thread_, kRefresh);
}

void Tray::account(std::string url) {
  state_->with([&](TrayState& s) { s.account = std::move(url); });
}

void Tray::on_click(std::function<void()> action) {
  auto shared = std::make_shared<std::function<void()>>(std::move(action));
  state_->with([&](TrayState& s) { s.on_click = std::move(shared); });
}

void Tray::reset() {
  state_->with([](TrayState& s) {
    s.on_click.reset();
    s.rates.clear();
  });
  ui::post_thread_message(thread_, kRefresh);
}

void Tray::hide() { ui::post_thread_message(thread_, ui::message::kQuit); }

void Tray::wait_ended() const {
  if (!joinable_) return;
  std::call_once(joinable_->joined, [this] { joinable_->thread.join(); });
}

bool Tray::running() { return ui::window_exists(kClass, kTitle); }

IoResult<Tray> spawn(SharedTrayState state, ombrix_core::runtime::Sender<TrayEvent> sender, std::filesystem::path data,
                     std::function<void()> quitting) {
  std::promise<ui::ThreadId> id;
  std::future<ui::ThreadId> reported = id.get_future();
  auto joinable = std::make_shared<Tray::Joinable>();
  Ctx context{std::move(data), state, std::move(sender), std::move(quitting)};
  try {
    joinable->thread = std::thread([id = std::move(id), context = std::move(context)]() mutable {
      pthread_setname_np(pthread_self(), "ombrix-tray");
      // The queue exists from here on: a message posted to this id is never lost.
      id.set_value(ui::current_thread_id());
      try {
        if (auto done = run(std::move(context)); !done) log::error(kTarget, "tray: {}", done.error().text);
      } catch (const std::exception& e) {
        log::error(kTarget, "panic: {}", e.what());
      }
      // Closes the channel, which the main loop takes for a Quit: the program is told first, on this thread.
      if (auto& slot = detail::ctx_slot(); slot && slot->quitting) slot->quitting();
      detail::ctx_slot().reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_error_code(e.code()));
  }
  if (reported.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return std::unexpected(IoError::other("tray thread did not start"));
  try {
    return Tray(std::move(state), reported.get(), std::move(joinable));
  } catch (const std::future_error&) {
    return std::unexpected(IoError::other("tray thread did not start"));
  }
}

}  // namespace ombrix_windows::gui::tray

namespace ombrix_windows::gui {

namespace ui = ombrix_platform::ui;

ombrix_core::IoResult<std::pair<Tray, ombrix_core::runtime::Receiver<TrayEvent>>> init(
    const std::filesystem::path& data, const app::Boot& boot, bool server_locked, std::function<void()> quitting) {
  auto [sender, receiver] = ombrix_core::runtime::channel<TrayEvent>();
  TrayState first;
  first.account = std::visit([](const auto& mode) -> std::optional<std::string> { return mode.url; }, boot.mode);
  first.server_locked = server_locked;
  auto state = std::make_shared<ombrix_core::runtime::Locked<TrayState>>(std::move(first));
  auto tray = tray::spawn(state, std::move(sender), data, std::move(quitting));
  if (!tray) return std::unexpected(tray.error());
  if (std::holds_alternative<app::Boot::ServerOnly>(boot.mode)) ui::post_thread_message(tray->thread(), tray::kLoginRequest);
  return std::pair{std::move(*tray), std::move(receiver)};
}

}  // namespace ombrix_windows::gui
