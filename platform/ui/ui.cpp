/*
 * Keeps the whole window system as records under one mutex: a queue per calling thread, windows,
 * classes, menus, icons, fonts, tray icons, the open menu and the message boxes. What must be seen
 * is handed to a Backend, drawn or headless, which is chosen at first use and always called after
 * the lock is released. Posted messages, timers and posted tasks reach window procedures only
 * through the owning thread's get_message and dispatch_message loop, and send_message runs a
 * procedure only on that thread. Menus and boxes wait by running the caller's own loop until the
 * backend or the user namespace answers. The user namespace plays the user: it reads snapshots,
 * posts input and steers the clock.
 */
#include "platform/ui/ui.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/automation/commands.hpp"
#include "platform/faults/faults.hpp"
#include "platform/host/host.hpp"
#include "platform/ui/backend.hpp"
#include "platform/ui/commands.hpp"
#include "platform/ui/icon_image.hpp"
#include "platform/ui/user.hpp"
#include "platform/webview/commands.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::ui {

namespace detail {
// Defined by the headless backend; it is the fallback whenever no drawn backend is offered or the
// offered factory gives none.
std::unique_ptr<Backend> make_headless();
}

namespace {

using detail::Backend;
using detail::Clock;
using detail::IconImage;
using detail::Kind;
using detail::MenuItem;
using detail::TrayIcon;

// Per thread, and assigned only by `failure`. A later successful call leaves it unchanged, so
// last_error reports this thread's most recent failure.
thread_local win32::Hresult tl_last_error = win32::kOk;
constexpr win32::Hresult kInvalidWindow = win32::from_win32(1400);   // ERROR_INVALID_WINDOW_HANDLE
constexpr win32::Hresult kNoSuchClass = win32::from_win32(1407);     // ERROR_CANNOT_FIND_WND_CLASS
constexpr win32::Hresult kNotChild = win32::from_win32(1406);        // ERROR_TLW_WITH_WSCHILD

// Records why a call failed and gives `value` (its failure result) back.
template <class T>
T failure(win32::Hresult hr, T value) {
  tl_last_error = hr;
  return value;
}

// The message that runs a posted task; sent to a queue's own task window, `first` the task's number.
constexpr std::uint32_t kRunTask = 0xC0DE;

// A repeating timer, identified by window and id. `due` is the next firing time, and each firing
// moves it forward by `period`.
struct Timer {
  Window window;
  std::uint64_t id = 0;
  Clock::duration period{};
  Clock::time_point due;
};

// One per thread that has called in. It is held through a shared_ptr by both the state map and the
// thread's QueueHolder, so end_thread still has it while removing it from the map.
struct Queue {
  ThreadId id = 0;
  // Posted messages in first-in, first-out order. Timer messages never enter this queue;
  // get_message makes them when a timer is due.
  std::deque<Message> posted;
  std::condition_variable cv;
  bool waiting = false;    // waits for a message now
  Window focus;
  Window task_window;
  std::vector<Timer> timers;
  // Tasks keyed by number, starting at 1. The kRunTask message carries only the number, so a
  // function waits here until its message is dispatched on this thread.
  std::map<std::uint64_t, std::function<void()>> tasks;
  std::uint64_t next_task = 0;
};

// Holds one record per window, plus one hidden task window per queue; find_window skips the task
// windows, so no public call can reach one. A top-level rect is in screen coordinates, while a
// child's rect is relative to its parent's client area. Rows and selected serve list views;
// part_edges and parts serve status bars.
struct WindowRecord {
  Window handle;
  ThreadId thread = 0;
  std::string class_name;
  Kind kind = Kind::Custom;
  bool task_window = false;
  WindowProcedure procedure = nullptr;
  std::u16string text;
  std::uint32_t style = 0;
  int id = 0;
  Window parent;
  std::vector<Window> children;
  Rect rect;
  Icon icon;
  std::uint32_t list_styles = 0;
  std::vector<std::u16string> rows;
  int selected = -1;  // a list view's selected row
  std::vector<int> part_edges;
  std::vector<std::u16string> parts;
};

// A popup menu's items, in the order appended. The menu belongs to the creating thread, and
// end_thread removes it with that thread.
struct MenuRecord {
  ThreadId thread = 0;
  std::vector<MenuItem> items;
};

// The one menu being tracked (State::menu is a single optional, so there is never a second).
// `serial` ties answers from the backend or the user to this showing. `result` is set once, and 0
// means dismissed.
struct OpenMenu {
  std::uint32_t serial = 0;
  ThreadId thread = 0;
  std::vector<MenuItem> items;
  Point at;
  std::optional<std::uint32_t> result;
};

// Several boxes can be open at once, for example one per thread, so they live in a deque and are
// found by serial. `result` is set by the first answer only.
struct BoxRecord {
  std::uint32_t serial = 0;
  ThreadId thread = 0;
  std::uint32_t type = 0;
  std::u16string caption;
  std::u16string text;
  std::optional<int> result;
};

// `callback` is the message posted to the icon's window on a click. `changes` counts modify calls,
// and the tray view reports that count.
struct TrayRecord {
  TrayIcon icon;
  std::uint32_t callback = 0;
  std::uint32_t changes = 0;
};

// Every field is guarded by `mu`. `next_handle` numbers windows, menus, icons and fonts alike, so
// no two handles of any kind share a value. `next_thread` starts ids at 1, so 0 is never a live
// thread.
struct State {
  std::mutex mu;
  std::condition_variable idle;  // a queue began to wait
  std::map<ThreadId, std::shared_ptr<Queue>> queues;
  std::map<std::uint32_t, WindowRecord> windows;
  std::map<std::string, WindowClass, std::less<>> classes;
  std::map<std::uint32_t, MenuRecord> menus;
  std::map<std::uint32_t, IconImage> icons;
  std::map<std::uint32_t, std::pair<std::u16string, int>> fonts;
  std::vector<TrayRecord> tray;
  std::optional<OpenMenu> menu;
  std::deque<BoxRecord> boxes;
  std::optional<std::u16string> clipboard;
  // Set by the user side (set_cursor, set_work_area, context_menu). While set, these values answer
  // cursor_pos and work_area in place of the backend, until reset_desktop clears them.
  std::optional<Point> cursor;
  std::optional<Rect> work_area;
  bool manual_clock = false;
  // Meaningful only while `manual_clock` holds; only advance moves it.
  Clock::time_point manual_now;
  int driven = 0;  // drivers attached
  Window foreground;
  std::uint32_t next_handle = 0;
  ThreadId next_thread = 0;
  std::uint32_t next_serial = 0;
  Font stock_font;
  // Counts live top-level windows; it feeds the cascade of default positions in create_window.
  int top_level_count = 0;
};

// Never destroyed: threads with queues may end after static destruction began.
State& g() {
  static State* state = new State;
  return *state;
}

// Set by offer_drawn, and read only when the backend is first chosen; a factory offered after that
// point is never called.
detail::DrawnFactory& drawn_factory() {
  static detail::DrawnFactory factory = nullptr;
  return factory;
}

// OMBRIX_PLATFORM_UI=headless forces the headless backend even when a drawn one is offered. A
// factory that returns null also falls back to headless.
std::unique_ptr<Backend> first_backend() {
  const char* choice = std::getenv("OMBRIX_PLATFORM_UI");
  bool headless = choice && std::string_view(choice) == "headless";
  if (drawn_factory() && !headless)
    if (auto drawn = drawn_factory()()) return drawn;
  return detail::make_headless();
}

// Kept apart from backend_slot so that install can fill it before the one-time choice runs. Like
// State, it is allocated and never destroyed.
std::unique_ptr<Backend>& slot_storage() {
  static auto* slot = new std::unique_ptr<Backend>();
  return *slot;
}

// The backend; chosen at the first call unless one was installed before.
std::unique_ptr<Backend>& backend_slot() {
  // The choice is made at most once, and a backend installed before the first call is kept rather
  // than replaced.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!slot_storage()) slot_storage() = first_backend();
  });
  return slot_storage();
}

// The caller holds `mu`. On the manual clock, time stands still until advance moves it.
Clock::time_point now_locked(const State& s) { return s.manual_clock ? s.manual_now : Clock::now(); }

