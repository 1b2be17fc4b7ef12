// The WebKitGTK 4.1 browser behind webview.hpp. The library is loaded when the first runtime is asked for
// (missing, the runtime is not installed); its calls are looked up by name and typed from its own headers.
// Each browser profile folder gets one website data manager (data and cache in the folder, cookies in
// "cookies.sqlite" there) and one web context, kept for the life of the process. Everything runs on the GTK
// thread (ui/gtk/thread.hpp); callbacks reach the thread that asked through its message loop.
//
// A view reports its address when a navigation commits (its response has arrived, the cookies it set are
// stored) and when it changes without a load (in-page navigation) -- not at every redirect, which WebKit
// reports before the final answer and its cookies have come.

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/backend.hpp"
#include "platform/ui/gtk/thread.hpp"
#include "platform/ui/gtk/widgets.hpp"
#include "platform/webview/engine.hpp"

namespace ombrix_platform::webview {

namespace {

namespace fs = std::filesystem;
namespace gtk = ui::gtk;

// The library's calls that the browser uses.
#define OMBRIX_WEBKIT_CALLS(X)                          \
  X(webkit_website_data_manager_new)                    \
  X(webkit_website_data_manager_get_cookie_manager)     \
  X(webkit_website_data_manager_set_tls_errors_policy)  \
  X(webkit_web_context_new_with_website_data_manager)   \
  X(webkit_cookie_manager_set_persistent_storage)       \
  X(webkit_cookie_manager_get_cookies)                  \
  X(webkit_cookie_manager_get_cookies_finish)           \
  X(webkit_cookie_manager_delete_cookie)                \
  X(webkit_cookie_manager_delete_cookie_finish)         \
  X(webkit_web_view_new_with_context)                   \
  X(webkit_web_view_load_uri)                           \
  X(webkit_web_view_get_uri)                            \
  X(webkit_web_view_get_title)                          \
  X(webkit_web_view_is_loading)                         \
  X(soup_cookie_get_name)                               \
  X(soup_cookie_get_value)                              \
  X(soup_cookie_free)

struct Api {
#define OMBRIX_WEBKIT_FIELD(name) decltype(&::name) name = nullptr;
  OMBRIX_WEBKIT_CALLS(OMBRIX_WEBKIT_FIELD)
#undef OMBRIX_WEBKIT_FIELD
};

// The library, loaded once; null when it is not on this machine. GTK thread only: loading it runs WebKit's
// and GTK's initialisers, which take GTK's and GObject's own locks, and a load on another thread while the GTK
// thread draws can leave each waiting for the other.
const Api* api() {
  static const Api* loaded = [] () -> const Api* {
    void* library = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!library) return nullptr;
    auto* a = new Api;
    bool complete = true;
#define OMBRIX_WEBKIT_LOAD(name)                                                   \
  a->name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));            \
  complete = complete && a->name;
    OMBRIX_WEBKIT_CALLS(OMBRIX_WEBKIT_LOAD)
#undef OMBRIX_WEBKIT_LOAD
    if (!complete) {
      delete a;
      return nullptr;
    }
    return a;
  }();
  return loaded;
}

struct Profile {
  WebKitWebsiteDataManager* data = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitCookieManager* cookies = nullptr;
};

