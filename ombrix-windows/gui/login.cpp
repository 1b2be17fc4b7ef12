#include "ombrix-windows/gui/login.hpp"

#include <exception>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/gui/alert.hpp"
#include "ombrix-windows/gui/gui.hpp"
#include "ombrix-windows/gui/icons.hpp"
#include "ombrix-windows/gui/webview.hpp"
#include "ombrix-windows/utils.hpp"

namespace ombrix_windows::gui::login {

namespace ui = ombrix_platform::ui;
namespace remote = ombrix_core::remote;
namespace runtime = ombrix_core::runtime;

namespace {

constexpr std::string_view kClass = "ombrix_login";

// The dialog's outcome: none while it is open, true after Login, false after Cancel or the close box.
std::optional<bool>& outcome() {
  thread_local std::optional<bool> dialog;
  return dialog;
}

struct Control {
  std::string_view class_name;
  std::u16string_view text;
  int id;
  int x, y, width, height;
  std::uint32_t style;
};

// The dialog window with its four controls; none when the window cannot be had (a control that cannot be
// made is passed over).
ui::Window make_dialog() {
  ui::register_class(ui::WindowClass{std::string(kClass), login_wndproc, tray::program_icon()});
  ui::Window dialog = ui::create_window(ui::CreateWindow{
      std::string(kClass), u"Quillmere — Login", ui::style::kVisible | ui::style::kCaption | ui::style::kSystemMenu, 0,
      ui::kUseDefault, ui::kUseDefault, 360, 135});
  if (!dialog) return {};
  using namespace ui::style;
  const Control controls[] = {
      {ui::control::kStatic, u"Server", 0, 12, 18, 80, 20, kChild | kVisible},
      {ui::control::kEdit, u"", kServerField, 100, 15, 230, 22, kChild | kVisible | kBorder | kTabStop | kEditAutoHorizontalScroll},
      {ui::control::kButton, u"Login", kLoginButton, 150, 55, 85, 26, kChild | kVisible | kTabStop | kButtonDefaultPush},
      {ui::control::kButton, u"Cancel", kCancelButton, 245, 55, 85, 26, kChild | kVisible | kTabStop | kButtonPush},
  };
  for (const Control& c : controls) {
    ui::Window control = ui::create_window(ui::CreateWindow{std::string(c.class_name), std::u16string(c.text), c.style, 0,
                                                            c.x, c.y, c.width, c.height, dialog, c.id});
    if (control) ui::set_font(control, ui::stock_gui_font());
  }
  return dialog;
}

// The server check: a Quillmere server answers the probe. The error's text when it does not; the insecure
// flag of the saved session when it does.
std::expected<bool, std::string> check(const std::string& server, const std::filesystem::path& data) {
  remote::RemoteBuilder builder = remote::Remote::builder(data).url(server);
  bool insecure = builder.insecure();
  try {
    // A private runtime for the probe alone; the tray thread waits for it. It outlives the remote: the HTTP
    // client's own thread lets go of its last hold on the runtime only when the remote goes.
    runtime::Runtime probe_runtime(1);
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error().display());
    auto probed = runtime::block_on(probe_runtime, (*built)->probe());
    if (!probed) return std::unexpected(probed.error().display());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return insecure;
}

}  // namespace

std::int64_t login_wndproc(ui::Window window, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  switch (message) {
    case ui::message::kClose: outcome() = false; return 0;
    case ui::message::kCommand:
      if (ui::command_id(first) == kLoginButton) outcome() = true;
      if (ui::command_id(first) == kCancelButton) outcome() = false;
      return 0;
    default: return ui::default_window_procedure(window, message, first, second);
  }
}

std::optional<bool> pump(ui::Window dialog) {
  outcome().reset();
  while (!outcome()) {
    ui::Message m;
    if (!ui::get_message(m)) {
      // Not ours to take: the tray loop must see it too, or Quit would leave the tray running.
      ui::post_quit_message(static_cast<int>(m.first));
      return std::nullopt;
    }
    if (!ui::is_dialog_message(dialog, m)) ui::dispatch_message(m);
  }
  return outcome();
}

namespace {

// The sign-in under way on this thread, from the dialog's opening to the web page's end; `dialog` while the
// dialog is up. A Login chosen meanwhile brings its window to the front and starts nothing: a second dialog or
// page would run its loop inside this one's, and the outer loop would not end with its own window.
struct UnderWay {
  bool active = false;
  ui::Window dialog;
};
UnderWay& under_way() {
  thread_local UnderWay current;
  return current;
}

// The dialog, the server check and the web page; the text of the message box to show once the sign-in is over.
std::optional<std::string> sign_in() {
  auto [proposed, locked] =
      state([](TrayState& s) { return std::pair{s.account.value_or(std::string()), s.server_locked}; });
  std::string server_text = proposed;
  if (!locked || proposed.empty()) {
    ui::Window dialog = make_dialog();
    if (!dialog) return std::nullopt;
    set_text(dialog, kServerField, proposed);
    ui::set_foreground_window(dialog);
    ui::set_focus(ui::dialog_item(dialog, kServerField));
    under_way().dialog = dialog;
    std::optional<bool> done = pump(dialog);
    under_way().dialog = {};
    if (!done) return std::nullopt;
    server_text = get_text(dialog, kServerField);
    ui::destroy_window(dialog);
    for (ui::Message m; ui::peek_message(m);) ui::dispatch_message(m);
    if (!*done) return std::nullopt;
    server_text = std::string(ombrix_core::text::trim(server_text));
    if (server_text.empty()) return std::nullopt;
  }
  std::string server = remote::normalize_server(server_text);
  std::filesystem::path data = ctx([](Ctx& c) { return c.data; });
  auto checked = check(server, data);
  if (!checked) return fmt::format("{} does not look like a Quillmere server.\n\n{}", server, checked.error());
  auto signed_in = webview::login(server, data, *checked);
  if (!signed_in)
    return fmt::format("{}\n\nInstall the WebView2 runtime, or use --token from the command line.", signed_in.error());
  if (*signed_in) send(Login{Credentials{server, **signed_in}});
  return std::nullopt;
}

}  // namespace

void prompt_login() {
  if (under_way().active) {
    ui::Window open = under_way().dialog ? under_way().dialog : webview::window();
    if (open) ui::set_foreground_window(open);
    return;
  }
  std::optional<std::string> failure;
  {
    struct Active {
      Active() { under_way().active = true; }
      ~Active() { under_way() = {}; }
    } active;
    failure = sign_in();
  }
  // The sign-in is over while its box is up: a Login meanwhile starts the next one.
  if (failure) alert::alert(*failure);
}

}  // namespace ombrix_windows::gui::login