// Task windows count as missing here, so every window call fails on them; send_message looks
// records up directly to reach them.
WindowRecord* find_window(State& s, Window w) {
  auto it = s.windows.find(w.value);
  return it == s.windows.end() || it->second.task_window ? nullptr : &it->second;
}

// Climbs parent links to the window that has no parent. It returns null when any record along the
// way is gone.
Window top_level_of(State& s, Window w) {
  for (WindowRecord* rec = find_window(s, w); rec; rec = find_window(s, rec->parent))
    if (!rec->parent) return rec->handle;
  return {};
}

// Only a top-level window with a caption has a frame; a child's client area is its whole rect.
bool has_frame(const WindowRecord& rec) { return !rec.parent && (rec.style & style::kCaption); }

// A captioned top-level of width W and height H has a client of W-2*kFrameSide by
// H-kFrameTop-kFrameSide, clamped at 0. The origin is always 0,0, since client coordinates are the
// window's own.
Rect client_of(const WindowRecord& rec) {
  int w = rec.rect.width(), h = rec.rect.height();
  if (has_frame(rec)) {
    w -= 2 * detail::kFrameSide;
    h -= detail::kFrameTop + detail::kFrameSide;
  }
  return Rect{0, 0, std::max(w, 0), std::max(h, 0)};
}

// Compares ASCII names without regard to case against the standard control classes. Any other name
// is Custom, and create_window then requires a registered class for it.
Kind kind_of_class(std::string_view name) {
  auto same = [&](std::string_view standard) {
    return name.size() == standard.size() &&
           std::equal(name.begin(), name.end(), standard.begin(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) ==
                                                  std::toupper(static_cast<unsigned char>(b)); });
  };
  if (same(control::kStatic)) return Kind::Static;
  if (same(control::kEdit)) return Kind::Edit;
  if (same(control::kButton)) return Kind::Button;
  if (same(control::kListView)) return Kind::ListView;
  if (same(control::kStatusBar)) return Kind::StatusBar;
  return Kind::Custom;
}

// Packs the client width into the low 16 bits and the height into the next 16: 300x200 gives 300 +
// 200*65536 = 13107500. A side above 65535 wraps.
std::int64_t size_second(const Rect& client) {
  return static_cast<std::int64_t>((client.width() & 0xFFFF) | ((client.height() & 0xFFFF) << 16));
}

// Declared early because QueueHolder's destructor calls it.
void end_thread(const std::shared_ptr<Queue>& q);

// The calling thread's queue; made on first use and removed when the thread ends.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  // Runs when the thread ends, since the holder is thread_local. The thread's windows, tray icons
  // and menus are therefore removed even when it never destroyed them.
  ~QueueHolder() {
    if (queue) end_thread(queue);
  }
};
thread_local QueueHolder tl_queue;

// The first thread that uses windows adds the windows' and the browser's commands to the automation.
void first_use() {
  static std::once_flag once;
  // Registers the "ui" and "web" command sets once for the process, whichever thread gets here
  // first.
  std::call_once(once, [] {
    automation::add_commands("ui", ui_commands());
    automation::add_commands("web", webview::web_commands());
  });
}

// Whether a message box or menu waits for someone to answer it: on a drawn screen always; on the headless one
// while someone drives it.
bool answers_wait(Backend& b) {
  // A served automation host also counts as someone who answers. Otherwise the count kept by
  // set_driven decides.
  if (b.interactive() || host::automation_served()) return true;
  State& s = g();
  std::lock_guard lock(s.mu);
  return s.driven > 0;
}

// On a thread's first call, this makes its queue: it registers the commands outside the lock,
// numbers the thread, and creates the hidden task window that post_task's messages are addressed
// to.
Queue& my_queue() {
  if (!tl_queue.queue) {
    first_use();
    State& s = g();
    auto q = std::make_shared<Queue>();
    std::lock_guard lock(s.mu);
    q->id = ++s.next_thread;
    WindowRecord task;
    task.handle = Window{++s.next_handle};
    task.thread = q->id;
    task.task_window = true;
    q->task_window = task.handle;
    s.windows.emplace(task.handle.value, std::move(task));
    s.queues.emplace(q->id, q);
    tl_queue.queue = std::move(q);
  }
  return *tl_queue.queue;
}

// Wakes the thread of `q` (which must be alive): its condition, and the backend when the backend runs its waits.
void wake(Queue& q) {
  q.cv.notify_all();
  // The backend is woken as well, because a thread whose backend waits in `wait` sleeps there and
  // not on `cv`.
  backend_slot()->wake();
}

// The caller holds `mu`. It gives false when the thread has no queue, either because it never
// called in or because it has ended.
bool post_locked(State& s, ThreadId thread, const Message& m) {
  auto it = s.queues.find(thread);
  if (it == s.queues.end()) return false;
  it->second->posted.push_back(m);
  wake(*it->second);
  return true;
}

// Windows of a subtree, the root first.
void subtree(State& s, Window w, std::vector<Window>& out) {
  // Depth-first with the root first, so that in forget_windows a parent is visited before its
  // children. A missing record cuts off its branch.
  WindowRecord* rec = find_window(s, w);
  if (!rec) return;
  out.push_back(w);
  for (Window child : rec->children) subtree(s, child, out);
}

// Removes records only; it sends no messages and makes no backend calls. For each window it
// detaches it from its parent, drops its timers, clears focus and foreground where they point to
// it, and lowers the top-level count for a top-level window.
void forget_windows(State& s, const std::vector<Window>& doomed) {
  for (Window w : doomed) {
    WindowRecord* rec = find_window(s, w);
    if (!rec) continue;
    if (WindowRecord* parent = find_window(s, rec->parent)) std::erase(parent->children, w);
    if (auto it = s.queues.find(rec->thread); it != s.queues.end()) {
      Queue& q = *it->second;
      std::erase_if(q.timers, [&](const Timer& t) { return t.window == w; });
      if (q.focus == w) q.focus = {};
    }
    if (s.foreground == w) s.foreground = {};
    if (!rec->parent) --s.top_level_count;
    s.windows.erase(w.value);
  }
}

// Sends no kDestroy messages, since the owning thread is ending. Under the lock it removes the
// tray icons on the doomed windows, the windows themselves, the task window, the thread's menus
// and its queue. Only afterwards does it tell the backend, top-levels only.
void end_thread(const std::shared_ptr<Queue>& q) {
  State& s = g();
  std::vector<Window> tops;
  std::vector<TrayIcon> icons;
  {
    std::lock_guard lock(s.mu);
    std::vector<Window> doomed;
    for (auto& [value, rec] : s.windows)
      if (rec.thread == q->id && !rec.task_window && !rec.parent) tops.push_back(rec.handle);
    for (Window top : tops) subtree(s, top, doomed);
    for (const auto& t : s.tray)
      if (std::find(doomed.begin(), doomed.end(), t.icon.window) != doomed.end()) icons.push_back(t.icon);
    std::erase_if(s.tray, [&](const TrayRecord& t) {
      return std::find(doomed.begin(), doomed.end(), t.icon.window) != doomed.end();
    });
    forget_windows(s, doomed);
    // Erased directly because find_window, and so forget_windows, skips task windows.
    s.windows.erase(q->task_window.value);
    std::erase_if(s.menus, [&](const auto& m) { return m.second.thread == q->id; });
    s.queues.erase(q->id);
    // Lets settle re-evaluate without this queue, which might otherwise be the one it waits on.
    s.idle.notify_all();
  }
  // Called outside the lock, as is every backend call in this file, so that a backend may call the
  // detail functions below, which take the lock themselves.
  for (const auto& icon : icons) backend_slot()->tray_delete(icon);
  for (Window top : tops) backend_slot()->destroy(top);
}

// Runs the calling thread's messages until `done` holds; false when a quit message ended the wait (it is
// posted again, so that the loop that ran us ends as well).
bool modal_wait(const std::function<bool()>& done) {
  // `done` is checked before each message. An answer from elsewhere comes with nudge's empty task,
  // which makes get_message return so that the check runs again.
  while (!done()) {
    Message m;
    if (!get_message(m)) {
      // For a quit message, get_message leaves the exit code in `first`. Posting it again lets the
      // caller's own loop end too.
      post_quit_message(static_cast<int>(m.first));
      return false;
    }
    dispatch_message(m);
  }
  return true;
}

