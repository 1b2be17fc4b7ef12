#include "platform/ui/gtk/thread.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ombrix_platform::ui::gtk {

namespace {

struct Owner {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::thread::id> thread;
  bool usable = false;
  bool ended = false;
};

Owner& owner() {
  static Owner* o = new Owner;
  return *o;
}

// Marks the GTK thread's end, so that nobody waits for it any more.
struct EndMark {
  bool set = false;
  ~EndMark() {
    if (!set) return;
    std::lock_guard lock(owner().mu);
    owner().ended = true;
    owner().cv.notify_all();
  }
};
thread_local EndMark end_mark;

struct Job {
  std::function<void()> f;
  bool done = false;
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::shared_ptr<Job>*>(data);
  (*job)->f();
  std::lock_guard lock(owner().mu);
  (*job)->done = true;
  owner().cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_gtk_thread() {
  std::lock_guard lock(owner().mu);
  return owner().thread == std::this_thread::get_id() && owner().usable && !owner().ended;
}

bool with_gtk(const std::function<void()>& f) {
  Owner& o = owner();
  std::unique_lock lock(o.mu);
  if (!o.thread) {
    o.thread = std::this_thread::get_id();
    o.usable = gtk_init_check(nullptr, nullptr);
    end_mark.set = true;
  }
  if (!o.usable || o.ended) return false;
  if (*o.thread == std::this_thread::get_id()) {
    lock.unlock();
    f();
    return true;
  }
  // An idle source always runs from the GTK thread's loop (an invoke could run it here, on a context that is
  // free for the moment).
  auto job = std::make_shared<Job>(Job{f, false});
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run_job, new std::shared_ptr<Job>(job),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  o.cv.wait(lock, [&] { return job->done || o.ended; });
  return job->done;
}

}  // namespace ombrix_platform::ui::gtk
