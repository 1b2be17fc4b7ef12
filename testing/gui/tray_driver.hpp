#pragma once
// The tray in a test: started as the main task starts it (gui::init), on the windows the process uses, with an
// automation socket of its own that serves the windows', the browser's and the shell's commands; the test acts
// and looks through it as a person (or `ombrix-automate`) does, and reads the events the main loop would get.
// While it lives the headless screen counts as driven: message boxes and menus wait for answers.
//
// One per test; the test's own thread only.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/gui/tray.hpp"
#include "platform/automation/commands.hpp"
#include "platform/automation/control.hpp"
#include "platform/ui/commands.hpp"
#include "platform/ui/user.hpp"
#include "platform/webview/commands.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_testing {

class TrayDriver {
 public:
  using TrayEvent = ombrix_windows::gui::TrayEvent;
  using Boot = ombrix_windows::app::Boot;
  using Tray = ombrix_windows::gui::Tray;

  // `quitting` as the main task gives it to gui::init.
  explicit TrayDriver(Boot boot = Boot{Boot::Ask{}}, bool server_locked = false,
                      std::function<void()> quitting = {}) {
    namespace automation = ombrix_platform::automation;
    std::filesystem::create_directories(data_);
    automation::add_commands("ui", ombrix_platform::ui::ui_commands());
    automation::add_commands("web", ombrix_platform::webview::web_commands());
    automation::add_commands("shell", automation::shell_commands());
    ombrix_platform::ui::user::set_driven(true);
    auto server = automation::ControlServer::start(dir_.path() / "automation");
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);
    auto client = automation::ControlClient::connect(server_->socket_path());
    if (!client) throw std::runtime_error(client.error());
    client_.emplace(std::move(*client));
    auto started = ombrix_windows::gui::init(data_, boot, server_locked, std::move(quitting));
    if (!started) throw std::runtime_error(started.error().text);
    tray_.emplace(std::move(started->first));
    reader_ = std::thread([this, events = std::move(started->second)]() mutable { read(std::move(events)); });
    settle();  // the tray is up (or its thread has ended)
  }

  ~TrayDriver() {
    tray_->hide();
    if (!closed()) ADD_FAILURE() << "the tray thread did not end";
    reader_.join();
    server_.reset();
    ombrix_platform::ui::user::set_driven(false);
  }

  // A request to the automation socket; a broken connection fails the test.
  ombrix_platform::automation::protocol::Answer call(std::vector<std::string> fields) {
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + ombrix_platform::automation::protocol::escape(f);
    auto answer = client_->call_raw(line);
    if (!answer) throw std::runtime_error(answer.error());
    return *answer;
  }
  // The fields of an ok answer (an error answer fails the test and gives none).
  std::vector<std::string> ok(std::vector<std::string> fields) {
    auto answer = call(fields);
    EXPECT_TRUE(answer.ok) << fields.front() << ": " << (answer.fields.size() > 1 ? answer.fields[1] : "");
    return answer.ok ? answer.fields : std::vector<std::string>{};
  }
  void settle() { ok({"settle"}); }

  // The next event the main loop would get; none when the channel closed or nothing came in time.
  std::optional<TrayEvent> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; });
    if (events_.empty()) return std::nullopt;
    TrayEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // Whether an event is queued now.
  bool has_event() {
    std::lock_guard lock(mu_);
    return !events_.empty();
  }
  // Waits for the channel to close (the tray thread ended).
  bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

  Tray& tray() { return *tray_; }
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // The receiving end's waits live on a runtime that is never destroyed: the tray thread completes the last
  // wait when it closes the channel, and lets go of it a moment later, perhaps after this driver is gone.
  static ombrix_core::runtime::Runtime& runtime() {
    static auto* shared = new ombrix_core::runtime::Runtime(1);
    return *shared;
  }

  void read(ombrix_core::runtime::Receiver<TrayEvent> events) {
    for (;;) {
      std::optional<TrayEvent> e = ombrix_core::runtime::block_on(runtime(), events.recv());
      std::lock_guard lock(mu_);
      if (!e) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      events_.push_back(std::move(*e));
      cv_.notify_all();
    }
  }

  ombrix_testing::ScratchDir dir_{"ombrix-gui"};
  std::filesystem::path data_ = dir_.path() / "data";
  std::unique_ptr<ombrix_platform::automation::ControlServer> server_;
  std::optional<ombrix_platform::automation::ControlClient> client_;
  std::optional<Tray> tray_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TrayEvent> events_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace ombrix_testing