// Wakes a thread waiting in `modal_wait`: an empty task gets its loop to look again.
void nudge(ThreadId thread) { detail::post_task(thread, [] {}); }

// Built-in behaviour of an Edit control without a class procedure. kChar appends a UTF-16 unit of
// 0x20 or above, backspace removes the last unit, and other control units are ignored; every other
// message goes to the default procedure. Typing "ab", then "c", then two backspaces leaves "a".
// The new text is pushed to the backend after unlocking.
std::int64_t edit_procedure(Window w, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  if (message != message::kChar) return default_window_procedure(w, message, first, second);
  std::u16string text;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, w);
    if (!rec) return 0;
    auto unit = static_cast<char16_t>(first);
    if (unit == key::kBack) {
      if (!rec->text.empty()) rec->text.pop_back();
    } else if (unit >= 0x20) {
      rec->text.push_back(unit);
    } else {
      return 0;
    }
    text = rec->text;
  }
  backend_slot()->set_text(w, text);
  return 0;
}

// Runs `f` on the record while holding the lock. It returns a value-initialised result (false, 0,
// empty, nullopt) for a missing window or a task window. `f` must not call anything that takes
// `mu`.
template <class F>
auto with_window(Window w, F&& f) -> decltype(f(std::declval<WindowRecord&>())) {
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* rec = find_window(s, w);
  using R = decltype(f(*rec));
  if (!rec) return R{};
  return f(*rec);
}

template <class F>
bool with_list(Window w, F&& f) {
  // Also false for a window that is not a list view, so callers treat "not a list" like "no such
  // window".
  return with_window(w, [&](WindowRecord& rec) { return rec.kind == Kind::ListView && f(rec); });
}

// Finds the screen position of a client area. A top-level adds its frame offsets to its rect's
// corner, and a child adds its rect's corner to its parent's client origin, recursively. A
// captioned top-level at (100,50) gives (100+kFrameSide, 50+kFrameTop), and a child at (10,20)
// inside it adds 10 and 20 to that.
std::optional<Point> client_origin_locked(State& s, const WindowRecord& rec) {
  if (!rec.parent) {
    bool frame = has_frame(rec);
    return Point{rec.rect.left + (frame ? detail::kFrameSide : 0), rec.rect.top + (frame ? detail::kFrameTop : 0)};
  }
  WindowRecord* parent = find_window(s, rec.parent);
  if (!parent) return std::nullopt;
  auto origin = client_origin_locked(s, *parent);
  if (!origin) return std::nullopt;
  return Point{origin->x + rec.rect.left, origin->y + rec.rect.top};
}

}  // namespace

// ---- detail ----

namespace detail {

Backend& backend() { return *backend_slot(); }
// Replaces whatever the slot holds; made before the first call, it also prevents the automatic
// choice.
void install(std::unique_ptr<Backend> b) { slot_storage() = std::move(b); }
void offer_drawn(DrawnFactory factory) { drawn_factory() = factory; }

// The task waits in the queue's map, and a kRunTask message to the task window carries its number.
// It therefore runs on the target thread, in order with that thread's other posted messages. When
// the thread has no queue, the call gives false and the function is dropped without running.
bool post_task(ThreadId thread, std::function<void()> task) {
  State& s = g();
  std::lock_guard lock(s.mu);
  auto it = s.queues.find(thread);
  if (it == s.queues.end()) return false;
  Queue& q = *it->second;
  std::uint64_t n = ++q.next_task;
  q.tasks.emplace(n, std::move(task));
  q.posted.push_back(Message{q.task_window, kRunTask, n, 0});
  wake(q);
  return true;
}

// Reports text typed into a drawn control. Only the record changes; the text is not sent back to
// the backend.
void text_edited(Window window, std::u16string text) {
  with_window(window, [&](WindowRecord& rec) {
    rec.text = std::move(text);
    return true;
  });
}

// Reports a new client size. Left and top stay put and the frame is added back: client 400x300 on
// a captioned window gives a rect 400+2*kFrameSide wide. kSize is posted, not sent, and only when
// the client size changed, so the owner handles it on its own thread.
void resized(Window window, int client_width, int client_height) {
  Rect client;
  bool changed = with_window(window, [&](WindowRecord& rec) {
    Rect old = client_of(rec);
    int extra_w = has_frame(rec) ? 2 * kFrameSide : 0, extra_h = has_frame(rec) ? kFrameTop + kFrameSide : 0;
    rec.rect.right = rec.rect.left + client_width + extra_w;
    rec.rect.bottom = rec.rect.top + client_height + extra_h;
    client = client_of(rec);
    return !(old == client);
  });
  if (changed) post_message(window, message::kSize, 0, size_second(client));
}

// Ignored for a stale serial or a menu that is already answered, so the first answer from either
// backend or user wins.
void menu_chosen(std::uint32_t serial, std::uint32_t id) {
  ThreadId thread;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    if (!s.menu || s.menu->serial != serial || s.menu->result) return;
    s.menu->result = id;
    thread = s.menu->thread;
  }
  nudge(thread);
}

// As with menus: the first answer for this serial wins, and later answers are ignored.
void box_answered(std::uint32_t serial, int result) {
  ThreadId thread = 0;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.boxes.begin(), s.boxes.end(), [&](const BoxRecord& b) { return b.serial == serial; });
    if (it == s.boxes.end() || it->result) return;
    it->result = result;
    thread = it->thread;
  }
  nudge(thread);
}

// Records focus on the owning thread's queue without calling backend.focus, because the backend
// already shows it.
void focused(Window window) {
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* rec = find_window(s, window);
  if (!rec) return;
  if (auto it = s.queues.find(rec->thread); it != s.queues.end()) it->second->focus = window;
}

// A row outside the list clears the selection to -1.
void list_selected(Window list, int row) {
  with_list(list, [&](WindowRecord& rec) {
    rec.selected = row >= 0 && row < static_cast<int>(rec.rows.size()) ? row : -1;
    return true;
  });
}

}  // namespace detail

// ---- Threads and messages ----

win32::Hresult last_error() { return tl_last_error; }

// Makes the calling thread's queue on first use, so any thread gets an id just by asking.
ThreadId current_thread_id() { return my_queue().id; }

// The message has no window; get_message returns it to the loop, and dispatch_message then drops
// it.
bool post_thread_message(ThreadId thread, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  State& s = g();
  std::lock_guard lock(s.mu);
  return post_locked(s, thread, Message{{}, message, first, second});
}

// False when the window is unknown or its thread has already ended.
bool post_message(Window window, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* rec = find_window(s, window);
  return rec && post_locked(s, rec->thread, Message{window, message, first, second});
}

// Queued behind messages already posted, so they are handled first. No wake is needed, because it
// is the caller's own queue and the caller is not waiting.
void post_quit_message(int code) {
  Queue& q = my_queue();
  State& s = g();
  std::lock_guard lock(s.mu);
  q.posted.push_back(Message{{}, message::kQuit, static_cast<std::uint64_t>(code), 0});
}

// Never waits and never makes timer messages; only posted messages come out of it.
bool peek_message(Message& out) {
  Queue& q = my_queue();
  State& s = g();
  std::lock_guard lock(s.mu);
  if (q.posted.empty()) return false;
  out = q.posted.front();
  q.posted.pop_front();
  return true;
}

// Order of precedence: posted messages, then the first due timer in the list, then a wait until
// the nearest deadline. False only for a quit message, which is still copied to `out`. A late
// timer is rescheduled from now, so it does not fire in a burst: with period 100 ms, due at 1000
// and seen at 1250, it is next due at 1350.
bool get_message(Message& out) {
  Queue& q = my_queue();
  State& s = g();
  Backend& b = *backend_slot();
  bool backend_waits = b.waits_here();
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!q.posted.empty()) {
      out = q.posted.front();
      q.posted.pop_front();
      return out.message != message::kQuit;
    }
    Clock::time_point now = now_locked(s);
    std::optional<Clock::time_point> next;
    for (Timer& t : q.timers) {
      if (t.due <= now) {
        out = Message{t.window, message::kTimer, t.id, 0};
        t.due = now + t.period;
        return true;
      }
      if (!next || t.due < *next) next = t.due;
    }
    // Set before sleeping, and idle is notified, so that settle can count this thread as idle.
    q.waiting = true;
    s.idle.notify_all();
    // On the manual clock a timer falls due only when `advance` wakes us.
    std::optional<Clock::time_point> deadline = s.manual_clock ? std::nullopt : next;
    // A backend that waits here runs its own events while it sleeps. Both post_locked's wake and
    // advance reach it through backend wake.
    if (backend_waits) {
      lock.unlock();
      b.wait(deadline);
      lock.lock();
    } else if (deadline) {
      // A spurious or early wake simply goes round the loop and checks again.
      q.cv.wait_until(lock, *deadline);
    } else {
      q.cv.wait(lock);
    }
    q.waiting = false;
  }
}

