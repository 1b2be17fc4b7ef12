#pragma once
// What the tray thread, the windows that run on it, the main loop and the sign-in and sign-out share: the
// events that the tray thread sends to the main loop, the tray's status and shared state, the tray thread's
// context, and small helpers (the text of a dialog's control, opening the sync folder).
//
// Threads: `TrayState` is shared by the main task (through `tray::Tray`) and the tray thread, each under its
// lock for a short copy or update. `Ctx` exists on the tray thread only; `send`, `state` and `ctx` are called
// there only. `open_folder`, `Credentials::account` and the formatters may be used on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/locked.hpp"
#include "ombrix-core/runtime/panic.hpp"
#include "platform/ui/ui.hpp"

namespace ombrix_windows::gui {

// A server URL and its bearer token. Its formatted form never shows the token.
struct Credentials {
  std::string url;
  std::string token;

  // The part of `url` after the first "://" (all of it without one), up to the first '/' or '?': the user,
  // host and port. May be empty.
  std::string account() const;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The messages from the tray thread to the main loop; the only ones.
struct Browse {
  friend bool operator==(const Browse&, const Browse&) = default;
};
struct Login {
  Credentials credentials;
  friend bool operator==(const Login&, const Login&) = default;
};
struct Logout {
  friend bool operator==(const Logout&, const Logout&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
using TrayEvent = std::variant<Browse, Login, Logout, Quit>;

enum class Status : std::uint8_t { SignedOut = 0, Unreachable = 1, Idle = 2, Syncing = 3, SyncError = 4 };

// "Quillmere — not signed in", ... (an em dash between spaces).
std::string_view title(Status status);

struct TrayState {
  Status status = Status::SignedOut;
  std::string rates;                    // the tooltip's second line; empty before a session reports rates
  std::optional<std::string> account;   // the server that the login dialog proposes
  std::shared_ptr<std::function<void()>> on_click;  // the left click's action; runs on the tray thread
  bool server_locked = false;           // the server_locked feature; never changes after start
};
using SharedTrayState = std::shared_ptr<ombrix_core::runtime::Locked<TrayState>>;

// The tray thread's context: its data folder, the shared state and the only sender of tray events. Dropping
// it (when the tray thread ends) closes the channel.
struct Ctx {
  std::filesystem::path data;
  SharedTrayState state;
  ombrix_core::runtime::Sender<TrayEvent> sender;
  // Run on the tray thread when the program is to end, before the main loop hears of it: the user chose Quit
  // (before the event is sent), or the thread is ending (before the channel closes). May be empty.
  std::function<void()> quitting;
};

namespace detail {
// The calling thread's context slot; empty on every thread but the tray thread.
std::optional<Ctx>& ctx_slot();
// Set while `ctx` runs, so that a use from inside it is caught.
bool& ctx_in_use();
}  // namespace detail

// Runs `f` on the tray thread's context. Without one (not the tray thread), or from inside another `ctx`:
// an unrecoverable internal error ("tray ctx").
template <class F>
auto ctx(F&& f) -> decltype(f(std::declval<Ctx&>())) {
  auto& slot = detail::ctx_slot();
  if (!slot || detail::ctx_in_use()) throw ombrix_core::Panic("tray ctx");
  detail::ctx_in_use() = true;
  struct Release {
    ~Release() { detail::ctx_in_use() = false; }
  } release;
  return std::forward<F>(f)(*slot);
}

// Runs `f` on the tray state under its lock (tray thread only).
template <class F>
auto state(F&& f) -> decltype(f(std::declval<TrayState&>())) {
  SharedTrayState shared = ctx([](Ctx& c) { return c.state; });
  return shared->with(std::forward<F>(f));
}

// Sends an event to the main loop (tray thread only); dropped without an error when the main loop is gone.
void send(TrayEvent event);

// The text of a dialog's child control (none: empty), unpaired surrogates as U+FFFD; and setting it
// (failures ignored).
std::string get_text(ombrix_platform::ui::Window window, int id);
void set_text(ombrix_platform::ui::Window window, int id, std::string_view text);

// What the shell is asked to open for the sync folder: "shell:" and its namespace path without trailing '\'
// when the shell knows the root, else the folder itself in the platform's form.
std::u16string open_target(const std::filesystem::path& root, const std::optional<std::u16string>& namespace_path);
// Opens the sync folder in Explorer; any thread; the outcome is not examined.
void open_folder(const std::filesystem::path& root);

}  // namespace ombrix_windows::gui

template <>
struct fmt::formatter<ombrix_windows::gui::Credentials> : fmt::formatter<std::string_view> {
  auto format(const ombrix_windows::gui::Credentials& c, format_context& ctx) const -> format_context::iterator {
    return fmt::format_to(ctx.out(), "Credentials {{ url: \"{}\", token: <redacted> }}", c.url);
  }
};

template <>
struct fmt::formatter<ombrix_windows::gui::TrayEvent> : fmt::formatter<std::string_view> {
  auto format(const ombrix_windows::gui::TrayEvent& e, format_context& ctx) const -> format_context::iterator {
    using namespace ombrix_windows::gui;
    if (auto* login = std::get_if<Login>(&e)) return fmt::format_to(ctx.out(), "Login({})", login->credentials);
    std::string_view name = std::holds_alternative<Browse>(e) ? "Browse" : std::holds_alternative<Logout>(e) ? "Logout" : "Quit";
    return fmt::format_to(ctx.out(), "{}", name);
  }
};