// The profile of a folder (GTK thread).
Profile& profile(const fs::path& folder) {
  static std::map<std::string, Profile>* profiles = new std::map<std::string, Profile>;
  Profile& p = (*profiles)[folder.string()];
  if (!p.data) {
    const Api& a = *api();
    std::string cache = (folder / "cache").string();
    p.data = a.webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    p.context = a.webkit_web_context_new_with_website_data_manager(p.data);
    p.cookies = a.webkit_website_data_manager_get_cookie_manager(p.data);
    a.webkit_cookie_manager_set_persistent_storage(p.cookies, (folder / "cookies.sqlite").c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  return p;
}

std::vector<Cookie> cookies_of(GList* list) {
  const Api& a = *api();
  std::vector<Cookie> out;
  for (GList* item = list; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    const char* name = a.soup_cookie_get_name(cookie);
    const char* value = a.soup_cookie_get_value(cookie);
    out.push_back(Cookie{name ? name : "", value ? value : ""});
  }
  return out;
}

void free_cookies(GList* list) {
  for (GList* item = list; item; item = item->next) api()->soup_cookie_free(static_cast<SoupCookie*>(item->data));
  g_list_free(list);
}

class WebKitCookies final : public CookieManager {
 public:
  explicit WebKitCookies(WebKitCookieManager* manager) : manager_(manager) {}

 private:
  struct Request {
    CookiesDone done;
    ui::ThreadId thread;
  };
  Hresult start_get_cookies(std::string uri, CookiesDone done) override {
    auto* request = new Request{std::move(done), ui::current_thread_id()};
    bool started = gtk::with_gtk([&] {
      api()->webkit_cookie_manager_get_cookies(
          manager_, uri.c_str(), nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GError* error = nullptr;
            GList* list = api()->webkit_cookie_manager_get_cookies_finish(reinterpret_cast<WebKitCookieManager*>(source),
                                                                          result, &error);
            Hresult hr = error ? win32::kFail : win32::kOk;
            std::optional<std::vector<Cookie>> cookies;
            if (!error) cookies = cookies_of(list);
            if (error) g_error_free(error);
            free_cookies(list);
            ui::detail::post_task(request->thread, [done = std::move(request->done), hr, cookies]() mutable {
              done(hr, std::move(cookies));
            });
          },
          request);
    });
    if (!started) {
      delete request;
      return win32::kFail;
    }
    return win32::kOk;
  }
  WebKitCookieManager* manager_;
};

class WebKitView final : public WebView {
 public:
  WebKitView(GtkWidget* widget, WebKitCookieManager* cookies) : widget_(widget), cookies_(cookies), thread_(ui::current_thread_id()) {
    g_object_ref(widget_);
    g_signal_connect(widget_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebKitView*>(self)->address_changed();
                     }),
                     this);
    g_signal_connect(widget_, "notify::uri", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       auto* view = static_cast<WebKitView*>(self);
                       if (!api()->webkit_web_view_is_loading(view->web())) view->address_changed();
                     }),
                     this);
  }
  ~WebKitView() override {
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_unref(widget_);
  }

  void add_source_changed(std::function<void()> handler) override { handlers_.push_back(std::move(handler)); }

  Hresult navigate(std::string_view uri) override {
    if (closed_) return win32::kFail;
    api()->webkit_web_view_load_uri(web(), std::string(uri).c_str());
    return win32::kOk;
  }

  std::expected<std::string, Hresult> source() override {
    const char* uri = api()->webkit_web_view_get_uri(web());
    return std::string(uri ? uri : "");
  }

  GtkWidget* widget() const { return widget_; }
  void close() {
    closed_ = true;
    gtk_widget_destroy(widget_);
  }
  bool closed() const { return closed_; }
  WebKitWebView* web() const { return reinterpret_cast<WebKitWebView*>(widget_); }

 private:
  std::shared_ptr<CookieManager> make_cookie_manager() override { return std::make_shared<WebKitCookies>(cookies_); }

  // Reported from the asking thread's message loop, never from inside a WebKit signal.
  void address_changed() {
    std::string now = *source();
    if (now == reported_) return;
    reported_ = now;
    for (const auto& handler : handlers_) ui::detail::post_task(thread_, handler);
  }

  GtkWidget* widget_;
  WebKitCookieManager* cookies_;
  ui::ThreadId thread_;
  std::vector<std::function<void()>> handlers_;
  std::string reported_;
  bool closed_ = false;
};

// The views made, for the user's side (GTK thread).
std::vector<std::weak_ptr<WebKitView>>& views() {
  static auto* v = new std::vector<std::weak_ptr<WebKitView>>;
  return *v;
}

std::shared_ptr<WebKitView> newest_view() {
  auto& all = views();
  std::erase_if(all, [](const auto& v) { return v.expired(); });
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (auto view = it->lock(); view && !view->closed()) return view;
  return nullptr;
}

class WebKitController final : public Controller {
 public:
  WebKitController(std::shared_ptr<WebKitView> view, ui::Window parent) : view_(std::move(view)), parent_(parent) {}
  Hresult set_visible(bool visible) override {
    if (visible) {
      gtk_widget_show(view_->widget());
      gtk_widget_grab_focus(view_->widget());  // the page takes the keyboard, as a browser window's does
    } else {
      gtk_widget_hide(view_->widget());
    }
    return win32::kOk;
  }
  Hresult set_bounds(ui::Rect bounds) override {
    GtkWidget* area = gtk::client_area(parent_);
    if (!area) return win32::kFail;
    gtk_fixed_move(GTK_FIXED(area), view_->widget(), bounds.left, bounds.top);
    gtk_widget_set_size_request(view_->widget(), std::max(bounds.width(), 1), std::max(bounds.height(), 1));
    return win32::kOk;
  }
  Hresult close() override {
    view_->close();
    return win32::kOk;
  }

 private:
  std::shared_ptr<WebView> view() override { return view_; }
  std::shared_ptr<WebKitView> view_;
  ui::Window parent_;
};

class WebKitEnvironment final : public Environment {
 public:
  explicit WebKitEnvironment(fs::path folder) : folder_(std::move(folder)) {}

 private:
  Hresult start_controller(ui::Window parent, ControllerDone done) override {
    GtkWidget* area = gtk::client_area(parent);
    if (!area) return win32::kInvalidArg;
    Profile& p = profile(folder_);
    GtkWidget* widget = api()->webkit_web_view_new_with_context(p.context);
    gtk_fixed_put(GTK_FIXED(area), widget, 0, 0);
    auto view = std::make_shared<WebKitView>(widget, p.cookies);
    views().push_back(view);
    auto controller = std::make_shared<WebKitController>(std::move(view), parent);
    bool posted = ui::detail::post_task(ui::current_thread_id(), [done = std::move(done), controller] {
      done(win32::kOk, controller);
    });
    return posted ? win32::kOk : win32::kFail;
  }
  fs::path folder_;
};