// Thread messages (no window) give 0 without running anything.
std::int64_t dispatch_message(const Message& message) {
  if (!message.window) return 0;
  return send_message(message.window, message.message, message.first, message.second);
}

// Runs the window's handler at once on the calling thread. A window owned by another thread gives
// 0 and runs nothing. The procedure is copied out, and the task is moved out and erased, before
// unlocking, so each task runs only once and a handler may call back into this file.
std::int64_t send_message(Window window, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  ThreadId me = current_thread_id();
  WindowProcedure procedure = nullptr;
  Kind kind = Kind::Custom;
  std::function<void()> task;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    auto it = s.windows.find(window.value);
    if (it == s.windows.end() || it->second.thread != me) return 0;
    WindowRecord& rec = it->second;
    if (rec.task_window) {
      if (message != kRunTask) return 0;
      // The caller's queue exists, because current_thread_id above made it.
      Queue& q = *s.queues.at(me);
      auto t = q.tasks.find(first);
      if (t == q.tasks.end()) return 0;
      task = std::move(t->second);
      q.tasks.erase(t);
    } else {
      procedure = rec.procedure;
      kind = rec.kind;
    }
  }
  if (task) {
    task();
    return 0;
  }
  // Precedence: the class procedure, then the built-in edit behaviour, then the default procedure.
  if (procedure) return procedure(window, message, first, second);
  if (kind == Kind::Edit) return edit_procedure(window, message, first, second);
  return default_window_procedure(window, message, first, second);
}

// Handles Tab, Return and Escape for a message aimed at the dialog or any window inside it. A
// kChar for those keys is swallowed, so only the key press acts.
bool is_dialog_message(Window dialog, const Message& m) {
  if (m.message != message::kKeyDown && m.message != message::kChar) return false;
  std::uint32_t vk = static_cast<std::uint32_t>(m.first);
  if (vk != key::kTab && vk != key::kReturn && vk != key::kEscape) return false;
  int command = 0;
  Window button;
  Window focus_to;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* dlg = find_window(s, dialog);
    if (!dlg || !m.window) return false;
    bool inside = false;
    // Climbs from the message's window to the top; reaching the dialog on the way means the
    // message is inside it.
    for (WindowRecord* rec = find_window(s, m.window); rec; rec = find_window(s, rec->parent))
      if (rec->handle == dialog) inside = true;
    if (!inside) return false;
    if (m.message == message::kChar) return true;  // the key press was handled
    // Focus is per thread, so the dialog owner's queue holds it.
    Window focus = s.queues.count(dlg->thread) ? s.queues.at(dlg->thread)->focus : Window{};
    if (vk == key::kTab) {
      std::vector<Window> stops;
      for (Window child : dlg->children)
        if (WindowRecord* c = find_window(s, child); c && (c->style & style::kTabStop) && (c->style & style::kVisible))
          stops.push_back(child);
      if (stops.empty()) return true;
      auto at = std::find(stops.begin(), stops.end(), focus);
      // Tab cycles over visible tab-stop direct children in creation order. With stops A, B and C:
      // focus on B goes to C, focus on C goes back to A, and focus anywhere else goes to A.
      focus_to = (at == stops.end() || at + 1 == stops.end()) ? stops.front() : *(at + 1);
    } else if (vk == key::kEscape) {
      command = kIdCancel;
    } else {
      // Return on a focused button of this dialog sends that button's id.
      WindowRecord* f = find_window(s, focus);
      if (f && f->kind == Kind::Button && f->parent == dialog) {
        command = f->id;
        button = f->handle;
      } else {
        // Otherwise the first default push button is used, and failing that kIdOk with a null
        // button handle.
        command = kIdOk;
        for (Window child : dlg->children)
          if (WindowRecord* c = find_window(s, child);
              c && c->kind == Kind::Button && (c->style & 0xF) == style::kButtonDefaultPush) {
            command = c->id;
            button = c->handle;
            break;
          }
      }
    }
  }
  if (focus_to) {
    set_focus(focus_to);
    return true;
  }
  // Sent as kCommand with the id in the low 16 bits and the button's handle second, the same shape
  // that user::click posts.
  send_message(dialog, message::kCommand, static_cast<std::uint16_t>(command),
               static_cast<std::int64_t>(button.value));
  return true;
}

// ---- Windows ----

bool register_class(const WindowClass& window_class) {
  State& s = g();
  std::lock_guard lock(s.mu);
  // A name already registered fails and keeps its first registration.
  return s.classes.emplace(window_class.name, window_class).second;
}

// Fails, setting last_error, when an injected fault is hit, when a standard control is not a
// child, when a custom class is not registered, when the parent is missing or owned by another
// thread, or when a child style has no parent. The record exists before the backend creates the
// window, and it is removed again if the backend refuses.
Window create_window(const CreateWindow& create) {
  ThreadId me = current_thread_id();
  if (auto hr = faults::check("ui.create_window", ombrix_core::text::utf16_from_utf8(create.class_name))) return failure(*hr, Window{});
  detail::WindowInfo info;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord rec;
    rec.kind = kind_of_class(create.class_name);
    if (rec.kind == Kind::Custom) {
      auto it = s.classes.find(create.class_name);
      if (it == s.classes.end()) return failure(kNoSuchClass, Window{});
      rec.procedure = it->second.procedure;
      rec.icon = it->second.icon;
    } else if (!(create.style & style::kChild)) {
      return failure(kNotChild, Window{});
    }
    if (create.parent) {
      WindowRecord* parent = find_window(s, create.parent);
      if (!parent || parent->thread != me) return failure(kInvalidWindow, Window{});
    } else if (create.style & style::kChild) {
      return failure(kNotChild, Window{});
    }
    rec.handle = Window{++s.next_handle};
    rec.thread = me;
    rec.class_name = create.class_name;
    rec.text = create.title;
    rec.style = create.style;
    rec.id = create.id;
    rec.parent = create.parent;
    int x = create.x, y = create.y;
    // Top-levels without a position cascade by the number now open: 0 gives (40,40), 1 gives
    // (70,70), and after 8 the pattern repeats, so 9 gives (70,70) again.
    if (!create.parent && (x == kUseDefault || y == kUseDefault)) {
      int step = 40 + 30 * (s.top_level_count % 8);
      x = step;
      y = step;
    }
    // A child without a position goes to 0 in its parent's client area.
    if (x == kUseDefault) x = 0;
    if (y == kUseDefault) y = 0;
    rec.rect = Rect{x, y, x + std::max(create.width, 0), y + std::max(create.height, 0)};
    if (!create.parent) ++s.top_level_count;
    // Children keep creation order, which the Tab cycle and dialog_item rely on.
    if (WindowRecord* parent = find_window(s, create.parent)) parent->children.push_back(rec.handle);
    std::optional<IconImage> icon;
    if (auto it = s.icons.find(rec.icon.value); it != s.icons.end()) icon = it->second;
    info = detail::WindowInfo{rec.handle, rec.parent, rec.kind, rec.class_name, rec.text, rec.style, rec.rect,
                              client_of(rec), std::move(icon)};
    s.windows.emplace(rec.handle.value, std::move(rec));
  }
  if (!backend_slot()->create(info)) {
    State& s = g();
    std::lock_guard lock(s.mu);
    forget_windows(s, {info.handle});
    return failure(win32::kFail, Window{});
  }
  // Sent before the handle is returned, so the procedure lays itself out once before the caller
  // goes on.
  send_message(info.handle, message::kSize, 0, size_second(info.client));
  return info.handle;
}

