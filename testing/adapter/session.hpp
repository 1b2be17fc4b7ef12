#pragma once
// A sync session as far as the adapter goes, for the adapter's end-to-end tests and `ombrix-adapter-session`:
// the program's start-up step that meets the platform first, the steps by which it signs in (the remote built
// from a server URL and token, the adapter, the registrations of earlier sessions under other ids swept, the
// sync root registered with the shell and connected, the change watcher, the recovery sweep, the remote change
// feed), a loop that hands each reported local change to the adapter, a sweep every `sweep_every`, and the Quit
// that ends it (flush, vacuum, unregister when emptied). The server's URL stands for its account: another
// spelling of its address makes another sync-root id.
//
//   ombrix_core::runtime::Runtime rt(4);
//   auto session = AdapterSession::connect(rt, {.url = server.url(), .token = server.token(),
//                                               .root = home / "Quillmere", .data = home / "data"});
//   ...                                // programs work in the folder; the server's changes arrive
//   (*session)->quit();
//
// From a plain thread (it waits on the runtime); one owner.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ombrix-core/io_error.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/adapter.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/adapter/watch.hpp"
#include "ombrix-windows/wire/search.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "ombrix-windows/wire/watcher.hpp"
#include "ombrix-windows/wire/wire.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_testing {

class AdapterSession {
 public:
  using Adapter = ombrix_windows::adapter::Adapter;
  template <class T>
  using IoResult = ombrix_core::IoResult<T>;

  struct Options {
    std::string url;
    std::string token;
    std::filesystem::path root;  // the sync-root folder
    std::filesystem::path data;  // the ledger's folder
    std::chrono::milliseconds sweep_every{30'000};
  };

  static IoResult<std::unique_ptr<AdapterSession>> connect(ombrix_core::runtime::Runtime& rt, Options options) {
    namespace adapter = ombrix_windows::adapter;
    namespace wire = ombrix_windows::wire;
    auto failed = [](std::string step, std::string text) {
      return std::unexpected(ombrix_core::IoError::other(step + ": " + text));
    };
    std::unique_ptr<AdapterSession> s(new AdapterSession(rt));
    // What the program's start-up does first, before the sync folder is touched: the platform starts, and
    // clears the mount a killed session left behind.
    wire::search::unregister();
    std::error_code ec;
    std::filesystem::create_directories(options.data, ec);
    if (ec) return failed("data folder", ec.message());
    auto remote = ombrix_core::remote::Remote::builder(options.data).url(options.url).token(options.token).build();
    if (!remote) return failed("remote", remote.error().display());
    auto made = adapter::Adapter::create(*remote, rt, options.root, options.data);
    if (!made) return failed("adapter", made.error().text);
    s->adapter_ = std::move(*made);
    s->root_ = ombrix_platform::win32::platform_path(options.root);
    auto id = wire::shell::sync_root_id("Quillmere", options.url, s->root_);
    if (!id) return failed("sync root id", id.error().text);
    s->id_ = *id;
    // Another address of the server makes another id: the root of the earlier one goes first, its entries
    // moving into the new root's data.
    wire::shell::vacuum("Quillmere", s->id_);
    auto registered = wire::shell::register_root(
        s->root_, {.id = s->id_, .display_name = "Quillmere", .icon = wire::shell::default_icon()});
    if (!registered) return failed("register", registered.error().text);
    auto connected = adapter::System(*s->adapter_).connect(options.root);
    if (!connected) return failed("connect", connected.error().text);
    s->connection_.emplace(std::move(*connected));
    auto [sender, changes] = ombrix_core::runtime::channel<ombrix_core::RelPath>();
    auto reporting = adapter::Fs::reporting(s->adapter_);
    if (auto watching = wire::watcher::spawn(s->root_, std::move(sender), std::move(reporting)); !watching)
      return failed("watch", watching.error().text);
    if (auto recovered = ombrix_core::runtime::block_on(rt, adapter::System::recover(s->adapter_)); !recovered)
      return failed("recover", recovered.error().text);
    s->remote_watch_.emplace(s->adapter_->watch());
    s->changes_ = ombrix_core::runtime::spawn(rt, change_loop(std::move(changes), s->adapter_));
    s->sweeps_ = ombrix_core::runtime::spawn(rt, sweep_loop(s->adapter_, options.sweep_every));
    return s;
  }

  AdapterSession(const AdapterSession&) = delete;
  AdapterSession& operator=(const AdapterSession&) = delete;
  ~AdapterSession() { end(); }

  // Quit: the engine gets up to 30 s to play what is pending, the clean placeholders go, and the root is
  // unregistered when the folder was emptied. Whether it was.
  bool quit() {
    namespace adapter = ombrix_windows::adapter;
    stop_loops();
    ombrix_core::runtime::block_on(rt_, adapter::System::flush(adapter_));
    auto emptied = ombrix_core::runtime::block_on(rt_, adapter::System::vacuum(adapter_));
    bool empty = emptied && *emptied;
    connection_.reset();
    if (empty) (void)ombrix_windows::wire::shell::unregister(id_);
    end();
    return empty;
  }

  const std::shared_ptr<Adapter>& adapter() const { return adapter_; }
  const std::string& id() const { return id_; }

 private:
  explicit AdapterSession(ombrix_core::runtime::Runtime& rt) : rt_(rt) {}

  // The main loop's share of local changes: one path at a time, each handled completely before the next.
  static ombrix_core::Task<void> change_loop(ombrix_core::runtime::Receiver<ombrix_core::RelPath> changes,
                                             std::weak_ptr<Adapter> weak) {
    while (auto path = co_await changes.recv()) {
      auto adapter = weak.lock();
      if (!adapter) co_return;
      co_await ombrix_windows::adapter::Fs::on_change(adapter, std::move(*path));
    }
  }
  static ombrix_core::Task<void> sweep_loop(std::weak_ptr<Adapter> weak, std::chrono::milliseconds every) {
    for (;;) {
      {
        auto adapter = weak.lock();
        if (!adapter) co_return;
        if (auto swept = co_await ombrix_windows::adapter::System::recover(adapter); !swept)
          ombrix_core::log::error("ombrix_windows", "sweep: {}", swept.error().text);
      }
      co_await ombrix_core::runtime::system_clock()->sleep_for(every);
    }
  }

  void stop_loops() {
    for (auto* task : {&changes_, &sweeps_}) {
      if (!task->valid()) continue;
      task->abort();
      (void)ombrix_core::runtime::block_on(rt_, task->join());
      *task = {};
    }
    remote_watch_.reset();
  }
  void end() {
    stop_loops();
    connection_.reset();
    ombrix_windows::adapter::release_adapter(adapter_);
  }

  ombrix_core::runtime::Runtime& rt_;
  ombrix_windows::wire::PlatformPath root_;
  std::string id_;
  std::shared_ptr<Adapter> adapter_;
  std::optional<ombrix_windows::wire::Connection> connection_;
  std::optional<ombrix_windows::adapter::RemoteWatch> remote_watch_;
  ombrix_core::runtime::JoinHandle<void> changes_;
  ombrix_core::runtime::JoinHandle<void> sweeps_;
};

}  // namespace ombrix_testing