class WebKitRuntime final : public Runtime {
  Hresult start_environment(const fs::path& user_data, const EnvironmentOptions* options,
                            EnvironmentDone done) override {
    if (!gtk::on_gtk_thread()) return win32::kFail;  // the windows of the view's thread are GTK's
    bool insecure = options && options->additional_browser_arguments.find(u"--ignore-certificate-errors") !=
                                   std::u16string::npos;
    api()->webkit_website_data_manager_set_tls_errors_policy(
        profile(user_data).data, insecure ? WEBKIT_TLS_ERRORS_POLICY_IGNORE : WEBKIT_TLS_ERRORS_POLICY_FAIL);
    auto environment = std::make_shared<WebKitEnvironment>(user_data);
    bool posted = ui::detail::post_task(ui::current_thread_id(), [done = std::move(done), environment] {
      done(win32::kOk, environment);
    });
    return posted ? win32::kOk : win32::kFail;
  }
};

// Whether the library is on this machine, from any thread: it is loaded on the GTK thread.
bool loaded() {
  bool there = false;
  gtk::with_gtk([&] { there = api() != nullptr; });
  return there;
}

class WebKitEngine final : public detail::Engine {
 public:
  std::shared_ptr<Runtime> load() override { return loaded() ? std::make_shared<WebKitRuntime>() : nullptr; }

  Hresult clear_cookies(const fs::path& user_data, std::string_view uri) override {
    if (!loaded()) return win32::kOk;  // no browser, no cookies of its own
    struct Clearing {
      std::mutex mu;
      std::condition_variable cv;
      int pending = 1;  // the listing, then each deletion
      bool failed = false;
    };
    auto clearing = std::make_shared<Clearing>();
    auto finished = [](const std::shared_ptr<Clearing>& c, bool ok) {
      std::lock_guard lock(c->mu);
      c->failed = c->failed || !ok;
      if (--c->pending == 0) c->cv.notify_all();
    };
    using Context = std::pair<std::shared_ptr<Clearing>, decltype(finished)>;
    std::string address(uri);
    bool started = gtk::with_gtk([&] {
      WebKitCookieManager* manager = profile(user_data).cookies;
      api()->webkit_cookie_manager_get_cookies(
          manager, address.c_str(), nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Context> context(static_cast<Context*>(data));
            auto* manager = reinterpret_cast<WebKitCookieManager*>(source);
            GError* error = nullptr;
            GList* list = api()->webkit_cookie_manager_get_cookies_finish(manager, result, &error);
            for (GList* item = list; item; item = item->next) {
              {
                std::lock_guard lock(context->first->mu);
                ++context->first->pending;
              }
              api()->webkit_cookie_manager_delete_cookie(
                  manager, static_cast<SoupCookie*>(item->data), nullptr,
                  [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Context> context(static_cast<Context*>(data));
                    GError* error = nullptr;
                    bool ok = api()->webkit_cookie_manager_delete_cookie_finish(reinterpret_cast<WebKitCookieManager*>(source),
                                                                               result, &error);
                    if (error) g_error_free(error);
                    context->second(context->first, ok);
                  },
                  new Context(*context));
            }
            free_cookies(list);
            if (error) g_error_free(error);
            context->second(context->first, !error);
          },
          new Context(clearing, finished));
    });
    if (!started) return win32::kFail;
    auto done = [&] {
      std::lock_guard lock(clearing->mu);
      return clearing->pending == 0;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (gtk::on_gtk_thread()) {
      // The answers come through this thread's own loop.
      while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    } else {
      std::unique_lock lock(clearing->mu);
      clearing->cv.wait_until(lock, deadline, [&] { return clearing->pending == 0; });
    }
    std::lock_guard lock(clearing->mu);
    return clearing->pending == 0 && !clearing->failed ? win32::kOk : win32::kFail;
  }

  std::optional<user::PageView> page() override {
    std::optional<user::PageView> out;
    gtk::with_gtk([&] {
      if (!api()) return;
      auto view = newest_view();
      if (!view) return;
      const char* title = api()->webkit_web_view_get_title(view->web());
      out = user::PageView{*view->source(), 0, title ? title : "", {}, api()->webkit_web_view_is_loading(view->web()) != 0};
    });
    return out;
  }

  bool navigate(std::string address) override {
    bool done = false;
    gtk::with_gtk([&] {
      if (!api()) return;
      if (auto view = newest_view()) done = win32::succeeded(view->navigate(address));
    });
    return done;
  }

  bool submit(std::vector<std::pair<std::string, std::string>>) override { return false; }
};

}  // namespace

namespace detail {
std::unique_ptr<Engine> make_webkit() { return std::make_unique<WebKitEngine>(); }
}  // namespace detail

}  // namespace ombrix_platform::webview