// Only the owning thread may destroy a window. kDestroy is sent to the whole subtree, root first,
// while all records still exist. The records are then removed, and the backend is told of the root
// only.
bool destroy_window(Window window) {
  ThreadId me = current_thread_id();
  std::vector<Window> doomed;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, window);
    if (!rec || rec->thread != me) return false;
    subtree(s, window, doomed);
  }
  for (Window w : doomed) send_message(w, message::kDestroy);
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    forget_windows(s, doomed);
  }
  backend_slot()->destroy(window);
  return true;
}

// Only kClose does anything: it destroys the window, which is how user::close ends a window whose
// procedure does not handle it.
std::int64_t default_window_procedure(Window window, std::uint32_t message, std::uint64_t, std::int64_t) {
  if (message == message::kClose) destroy_window(window);
  return 0;
}

bool is_window(Window window) {
  return with_window(window, [](WindowRecord&) { return true; });
}

// Searches direct children only, and returns the first whose id matches.
Window dialog_item(Window parent, int id) {
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* rec = find_window(s, parent);
  if (!rec) return {};
  for (Window child : rec->children)
    if (WindowRecord* c = find_window(s, child); c && c->id == id) return child;
  return {};
}

bool set_window_text(Window window, std::u16string_view text) {
  bool ok = with_window(window, [&](WindowRecord& rec) {
    rec.text = std::u16string(text);
    return true;
  });
  if (ok) backend_slot()->set_text(window, text);
  return ok;
}

std::u16string window_text(Window window) {
  return with_window(window, [](WindowRecord& rec) { return rec.text; });
}

// Negative sizes are clamped to 0. The backend gets the stored rect. kSize is sent only when the
// client size changed; a plain move sends nothing.
bool move_window(Window window, Rect rect) {
  Rect client;
  bool resized = false;
  bool ok = with_window(window, [&](WindowRecord& rec) {
    Rect before = client_of(rec);
    rec.rect = Rect{rect.left, rect.top, rect.left + std::max(rect.width(), 0), rect.top + std::max(rect.height(), 0)};
    client = client_of(rec);
    resized = !(before == client);
    return true;
  });
  if (!ok) return false;
  // The stored rect is read again under a second lock to hand the clamped values to the backend.
  backend_slot()->move(window, with_window(window, [](WindowRecord& rec) { return rec.rect; }), client);
  if (resized) send_message(window, message::kSize, 0, size_second(client));
  return true;
}

std::optional<Rect> window_rect(Window window) {
  return with_window(window, [](WindowRecord& rec) { return std::optional<Rect>(rec.rect); });
}

std::optional<Rect> client_rect(Window window) {
  return with_window(window, [](WindowRecord& rec) { return std::optional<Rect>(client_of(rec)); });
}

// Uses user::client_origin, which prefers the backend's drawn origin over the computed one.
std::optional<Point> screen_to_client(Window window, Point screen) {
  auto origin = user::client_origin(window);
  if (!origin) return std::nullopt;
  return Point{screen.x - origin->x, screen.y - origin->y};
}

bool show_window(Window window, bool shown) {
  bool ok = with_window(window, [&](WindowRecord& rec) {
    // Visibility lives only in the kVisible style bit; the Tab cycle and the views read the same
    // bit.
    rec.style = shown ? (rec.style | style::kVisible) : (rec.style & ~style::kVisible);
    return true;
  });
  if (ok) backend_slot()->show(window, shown);
  return ok;
}

bool is_visible(Window window) {
  return with_window(window, [](WindowRecord& rec) { return (rec.style & style::kVisible) != 0; });
}

bool set_foreground_window(Window window) {
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    // The foreground is always a top-level: a child raises its top-level window.
    Window top = top_level_of(s, window);
    if (!top) return false;
    s.foreground = top;
  }
  backend_slot()->raise(window);
  return true;
}

// Focus is per thread. A window of another thread is refused with a null result. A null window
// clears focus without a backend call. The previous focus is returned.
Window set_focus(Window window) {
  Queue& q = my_queue();
  Window before;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, window);
    if (window && (!rec || rec->thread != q.id)) return {};
    before = q.focus;
    q.focus = window;
  }
  if (window) backend_slot()->focus(window);
  return before;
}

Window focus() {
  Queue& q = my_queue();
  std::lock_guard lock(g().mu);
  return q.focus;
}

void set_text_colour(Window window, SystemColour colour) {
  if (is_window(window)) backend_slot()->set_text_colour(window, colour);
}

Font stock_gui_font() {
  State& s = g();
  std::lock_guard lock(s.mu);
  // Made on first request, with an empty face and height 0; delete_font never removes it.
  if (!s.stock_font) {
    s.stock_font = Font{++s.next_handle};
    s.fonts.emplace(s.stock_font.value, std::pair<std::u16string, int>{u"", 0});
  }
  return s.stock_font;
}

Font create_font(std::u16string_view face, int height) {
  State& s = g();
  std::lock_guard lock(s.mu);
  Font font{++s.next_handle};
  s.fonts.emplace(font.value, std::pair<std::u16string, int>{std::u16string(face), height});
  return font;
}

void delete_font(Font font) {
  State& s = g();
  std::lock_guard lock(s.mu);
  if (font != s.stock_font) s.fonts.erase(font.value);
}

void set_font(Window window, Font font) {
  std::optional<std::pair<std::u16string, int>> face;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    auto it = s.fonts.find(font.value);
    // An unknown font or window is ignored without a backend call.
    if (it == s.fonts.end() || !find_window(s, window)) return;
    face = it->second;
  }
  backend_slot()->set_font(window, face->first, face->second);
}

// Succeeds unless the injected fault is set.
bool init_common_controls() { return !faults::check("ui.init_common_controls"); }

// ---- List views and status bars ----

bool list_set_extended_style(Window list, std::uint32_t styles) {
  bool ok = with_list(list, [&](WindowRecord& rec) {
    rec.list_styles = styles;
    return true;
  });
  if (ok) backend_slot()->list_styles(list, styles);
  return ok;
}

// Columns are not recorded and the column text is ignored; only the width goes to the backend, and
// list_set_column_width reuses this path.
bool list_add_column(Window list, std::u16string_view, int width) {
  bool ok = with_list(list, [](WindowRecord&) { return true; });
  if (ok) backend_slot()->list_column_width(list, width);
  return ok;
}

bool list_set_column_width(Window list, int width) { return list_add_column(list, {}, width); }

int list_count(Window list) {
  return with_window(list, [](WindowRecord& rec) { return static_cast<int>(rec.rows.size()); });
}

// The index may equal the count, which appends. The selection moves with its row: with row 2
// selected, an insert at 1 makes it 3, while an insert at 3 leaves it at 2.
bool list_insert(Window list, int index, std::u16string_view text) {
  bool ok = with_list(list, [&](WindowRecord& rec) {
    if (index < 0 || index > static_cast<int>(rec.rows.size())) return false;
    rec.rows.insert(rec.rows.begin() + index, std::u16string(text));
    if (rec.selected >= index) ++rec.selected;
    return true;
  });
  if (ok) backend_slot()->list_insert(list, index, text);
  return ok;
}

bool list_set_text(Window list, int index, std::u16string_view text) {
  bool ok = with_list(list, [&](WindowRecord& rec) {
    if (index < 0 || index >= static_cast<int>(rec.rows.size())) return false;
    rec.rows[index] = std::u16string(text);
    return true;
  });
  if (ok) backend_slot()->list_set(list, index, text);
  return ok;
}

// Deleting the selected row clears the selection; later rows shift up, so with row 4 selected,
// deleting row 1 makes it 3.
bool list_delete(Window list, int index) {
  bool ok = with_list(list, [&](WindowRecord& rec) {
    if (index < 0 || index >= static_cast<int>(rec.rows.size())) return false;
    rec.rows.erase(rec.rows.begin() + index);
    if (rec.selected == index) rec.selected = -1;
    if (rec.selected > index) --rec.selected;
    return true;
  });
  if (ok) backend_slot()->list_delete(list, index);
  return ok;
}

std::u16string list_text(Window list, int index) {
  return with_window(list, [&](WindowRecord& rec) {
    return index >= 0 && index < static_cast<int>(rec.rows.size()) ? rec.rows[index] : std::u16string();
  });
}

