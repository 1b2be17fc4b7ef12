#pragma once
// The tray thread "ombrix-tray" and its handle. The thread owns every window of the program (the hidden window
// behind the notification-area icon, the login dialog, the web-view sign-in, the transfers window) and runs
// its message loop until it is told to quit, or until the user chooses Quit in its menu: the icon then goes at
// once, before the main loop (which may be held up in another event) takes the Quit. The main task reaches it
// only through `Tray` (short updates of the shared tray state under its lock, then posted thread messages); the
// thread reaches the main task only through the unbounded channel of tray events, which closes when the thread
// ends. A modal wait on the thread (a menu, the login dialog, the web view, a message box) loses the redraws
// posted while it runs: the icon shows the present status and rates again once the wait is over.
//
// `Tray` is safe from any thread; none of its calls waits for the tray thread or reports a failure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ombrix-core/activity.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-windows/app.hpp"
#include "ombrix-windows/gui/gui.hpp"
#include "platform/ui/ui.hpp"

namespace ombrix_windows::gui::tray {

// The tray thread's own messages (each posted with zero parameters).
constexpr std::uint32_t kIconCallback = ombrix_platform::ui::message::kApp + 1;  // to the hidden window
constexpr std::uint32_t kRefresh = ombrix_platform::ui::message::kApp + 2;       // thread message
constexpr std::uint32_t kLoginRequest = ombrix_platform::ui::message::kApp + 3;  // thread message

class Tray {
 public:
  // The thread itself, joined by `wait_ended`; a thread that nobody waits for is let go with the last handle.
  struct Joinable {
    std::thread thread;
    std::once_flag joined;
    ~Joinable() {
      if (thread.joinable()) thread.detach();
    }
  };

  Tray(SharedTrayState state, ombrix_platform::ui::ThreadId thread, std::shared_ptr<Joinable> joinable = {})
      : state_(std::move(state)), thread_(thread), joinable_(std::move(joinable)) {}

  // Each posts a redraw of the icon only when something shown changed.
  void set_status(Status status);
  void set_rates(const ombrix_core::activity::Snapshot& snapshot);
  // The server that the login dialog proposes next (the URL of each sign-in); nothing is redrawn.
  void account(std::string url);
  // The left click's action, run on the tray thread; replaces the one before.
  void on_click(std::function<void()> action);
  // Removes the click action and the rates, and redraws.
  void reset();
  // Ends the tray thread's loop; the thread then removes the icon and ends.
  void hide();
  // Blocks until the thread has ended, to the last of its thread-local state. Its last act, the close of the
  // tray channel, reaches into the runtime of the channel's receiver, which must outlive it.
  void wait_ended() const;

  // True while a tray window of a running instance of the program exists on the desktop (any process).
  static bool running();

  const SharedTrayState& state() const { return state_; }
  ombrix_platform::ui::ThreadId thread() const { return thread_; }

 private:
  SharedTrayState state_;
  ombrix_platform::ui::ThreadId thread_;
  std::shared_ptr<Joinable> joinable_;
};

// The mean rates of the last seconds as "➘{down}/s" and "➚{up}/s" (0B/s without a history).
std::pair<std::string, std::string> rate_texts(const ombrix_core::activity::Snapshot& snapshot);
// The rates line of the tooltip: the down and the up rate, two spaces between them.
std::string rates_text(const ombrix_core::activity::Snapshot& snapshot);
// The tooltip: the status title, and the rates on a second line when there are any; cut to its first 127
// UTF-16 units (a surrogate pair may be cut in half) and NUL-terminated.
std::array<char16_t, 128> tooltip(Status status, std::string_view rates);

struct MenuEntry {
  std::uint32_t id = 0;  // 0 for a separator
  std::string_view text;
};
inline constexpr std::uint32_t kBrowse = 1, kLogin = 2, kLogout = 3, kQuit = 4;
// Signed in: Browse, a separator, Logout, Quit. Signed out: Login, Quit.
std::vector<MenuEntry> menu_entries(bool signed_in);

// Starts the tray thread (and waits at most 5 s for it); "tray thread did not start" when it did not report.
// `quitting` as in `Ctx`.
ombrix_core::IoResult<Tray> spawn(SharedTrayState state, ombrix_core::runtime::Sender<TrayEvent> sender,
                                  std::filesystem::path data, std::function<void()> quitting = {});

}  // namespace ombrix_windows::gui::tray

namespace ombrix_windows::gui {

using tray::Tray;

// Starts the tray: the shared state (signed out, no rates, the start mode's server proposed, the
// server_locked flag), the channel of tray events and the tray thread, which opens the login dialog at once for
// a ServerOnly start. `quitting` runs on the tray thread as the user chooses Quit and as the thread ends, before
// the main loop can hear of either (`Ctx`). Called once by the main task.
ombrix_core::IoResult<std::pair<Tray, ombrix_core::runtime::Receiver<TrayEvent>>> init(
    const std::filesystem::path& data, const app::Boot& boot, bool server_locked,
    std::function<void()> quitting = {});

}  // namespace ombrix_windows::gui
