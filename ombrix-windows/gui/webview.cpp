#include "ombrix-windows/gui/webview.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ombrix-core/remote/quillmere/signin.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/com/com.hpp"
#include "platform/registry/registry.hpp"
#include "platform/webview/webview.hpp"

namespace ombrix_windows::gui::webview {

namespace ui = ombrix_platform::ui;
namespace web = ombrix_platform::webview;
namespace win32 = ombrix_platform::win32;
namespace reg = ombrix_platform::registry;
namespace com = ombrix_platform::com;

namespace {

constexpr std::string_view kClass = "ombrix_webview";

// One sign-in, shared by the loop and every browser callback; on the tray thread only.
struct State {
  std::string server;
  ui::Window window;
  std::shared_ptr<web::WebView> view;
  std::shared_ptr<web::Controller> controller;
  std::optional<std::string> bearer;
  std::optional<std::string> error;
  bool requested = false;  // a cookie request is outstanding
  bool done = false;       // the window has been destroyed
};

// The sign-in whose window exists, for the window procedure.
std::shared_ptr<State>& current() {
  thread_local std::shared_ptr<State> state;
  return state;
}

// Stores the failure (replacing an earlier one) and closes the window.
void fail(State& state, std::string text) {
  state.error = std::move(text);
  ui::post_message(state.window, ui::message::kClose);
}

void on_cookies(const std::shared_ptr<State>& state, web::Hresult hr, std::optional<std::vector<web::Cookie>> cookies) {
  state->requested = false;
  if (win32::failed(hr) || !cookies) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& c : *cookies) pairs.emplace_back(std::move(c.name), std::move(c.value));
  std::string token = ombrix_core::remote::quillmere::assemble_token(pairs);
  // No "auth" cookie yet: the window stays, and the next matching address asks again.
  if (token.empty()) return;
  state->bearer = std::move(token);
  ui::post_message(state->window, ui::message::kClose);
}

void on_source_changed(const std::shared_ptr<State>& state) {
  if (!state->view) return;
  auto source = state->view->source();
  if (!source || !at_token_endpoint(*source, state->server) || state->requested) return;
  state->requested = true;
  auto manager = state->view->cookie_manager();
  if (!manager || !*manager) {
    state->requested = false;
    return;
  }
  std::weak_ptr<State> weak = state;
  web::Hresult hr = (*manager)->get_cookies(state->server + "/api/", [weak](web::Hresult hr, auto cookies) {
    if (auto s = weak.lock()) on_cookies(s, hr, std::move(cookies));
  });
  if (win32::failed(hr)) state->requested = false;
}

void on_controller(const std::shared_ptr<State>& state, web::Hresult hr, std::shared_ptr<web::Controller> controller) {
  if (win32::failed(hr) || !controller) return fail(*state, fmt::format("webview2: controller failed ({})", win32::hresult_hex(hr)));
  state->controller = controller;
  controller->set_visible(true);
  controller->set_bounds(ui::client_rect(state->window).value_or(ui::Rect{}));
  auto view = controller->web_view();
  if (!view || !*view) return fail(*state, "webview2: no webview");
  state->view = *view;
  // The view holds its handler; the handler must not hold the state that holds the view.
  std::weak_ptr<State> weak = state;
  state->view->add_source_changed([weak] {
    if (auto s = weak.lock()) on_source_changed(s);
  });
  state->view->navigate(ombrix_core::remote::quillmere::login_url(state->server));
}

void on_environment(const std::shared_ptr<State>& state, web::Hresult hr, std::shared_ptr<web::Environment> environment) {
  if (win32::failed(hr) || !environment)
    return fail(*state, fmt::format("webview2: environment failed ({})", win32::hresult_hex(hr)));
  std::weak_ptr<State> weak = state;
  web::Hresult requested = environment->create_controller(state->window, [weak](web::Hresult hr, auto controller) {
    if (auto s = weak.lock()) on_controller(s, hr, std::move(controller));
  });
  if (win32::failed(requested)) fail(*state, fmt::format("webview2: controller failed ({})", win32::hresult_hex(requested)));
}

// The installation folder that one of the runtime's keys names, or none.
std::optional<std::filesystem::path> installation_folder(reg::Key hive, std::u16string_view key) {
  reg::Key opened = 0;
  if (win32::failed(reg::open_key(hive, key, reg::access::kRead, &opened))) return std::nullopt;
  reg::Value value;
  win32::Hresult hr = reg::query_value(opened, u"EBWebView", &value);
  reg::close_key(opened);
  if (win32::failed(hr) || !value.as_string()) return std::nullopt;
  return std::filesystem::path(ombrix_core::text::utf8_from_utf16(*value.as_string()));
}

}  // namespace