// Prefers the backend's drawn answer. Otherwise rows are taken as kListRowHeight tall from the
// client's top edge, so a point 2.5 row heights down hits row 2. Points outside the client area,
// or below the last row, give -1.
int list_hit_test(Window list, Point p) {
  if (!with_list(list, [](WindowRecord&) { return true; })) return -1;
  if (auto row = backend_slot()->list_hit_test(list, p)) return *row;
  return with_window(list, [&](WindowRecord& rec) {
    Rect client = client_of(rec);
    if (p.x < 0 || p.y < 0 || p.x >= client.width() || p.y >= client.height()) return -1;
    int row = p.y / detail::kListRowHeight;
    return row < static_cast<int>(rec.rows.size()) ? row : -1;
  });
}

bool status_set_parts(Window bar, std::span<const int> right_edges) {
  bool ok = with_window(bar, [&](WindowRecord& rec) {
    if (rec.kind != Kind::StatusBar) return false;
    rec.part_edges.assign(right_edges.begin(), right_edges.end());
    // Part texts only grow: setting fewer edges keeps the texts of the parts beyond them.
    rec.parts.resize(std::max(right_edges.size(), rec.parts.size()));
    return true;
  });
  if (ok) backend_slot()->status_parts(bar, right_edges);
  return ok;
}

bool status_set_text(Window bar, int part, std::u16string_view text) {
  bool ok = with_window(bar, [&](WindowRecord& rec) {
    // Parts 0..255 are accepted, and the text list grows to reach the part being set.
    if (rec.kind != Kind::StatusBar || part < 0 || part >= 256) return false;
    if (static_cast<std::size_t>(part) >= rec.parts.size()) rec.parts.resize(part + 1);
    rec.parts[part] = std::u16string(text);
    return true;
  });
  if (ok) backend_slot()->status_text(bar, part, text);
  return ok;
}

// Spans the parent's whole client width at its bottom edge, with the backend's bar height or
// kStatusHeight. A bar with kBarNoResize, or a window that is not a status bar, is left alone.
void status_autosize(Window bar) {
  std::optional<Rect> rect;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, bar);
    if (!rec || rec->kind != Kind::StatusBar || (rec->style & style::kBarNoResize)) return;
    WindowRecord* parent = find_window(s, rec->parent);
    Rect area = parent ? client_of(*parent) : Rect{};
    rect = Rect{0, area.height() - detail::kStatusHeight, area.width(), area.height()};
  }
  int height = backend_slot()->status_height(bar).value_or(detail::kStatusHeight);
  move_window(bar, Rect{rect->left, rect->bottom - height, rect->right, rect->bottom});
}

// ---- Timers ----

bool set_timer(Window window, std::uint64_t id, std::chrono::milliseconds period) {
  // The same window and id replace an earlier timer and restart its count. The first firing comes
  // one period from now, on whichever clock is in use. The wake lets a sleeping get_message
  // shorten its deadline.
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* rec = find_window(s, window);
  if (!rec || period.count() <= 0) return false;
  Queue& q = *s.queues.at(rec->thread);
  std::erase_if(q.timers, [&](const Timer& t) { return t.window == window && t.id == id; });
  q.timers.push_back(Timer{window, id, period, now_locked(s) + period});
  wake(q);
  return true;
}

bool kill_timer(Window window, std::uint64_t id) {
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* rec = find_window(s, window);
  if (!rec) return false;
  // False when no timer with this window and id existed.
  return std::erase_if(s.queues.at(rec->thread)->timers,
                       [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
}

// ---- Popup menus ----

Menu create_popup_menu() {
  // The menu belongs to the calling thread; only that thread can track it.
  ThreadId me = current_thread_id();
  if (faults::check("ui.create_menu")) return {};
  State& s = g();
  std::lock_guard lock(s.mu);
  Menu menu{++s.next_handle};
  s.menus.emplace(menu.value, MenuRecord{me, {}});
  return menu;
}

bool append_menu(Menu menu, std::uint32_t flags, std::uint32_t id, std::u16string_view text) {
  State& s = g();
  std::lock_guard lock(s.mu);
  auto it = s.menus.find(menu.value);
  if (it == s.menus.end()) return false;
  bool separator = (flags & menu_flag::kSeparator) != 0;
  // A separator stores id 0 and empty text, so user::choose can never pick it.
  it->second.items.push_back(MenuItem{separator ? 0 : id, separator ? u"" : std::u16string(text), separator});
  return true;
}

bool destroy_menu(Menu menu) {
  State& s = g();
  std::lock_guard lock(s.mu);
  return s.menus.erase(menu.value) > 0;
}

// Needs kReturnCommand, an existing owner window, a menu of the calling thread, and no other menu
// open anywhere. It returns the chosen id, or 0 for dismissal or failure. When nobody can answer,
// the menu is shown and hidden at once and 0 is returned. Otherwise the caller's loop runs until
// an answer comes.
std::uint32_t track_popup_menu(Menu menu, std::uint32_t flags, Point at, Window owner) {
  ThreadId me = current_thread_id();
  std::uint32_t serial = 0;
  std::vector<MenuItem> items;
  bool answered;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    auto it = s.menus.find(menu.value);
    if (it == s.menus.end() || it->second.thread != me || !(flags & track_flag::kReturnCommand) || s.menu ||
        !find_window(s, owner))
      return 0;
    serial = ++s.next_serial;
    items = it->second.items;
    s.menu = OpenMenu{serial, me, items, at, std::nullopt};
  }
  Backend& b = *backend_slot();
  answered = answers_wait(b);
  auto take = [&] {
    State& s = g();
    std::lock_guard lock(s.mu);
    // Clears the open menu only when it is still this showing, so a later menu is left untouched.
    std::uint32_t result = s.menu && s.menu->serial == serial ? s.menu->result.value_or(0) : 0;
    if (s.menu && s.menu->serial == serial) s.menu.reset();
    return result;
  };
  if (!b.show_menu(serial, items, at, flags & track_flag::kBottomAlign)) return take();
  if (!answered) {
    b.hide_menu(serial);
    return take();
  }
  bool ok = modal_wait([&] {
    State& s = g();
    std::lock_guard lock(s.mu);
    return !s.menu || s.menu->serial != serial || s.menu->result.has_value();
  });
  std::uint32_t result = take();
  b.hide_menu(serial);
  // A quit during the wait gives 0, even if an item had been chosen.
  return ok ? result : 0;
}

// ---- Message boxes ----

int message_box(Window owner, std::u16string_view text, std::u16string_view caption, std::uint32_t type) {
  // The box is recorded before it is shown, so user::boxes sees it at once. With nobody to answer,
  // the caption and text go to stderr and kIdOk returns at once. An injected fault, a backend
  // refusal or a quit during the wait gives 0.
  ThreadId me = current_thread_id();
  if (faults::check("ui.message_box")) return 0;
  std::uint32_t serial;
  bool driven;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    serial = ++s.next_serial;
    s.boxes.push_back(BoxRecord{serial, me, type, std::u16string(caption), std::u16string(text), std::nullopt});
  }
  Backend& b = *backend_slot();
  driven = answers_wait(b);
  auto forget = [&] {
    State& s = g();
    std::lock_guard lock(s.mu);
    std::optional<int> result;
    for (auto it = s.boxes.begin(); it != s.boxes.end(); ++it)
      if (it->serial == serial) {
        result = it->result;
        s.boxes.erase(it);
        break;
      }
    return result;
  };
  if (!b.show_box(serial, text, caption, type)) {
    forget();
    return 0;
  }
  if (!driven) {
    std::fprintf(stderr, "%s: %s\n", ombrix_core::text::utf8_from_utf16(caption).c_str(),
                 ombrix_core::text::utf8_from_utf16(text).c_str());
    forget();
    return kIdOk;
  }
  bool ok = modal_wait([&] {
    State& s = g();
    std::lock_guard lock(s.mu);
    for (const auto& box : s.boxes)
      if (box.serial == serial) return box.result.has_value();
    // A record that has gone ends the wait as well.
    return true;
  });
  std::optional<int> result = forget();
  b.hide_box(serial);
  return ok ? result.value_or(0) : 0;
}

// ---- The notification-area icon ----

