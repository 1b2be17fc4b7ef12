// The headless browser: one libcurl handle per view with libcurl's own cookie engine over the profile's
// cookie file, following redirects one hop at a time so that each address is reported, and reading each page
// for its title and forms (html.hpp). Each hop is a task on the view's thread; the cookie file is the
// profile's one truth (every request reloads it first and writes it back after), so `clear_cookies` reaches
// the views that are open.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/http/text.hpp"
#include "ombrix-core/write_atomic.hpp"
#include "platform/ui/backend.hpp"
#include "platform/webview/cookie_jar.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/html.hpp"
#include "platform/webview/user.hpp"

namespace ombrix_platform::webview {

namespace {

namespace fs = std::filesystem;

// 4 << 20 is 4194304 bytes (4 MiB); collect stops a body at this size.
constexpr std::size_t kMaxPage = 4 << 20;
// Hops count from 0 and hop 20 is reported but not followed, so one load makes at most 21
// requests.
constexpr int kMaxHops = 20;
// The file inside each profile's user-data folder that every view of that profile and
// clear_cookies share.
constexpr std::string_view kJar = "cookies.txt";

// Held around every use of a cookie file: a request's reload, exchange and write-back, and a clearing.
std::mutex& jar_mutex() {
  // Allocated and never freed, so the mutex stays usable even from code that runs during static
  // destruction.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// libcurl writes its cookie file with the mode of the file it replaces: make it the owner's only.
void private_jar(const fs::path& jar) {
  // O_NOFOLLOW refuses a symbolic link at the jar path; a missing file is created with mode 0600,
  // and fchmod narrows an existing one.
  int fd = ::open(jar.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

// `relative` resolved against `base`, as a page's link or form action is.
std::optional<std::string> resolve(const std::string& base, const std::string& relative) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, relative.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return out;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  // Taking fewer bytes than offered makes libcurl abort with a write error, and hop then empties
  // the body.
  if (body->size() + n > kMaxPage) return 0;  // a page this big is no sign-in page
  body->append(data, n);
  return n;
}

class HeadlessView;

// The views open now, for user.hpp (newest last).
struct Views {
  std::mutex mu;
  // Weak pointers, so this list never keeps a view alive; destroyed entries are pruned when a view
  // is added.
  std::vector<std::weak_ptr<HeadlessView>> open;
};
Views& views() {
  static Views* v = new Views;
  return *v;
}

class HeadlessCookies final : public CookieManager {
 public:
  HeadlessCookies(fs::path jar, ui::ThreadId thread) : jar_(std::move(jar)), thread_(thread) {}

 private:
  Hresult start_get_cookies(std::string uri, CookiesDone done) override {
    std::vector<Cookie> cookies;
    {
      std::lock_guard lock(jar_mutex());
      auto file = ombrix_core::os::read_file(jar_);
      // A missing or unreadable file gives an empty list, still reported as success.
      if (file) cookies = cookie_jar::cookies_for(*file, uri, unix_now());
    }
    // The cookies reach `done` later, on the view's thread, never inside this call.
    bool posted = ui::detail::post_task(thread_, [done = std::move(done), cookies = std::move(cookies)]() mutable {
      done(win32::kOk, std::move(cookies));
    });
    return posted ? win32::kOk : win32::kFail;
  }
  fs::path jar_;
  ui::ThreadId thread_;
};

class HeadlessView final : public WebView, public std::enable_shared_from_this<HeadlessView> {
 public:
  // The view belongs to the thread that creates it; every hop is posted there.
  HeadlessView(fs::path jar, bool insecure) : jar_(std::move(jar)), thread_(ui::current_thread_id()) {
    curl_ = curl_easy_init();
    if (!curl_) return;
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by hop itself, one task each, so every address passed through is
    // reported.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, as a handle used off the main thread
    // needs.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "ombrix-webview");
    // Naming a cookie file turns libcurl's cookie engine on; the jar option names where FLUSH
    // writes it back, here the same file.
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, jar_.c_str());
    curl_easy_setopt(curl_, CURLOPT_COOKIEJAR, jar_.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    // Set from --ignore-certificate-errors in the environment's options; turns off certificate and
    // host-name checks.
    if (insecure) {
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  ~HeadlessView() override {
    if (curl_) curl_easy_cleanup(curl_);
  }

  void add_source_changed(std::function<void()> handler) override { handlers_.push_back(std::move(handler)); }

  Hresult navigate(std::string_view uri) override {
    if (closed() || !curl_) return win32::kFail;
    return start(std::string(uri), std::nullopt) ? win32::kOk : win32::kFail;
  }

  // The address of the last hop reported, empty before the first.
  std::expected<std::string, Hresult> source() override {
    std::lock_guard lock(mu_);
    return page_.address;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  user::PageView page() {
    std::lock_guard lock(mu_);
    return page_;
  }
  ui::ThreadId thread() const { return thread_; }

  // Starts a load: a GET, or a POST of a form's encoded fields.
  bool start(std::string address, std::optional<std::string> form) {
    {
      std::lock_guard lock(mu_);
      // Set before posting, so a page() read right after navigate sees the load under way.
      page_.loading = true;
    }
    // A weak pointer lets the view be destroyed while the task waits; the task then does nothing.
    auto self = weak_from_this();
    // The result says only whether the task was posted, not whether the request will succeed.
    return ui::detail::post_task(thread_, [self, address = std::move(address), form = std::move(form)] {
      if (auto view = self.lock()) view->hop(address, form, 0);
    });
  }

 private:
  std::shared_ptr<CookieManager> make_cookie_manager() override {
    return std::make_shared<HeadlessCookies>(jar_, thread_);
  }

  // One request; its answer's address is reported, and a redirect goes on as a new task.
  void hop(const std::string& address, const std::optional<std::string>& form, int hops) {
    // A closed view drops queued hops, pending redirects included.
    if (closed()) return;
    std::string body;
    long status = 0;
    std::optional<std::string> next;
    {
      // One lock covers reload, exchange and flush, so two views or a clearing never interleave
      // their use of the file.
      std::lock_guard jar(jar_mutex());
      private_jar(jar_);
      curl_easy_setopt(curl_, CURLOPT_URL, address.c_str());
      if (form) {
        // The size is set before the copy so libcurl copies exactly that many bytes into its own
        // buffer.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
        curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, form->c_str());
      } else {
        // Puts the reused handle back to GET after an earlier POST.
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      }
      curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
      // The file is the truth: what another view or a clearing wrote since counts for this request.
      curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "ALL");
      curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "RELOAD");
      if (curl_easy_perform(curl_) == CURLE_OK) {
        // On failure status stays 0 and the body is emptied, so the reported page has no title or
        // forms.
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        char* redirect = nullptr;
        // Only a 3xx with a target is followed; REDIRECT_URL gives the absolute address libcurl
        // would go to.
        if (status >= 300 && status < 400 && curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
            redirect)
          next = redirect;
      } else {
        body.clear();
      }
      // Written back after a failed request as well as a good one.
      curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "FLUSH");
    }
    // Parsed outside the jar lock; only the stored page is updated under mu_.
    html::Page read = html::read(body);
    {
      std::lock_guard lock(mu_);
      // The last value is true only when another hop follows, so readers can tell a redirect from
      // the final page.
      page_ = user::PageView{address, static_cast<int>(status), std::move(read.title), std::move(read.forms),
                             next && hops < kMaxHops};
    }
    // Handlers run once per hop on the view's thread, after mu_ is released.
    for (const auto& handler : handlers_) handler();
    if (next && hops < kMaxHops) {
      auto self = weak_from_this();
      // Each further hop is a new task, so other work on the thread runs between hops.
      ui::detail::post_task(thread_, [self, next = *next, hops] {
        if (auto view = self.lock()) view->hop(next, std::nullopt, hops + 1);
      });
    }
  }

  fs::path jar_;
  ui::ThreadId thread_;
  CURL* curl_ = nullptr;
  std::vector<std::function<void()>> handlers_;  // view's thread only
  std::mutex mu_;
  user::PageView page_;  // mu_
  bool closed_ = false;  // mu_
};

class HeadlessController final : public Controller {
 public:
  explicit HeadlessController(std::shared_ptr<HeadlessView> view) : view_(std::move(view)) {}
  // A headless view has nothing to show, so both calls succeed and do nothing.
  Hresult set_visible(bool) override { return win32::kOk; }
  Hresult set_bounds(ui::Rect) override { return win32::kOk; }
  Hresult close() override {
    // Marks the view closed; newest_view then passes it over and its queued hops stop.
    view_->close();
    return win32::kOk;
  }

 private:
  std::shared_ptr<WebView> view() override { return view_; }
  std::shared_ptr<HeadlessView> view_;
};

class HeadlessEnvironment final : public Environment {
 public:
  HeadlessEnvironment(fs::path user_data, bool insecure) : user_data_(std::move(user_data)), insecure_(insecure) {}

 private:
  Hresult start_controller(ui::Window parent, ControllerDone done) override {
    // A valid parent window is still required, as for a shown view.
    if (!ui::is_window(parent)) return win32::kInvalidArg;
    auto view = std::make_shared<HeadlessView>(user_data_ / kJar, insecure_);
    {
      std::lock_guard lock(views().mu);
      std::erase_if(views().open, [](const auto& v) { return v.expired(); });
      views().open.push_back(view);
    }
    auto controller = std::make_shared<HeadlessController>(std::move(view));
    // The controller reaches `done` through a task posted to the calling thread.
    bool posted = ui::detail::post_task(ui::current_thread_id(), [done = std::move(done), controller] {
      done(win32::kOk, controller);
    });
    return posted ? win32::kOk : win32::kFail;
  }
  fs::path user_data_;
  bool insecure_;
};

class HeadlessRuntime final : public Runtime {
  Hresult start_environment(const fs::path& user_data, const EnvironmentOptions* options,
                            EnvironmentDone done) override {
    bool insecure = options && options->additional_browser_arguments.find(u"--ignore-certificate-errors") !=
                                   std::u16string::npos;
    auto environment = std::make_shared<HeadlessEnvironment>(user_data, insecure);
    bool posted = ui::detail::post_task(ui::current_thread_id(), [done = std::move(done), environment] {
      done(win32::kOk, environment);
    });
    return posted ? win32::kOk : win32::kFail;
  }
};

std::shared_ptr<HeadlessView> newest_view() {
  std::lock_guard lock(views().mu);
  // Searched from the newest, skipping views that are closed or destroyed.
  for (auto it = views().open.rbegin(); it != views().open.rend(); ++it)
    if (auto view = it->lock(); view && !view->closed()) return view;
  return nullptr;
}

class HeadlessEngine final : public detail::Engine {
 public:
  // libcurl's global setup runs once, when the engine is made.
  HeadlessEngine() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::shared_ptr<Runtime> load() override { return std::make_shared<HeadlessRuntime>(); }
  Hresult clear_cookies(const fs::path& user_data, std::string_view uri) override {
    fs::path jar = user_data / kJar;
    std::lock_guard lock(jar_mutex());
    auto file = ombrix_core::os::read_file(jar);
    // No jar yet means nothing to clear; any other read failure reports access denied.
    if (!file) return file.error().kind == ombrix_core::IoKind::NotFound ? win32::kOk : win32::kAccessDenied;
    std::string kept = cookie_jar::without(*file, uri);
    // When no line was removed, the file is left untouched.
    if (kept == *file) return win32::kOk;
    return ombrix_core::write_atomic(jar, kept) ? win32::kOk : win32::kAccessDenied;
  }
  std::optional<user::PageView> page() override {
    auto view = newest_view();
    if (!view) return std::nullopt;
    return view->page();
  }

  bool navigate(std::string address) override {
    auto view = newest_view();
    return view && view->start(std::move(address), std::nullopt);
  }

  bool submit(std::vector<std::pair<std::string, std::string>> values) override {
    auto view = newest_view();
    if (!view) return false;
    // Works on a copy of the page shown now, so a hop landing meanwhile does not change what is
    // filled in.
    user::PageView shown = view->page();
    if (shown.forms.empty()) return false;
    const html::Form& form = shown.forms.front();
    std::vector<std::pair<std::string, std::string>> fields;
    // Button-like inputs are not sent; every other input starts from its value on the page, hidden
    // ones included.
    for (const auto& input : form.inputs)
      if (input.type != "submit" && input.type != "button" && input.type != "reset" && input.type != "image")
        fields.emplace_back(input.name, input.value);
    for (auto& [name, value] : values) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
      // A name not among the sendable fields fails the whole submit; with repeated names only the
      // first is filled.
      if (it == fields.end()) return false;
      it->second = std::move(value);
    }
    std::string encoded;
    // Fields go in page order as name=value joined by '&', e.g. user=a&pass=b.
    for (const auto& [name, value] : fields) {
      if (!encoded.empty()) encoded += '&';
      encoded += ombrix_core::remote::http::form_encode(name) + "=" + ombrix_core::remote::http::form_encode(value);
    }
    // An empty action sends to the page's own address; a relative one is resolved against it.
    auto action = resolve(shown.address, form.action.empty() ? shown.address : form.action);
    if (!action) return false;
    // html::read lower-cases the method, so "POST" matches too; any other method is sent as a GET.
    if (form.method == "post") return view->start(*action, encoded);
    return view->start(action->substr(0, action->find_first_of("?#")) + "?" + encoded, std::nullopt);
  }
};

}  // namespace

namespace detail {
std::unique_ptr<Engine> make_headless() { return std::make_unique<HeadlessEngine>(); }
}  // namespace detail


}  // namespace ombrix_platform::webview