std::shared_ptr<web::Runtime> locate_runtime() {
  const std::u16string client_state = u"Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::pair<reg::Key, std::u16string> keys[] = {
      {reg::hkey::kCurrentUser, u"SOFTWARE\\" + client_state},
      {reg::hkey::kLocalMachine, u"SOFTWARE\\WOW6432Node\\" + client_state},
      {reg::hkey::kLocalMachine, u"SOFTWARE\\" + client_state},
  };
  for (const auto& [hive, key] : keys) {
    auto folder = installation_folder(hive, key);
    if (!folder) continue;
    std::filesystem::path library = *folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(library, ec)) continue;
    auto loaded = web::load_library(library);
    if (!loaded) continue;
    // A library without the entry stays loaded, as the next key is tried.
    if (auto runtime = web::library_entry(*loaded, "CreateWebViewEnvironmentWithOptionsInternal")) return runtime;
  }
  return nullptr;
}

bool at_token_endpoint(std::string_view address, std::string_view server) {
  return address.starts_with(fmt::format("{}/api/session/token", server));
}

ui::Window window() {
  auto& state = current();
  return state ? state->window : ui::Window{};
}

std::int64_t wndproc(ui::Window window, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  if (message == ui::message::kDestroy) {
    if (auto& state = current(); state && state->window == window) state->done = true;
    return 0;
  }
  return ui::default_window_procedure(window, message, first, second);
}

std::expected<std::optional<std::string>, std::string> login(std::string_view server, const std::filesystem::path& data,
                                                              bool insecure) {
  // The browser and every handler of its live in this thread's single-threaded apartment. A thread already in
  // COM keeps its apartment (the environment then fails in the other one); the apartment is never left, as the
  // tray thread signs in again later.
  com::initialize(com::Apartment::SingleThreaded);
  std::shared_ptr<web::Runtime> runtime = locate_runtime();
  if (!runtime) return std::unexpected(std::string("the WebView2 runtime is not installed"));
  ui::register_class(ui::WindowClass{std::string(kClass), wndproc, {}});
  ui::Window window = ui::create_window(ui::CreateWindow{std::string(kClass), u"Quillmere — Login",
                                                         ui::style::kVisible | ui::style::kCaption | ui::style::kSystemMenu,
                                                         0, ui::kUseDefault, ui::kUseDefault, 480, 680});
  if (!window) return std::unexpected(win32::hresult_text(ui::last_error()));
  ui::set_foreground_window(window);
  auto state = std::make_shared<State>();
  state->server = std::string(server);
  state->window = window;
  current() = state;

  std::filesystem::path user_data = data / "webview";
  std::error_code ignored;
  std::filesystem::create_directories(user_data, ignored);
  std::optional<web::EnvironmentOptions> options;
  if (insecure) options = web::EnvironmentOptions{u"--ignore-certificate-errors", u"", u"89.0.774.44", false};
  std::weak_ptr<State> weak = state;
  web::Hresult hr = runtime->create_environment(user_data, options ? &*options : nullptr,
                                                [weak](web::Hresult hr, auto environment) {
                                                  if (auto s = weak.lock()) on_environment(s, hr, std::move(environment));
                                                });
  if (win32::failed(hr)) {
    ui::destroy_window(window);
    current().reset();
    return std::unexpected(fmt::format("webview2: environment failed ({})", win32::hresult_hex(hr)));
  }

  while (!state->done) {
    ui::Message m;
    if (!ui::get_message(m)) {
      // Not ours to take: the tray loop must see it too.
      ui::post_quit_message(static_cast<int>(m.first));
      break;
    }
    ui::dispatch_message(m);
  }
  if (auto controller = std::exchange(state->controller, nullptr)) controller->close();
  state->view.reset();
  if (ui::is_window(window)) ui::destroy_window(window);
  current().reset();
  if (state->error) return std::unexpected(*state->error);
  return state->bearer;
}

}  // namespace ombrix_windows::gui::webview