bool notify_icon(std::uint32_t action, const NotifyIconData& data) {
  // The tip is cut at its first NUL. Add needs an existing window and no entry for this window and
  // id; modify needs an existing entry; delete needs only the entry. The flags choose which fields
  // change. When the backend or an injected fault refuses an add, the entry is removed again.
  std::u16string tip(data.tip.data(), std::find(data.tip.begin(), data.tip.end(), u'\0'));
  std::optional<IconImage> image;
  TrayIcon icon;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, data.window);
    auto it = std::find_if(s.tray.begin(), s.tray.end(), [&](const TrayRecord& t) {
      return t.icon.window == data.window && t.icon.id == data.id;
    });
    if (action == notify_action::kDelete) {
      if (it == s.tray.end()) return false;
      icon = it->icon;
      s.tray.erase(it);
    } else {
      // The test (Add) != (not found) demands a missing entry for add and an existing one for
      // modify.
      if (!rec || (action == notify_action::kAdd) != (it == s.tray.end())) return false;
      TrayRecord next = it == s.tray.end() ? TrayRecord{TrayIcon{data.window, data.id, {}, {}}, 0, 0} : *it;
      if (action == notify_action::kModify) ++next.changes;
      if (data.flags & notify_flag::kMessage) next.callback = data.callback_message;
      if (data.flags & notify_flag::kIcon) next.icon.icon = data.icon;
      if (data.flags & notify_flag::kTip) next.icon.tip = tip;
      icon = next.icon;
      if (auto img = s.icons.find(icon.icon.value); img != s.icons.end()) image = img->second;
      if (action == notify_action::kModify) {
        *it = next;
      } else {
        s.tray.push_back(next);
      }
    }
  }
  Backend& b = *backend_slot();
  if (action == notify_action::kDelete) {
    b.tray_delete(icon);
  } else if (action == notify_action::kModify) {
    b.tray_change(icon, image ? &*image : nullptr);
  } else if (faults::check("ui.notify_icon") || !b.tray_add(icon, image ? &*image : nullptr)) {
    State& s = g();
    std::lock_guard lock(s.mu);
    std::erase_if(s.tray, [&](const TrayRecord& t) { return t.icon.window == icon.window && t.icon.id == icon.id; });
    return false;
  }
  return true;
}

// ---- Icons ----

Icon create_icon_from_resource(std::span<const std::uint8_t> image, int width, int height) {
  // The bytes must be a PNG or a decodable bitmap; they are copied. The requested size is kept,
  // and the tray view reports it as "WxH".
  if (width <= 0 || height <= 0 || (!is_png(image) && !decode_dib(image))) return {};
  State& s = g();
  std::lock_guard lock(s.mu);
  Icon icon{++s.next_handle};
  s.icons.emplace(icon.value,
                  IconImage{IconImage::Source::Resource, std::vector<std::uint8_t>(image.begin(), image.end()), width, height});
  return icon;
}

Icon load_application_icon() {
  State& s = g();
  std::lock_guard lock(s.mu);
  // Each call makes a new handle for a 32x32 application icon.
  Icon icon{++s.next_handle};
  s.icons.emplace(icon.value, IconImage{IconImage::Source::Application, {}, 32, 32});
  return icon;
}

// ---- The desktop ----

std::optional<Point> cursor_pos() {
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    // A cursor set by the user side takes precedence over the backend.
    if (s.cursor) return s.cursor;
  }
  if (faults::check("ui.cursor_pos")) return std::nullopt;
  return backend_slot()->cursor();
}

std::optional<Rect> work_area() {
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    // Likewise, a work area set by the user side takes precedence over the backend's.
    if (s.work_area) return s.work_area;
  }
  if (faults::check("ui.work_area")) return std::nullopt;
  return backend_slot()->work_area();
}

// Checks this process's top-level records first, comparing class and text exactly, and only then
// asks the backend about other processes.
bool window_exists(std::string_view class_name, std::u16string_view title) {
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    for (const auto& [value, rec] : s.windows)
      if (!rec.task_window && !rec.parent && rec.class_name == class_name && rec.text == title) return true;
  }
  return backend_slot()->exists_elsewhere(class_name, title);
}

bool set_clipboard_text(std::u16string_view text) {
  if (faults::check("ui.clipboard")) return false;
  // The text is recorded for user::clipboard only after the backend accepts it.
  if (!backend_slot()->set_clipboard(text)) return false;
  State& s = g();
  std::lock_guard lock(s.mu);
  s.clipboard = std::u16string(text);
  return true;
}

// ---- The user's side ----

namespace user {

namespace {
// Copies the record while the caller holds the lock, so views are snapshots that later changes do
// not touch.
WindowView view_of(State& s, const WindowRecord& rec) {
  WindowView v;
  v.handle = rec.handle;
  v.parent = rec.parent;
  v.class_name = rec.class_name;
  v.text = rec.text;
  v.id = rec.id;
  v.style = rec.style;
  v.rect = rec.rect;
  v.visible = (rec.style & style::kVisible) != 0;
  auto q = s.queues.find(rec.thread);
  v.focused = q != s.queues.end() && q->second->focus == rec.handle;
  v.foreground = s.foreground == rec.handle;
  v.rows = rec.rows;
  v.selected = rec.selected;
  v.parts = rec.parts;
  return v;
}

// The thread's loop acts on what the user did once it looks at its queue.
bool post_input(Window window, std::uint32_t message, std::uint64_t first, std::int64_t second) {
  return post_message(window, message, first, second);
}

// A click on a list's row (-1: below its rows) makes that row the selection, as the list does at once.
void click_row(Window list, int row) {
  if (row < 0 || row >= list_count(list)) row = -1;
  detail::list_selected(list, row);
  backend_slot()->list_select(list, row);
}
}  // namespace

// Top-level windows only, in ascending handle order, which is creation order.
std::vector<WindowView> windows() {
  State& s = g();
  std::lock_guard lock(s.mu);
  std::vector<WindowView> out;
  for (const auto& [value, rec] : s.windows)
    if (!rec.task_window && !rec.parent) out.push_back(view_of(s, rec));
  return out;
}

std::vector<WindowView> children(Window window) {
  State& s = g();
  std::lock_guard lock(s.mu);
  std::vector<WindowView> out;
  if (WindowRecord* rec = find_window(s, window))
    for (Window child : rec->children)
      if (WindowRecord* c = find_window(s, child)) out.push_back(view_of(s, *c));
  return out;
}

// Keeps the last match, which is the most recently created window of that class.
std::optional<WindowView> find(std::string_view class_name) {
  std::optional<WindowView> out;
  for (auto& v : windows())
    if (v.class_name == class_name) out = std::move(v);
  return out;
}

std::vector<TrayIconView> tray_icons() {
  State& s = g();
  std::lock_guard lock(s.mu);
  std::vector<TrayIconView> out;
  for (const auto& t : s.tray) {
    // The icon is reported as "none" for an unknown handle, "application", or the requested size
    // as "WxH".
    std::string icon = "none";
    if (auto it = s.icons.find(t.icon.icon.value); it != s.icons.end())
      icon = it->second.source == IconImage::Source::Application
                 ? "application"
                 : std::to_string(it->second.width) + "x" + std::to_string(it->second.height);
    out.push_back(TrayIconView{t.icon.window, t.icon.id, t.icon.tip, icon, t.changes});
  }
  return out;
}

std::optional<MenuView> open_menu() {
  MenuView v;
  std::uint32_t serial = 0;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    // An answered menu is no longer reported, even while the backend still hides it.
    if (!s.menu || s.menu->result) return std::nullopt;
    v.at = s.menu->at;
    serial = s.menu->serial;
    for (const auto& item : s.menu->items) v.entries.push_back(MenuEntry{item.id, item.text, item.separator});
  }
  v.drawn = backend_slot()->menu_rect(serial);
  return v;
}

std::vector<BoxView> boxes() {
  State& s = g();
  std::lock_guard lock(s.mu);
  std::vector<BoxView> out;
  for (const auto& b : s.boxes)
    if (!b.result) out.push_back(BoxView{b.type, b.caption, b.text});
  return out;
}

std::optional<std::u16string> clipboard() {
  State& s = g();
  std::lock_guard lock(s.mu);
  return s.clipboard;
}

// Clicks the first tray icon only, posting its callback message with the icon id first and the
// button-up message second.
bool click_tray(bool left) {
  Window window;
  std::uint32_t id = 0, callback = 0;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    if (s.tray.empty()) return false;
    window = s.tray.front().icon.window;
    id = s.tray.front().icon.id;
    callback = s.tray.front().callback;
  }
  return post_input(window, callback, id, left ? message::kLButtonUp : message::kRButtonUp);
}

bool choose(std::uint32_t id) {
  ThreadId thread;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    if (!s.menu || s.menu->result) return false;
    // Id 0 dismisses; any other id must name a non-separator item. The first answer wins.
    if (id != 0 && std::none_of(s.menu->items.begin(), s.menu->items.end(),
                                [&](const MenuItem& item) { return !item.separator && item.id == id; }))
      return false;
    s.menu->result = id;
    thread = s.menu->thread;
  }
  nudge(thread);
  return true;
}

bool dismiss_box() {
  ThreadId thread = 0;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    // Answers the oldest unanswered box with kIdOk.
    auto it = std::find_if(s.boxes.begin(), s.boxes.end(), [](const BoxRecord& b) { return !b.result; });
    if (it == s.boxes.end()) return false;
    it->result = kIdOk;
    thread = it->thread;
  }
  nudge(thread);
  return true;
}

bool click(Window button) {
  Window parent;
  int id = 0;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, button);
    if (!rec || rec->kind != Kind::Button || !rec->parent) return false;
    parent = rec->parent;
    id = rec->id;
  }
  // Posted to the parent in the same shape as a dialog's command: the id in the low 16 bits, the
  // button's handle second.
  return post_input(parent, message::kCommand, static_cast<std::uint16_t>(id), static_cast<std::int64_t>(button.value));
}

// The focused window when it lies inside the foreground window, otherwise the foreground window
// itself, and null when there is none.
Window keyboard_target() {
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* fg = find_window(s, s.foreground);
  if (!fg) return {};
  auto q = s.queues.find(fg->thread);
  Window focus = q == s.queues.end() ? Window{} : q->second->focus;
  if (focus && top_level_of(s, focus) == fg->handle) return focus;
  return fg->handle;
}

bool type(std::u16string_view text) {
  Window target = keyboard_target();
  if (!target) return false;
  // One kChar per UTF-16 unit, so a surrogate pair arrives as two messages.
  for (char16_t unit : text) post_input(target, message::kChar, unit, 0);
  return true;
}

bool press(std::uint32_t virtual_key) {
  Window target = keyboard_target();
  return target && post_input(target, message::kKeyDown, virtual_key, 0);
}

bool close(Window window) {
  // Only a top-level window can be closed this way; its procedure, or the default one, decides
  // what kClose does.
  bool top = with_window(window, [](WindowRecord& rec) { return !rec.parent; });
  return top && post_input(window, message::kClose, 0, 0);
}

bool give_focus(Window window) {
  // True once the task is posted, before focus has changed; the change happens when the owner's
  // loop runs the task.
  ThreadId thread = 0;
  Window top;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, window);
    if (!rec) return false;
    thread = rec->thread;
    top = top_level_of(s, window);
  }
  // Focus is the owning thread's to change.
  return detail::post_task(thread, [window, top] {
    set_foreground_window(top);
    set_focus(window);
  });
}

bool double_click_row(Window list, int row) {
  Window parent;
  int id = 0;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    WindowRecord* rec = find_window(s, list);
    if (!rec || rec->kind != Kind::ListView || row < 0 || row >= static_cast<int>(rec->rows.size())) return false;
    parent = rec->parent;
    id = rec->id;
  }
  // Selects the row first, as a first click would, then notifies the parent with
  // kNotifyDoubleClick and the row.
  click_row(list, row);
  return post_input(parent, message::kNotify, static_cast<std::uint64_t>(id), notify_second(kNotifyDoubleClick, row));
}

bool context_menu(Window window, Point screen) {
  Window top;
  bool list = false;
  {
    State& s = g();
    std::lock_guard lock(s.mu);
    top = top_level_of(s, window);
    if (!top) return false;
    // The point becomes the cursor, so a menu opened in answer to this message finds it through
    // cursor_pos.
    s.cursor = screen;
    list = find_window(s, window)->kind == Kind::ListView;
  }
  // A list also selects the row under the point, or clears the selection below the last row.
  if (list)
    if (auto at = screen_to_client(window, screen)) click_row(window, list_hit_test(window, *at));
  // Goes to the top-level window, with the window that was clicked as the first value and the
  // screen point packed second.
  return post_input(top, message::kContextMenu, window.value, point_second(screen));
}

std::optional<Point> row_point(Window list, int row) {
  auto origin = client_origin(list);
  auto client = client_rect(list);
  if (!origin || !client || !with_list(list, [](WindowRecord&) { return true; })) return std::nullopt;
  // The screen centre of a row, taking rows as kListRowHeight tall; the row is not checked against
  // the count.
  return Point{origin->x + client->width() / 2, origin->y + row * detail::kListRowHeight + detail::kListRowHeight / 2};
}

std::optional<Point> client_origin(Window window) {
  if (!is_window(window)) return std::nullopt;
  // The backend's drawn origin wins; a headless backend falls through to the computed one.
  if (auto drawn = backend_slot()->client_origin(window)) return drawn;
  State& s = g();
  std::lock_guard lock(s.mu);
  WindowRecord* rec = find_window(s, window);
  return rec ? client_origin_locked(s, *rec) : std::nullopt;
}

namespace {
std::optional<TrayIcon> first_tray_icon() {
  State& s = g();
  std::lock_guard lock(s.mu);
  return s.tray.empty() ? std::nullopt : std::optional(s.tray.front().icon);
}
}  // namespace

std::optional<Rect> tray_icon_rect() {
  auto icon = first_tray_icon();
  return icon ? backend_slot()->tray_rect(*icon) : std::nullopt;
}

std::optional<Rect> tray_tip_rect() {
  auto icon = first_tray_icon();
  return icon ? backend_slot()->tray_tip_rect(*icon) : std::nullopt;
}

std::optional<Rect> list_tip_rect(Window list) { return backend_slot()->list_tip_rect(list); }

void set_cursor(Point at) {
  State& s = g();
  std::lock_guard lock(s.mu);
  s.cursor = at;
}

void set_work_area(Rect area) {
  State& s = g();
  std::lock_guard lock(s.mu);
  s.work_area = area;
}

void reset_desktop() {
  State& s = g();
  std::lock_guard lock(s.mu);
  s.cursor.reset();
  s.work_area.reset();
}

void use_manual_clock() {
  State& s = g();
  std::lock_guard lock(s.mu);
  // A second call keeps the manual time it already has, rather than restarting it from real time.
  if (s.manual_clock) return;
  s.manual_clock = true;
  s.manual_now = Clock::now();
}

void advance(std::chrono::milliseconds by) {
  State& s = g();
  std::lock_guard lock(s.mu);
  s.manual_now += by;
  // Every queue is woken so that get_message checks its timers again; on the manual clock nothing
  // else makes a timer fall due.
  for (auto& [id, q] : s.queues) wake(*q);
}

void use_real_clock() {
  State& s = g();
  std::lock_guard lock(s.mu);
  if (!s.manual_clock) return;
  s.manual_clock = false;
  // Timers keep their distance to now.
  auto shift = Clock::now() - s.manual_now;
  for (auto& [id, q] : s.queues) {
    for (Timer& t : q->timers) t.due += shift;
    wake(*q);
  }
}

bool settle(std::chrono::milliseconds timeout) {
  State& s = g();
  std::unique_lock lock(s.mu);
  // Settled means every queue is waiting with no posted message and no timer due.
  auto settled = [&] {
    Clock::time_point now = now_locked(s);
    for (const auto& [id, q] : s.queues) {
      if (!q->waiting || !q->posted.empty()) return false;
      for (const Timer& t : q->timers)
        if (t.due <= now) return false;
    }
    return true;
  };
  // The predicate is checked again on each notify of `idle` (a queue starting to wait, or a thread
  // ending) and once more at the timeout.
  return s.idle.wait_for(lock, timeout, settled);
}

void set_driven(bool driven) {
  State& s = g();
  std::lock_guard lock(s.mu);
  // Calls for attach and detach must pair, since answers_wait only tests whether the count is
  // above 0.
  s.driven += driven ? 1 : -1;
}

}  // namespace user

}  // namespace ombrix_platform::ui
