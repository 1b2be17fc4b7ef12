#include "ombrix-windows/disconnect.hpp"

#include <ctime>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ombrix-core/config/config.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/gui/alert.hpp"
#include "ombrix-windows/utils.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "ombrix-windows/wire/platform_error.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/webview/webview.hpp"
#include "platform/win32/files.hpp"
#include "platform/win32/hresult.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows {

namespace fs = std::filesystem;
namespace core_log = ombrix_core::log;
namespace win32 = ombrix_platform::win32;
namespace attribute = ombrix_platform::cloud_files::attribute;
using ombrix_core::IoError;
using ombrix_core::IoResult;

namespace {

bool is_link(const win32::FileMetadata& entry) {
  return (entry.file_attributes & attribute::kReparsePoint) &&
         (entry.reparse_tag & ombrix_platform::cloud_files::kNameSurrogateBit);
}
bool is_folder(const win32::FileMetadata& entry) {
  return (entry.file_attributes & attribute::kDirectory) && !is_link(entry);
}

fs::path child(const fs::path& dir, const win32::FileMetadata& entry) {
  return dir / utils::from_wide(entry.name);
}

IoResult<std::vector<win32::FileMetadata>> list(const fs::path& dir) {
  std::vector<win32::FileMetadata> entries;
  if (win32::Hresult hr = win32::list_directory(win32::platform_path(dir), &entries); win32::failed(hr))
    return wire::platform_error(hr);
  return entries;
}

// Deletes everything in a folder, deepest first; links inside are deleted, not followed. Stops at the first
// failure.
IoResult<void> remove_contents(const fs::path& dir) {
  auto entries = list(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    fs::path path = child(dir, entry);
    if (is_folder(entry)) {
      if (auto emptied = remove_contents(path); !emptied) return emptied;
      if (win32::Hresult hr = win32::remove_directory(win32::platform_path(path)); win32::failed(hr))
        return wire::platform_error(hr);
    } else if (win32::Hresult hr = win32::delete_file(win32::platform_path(path)); win32::failed(hr)) {
      return wire::platform_error(hr);
    }
  }
  return {};
}

// The walk of `keep_unsynced`: `dir` under the root, `into` the same place under the kept folder.
void keep_below(const fs::path& dir, const fs::path& into, Kept& kept) {
  auto entries = list(dir);
  if (!entries) {
    kept.failure = fmt::format("{}: {}", dir.string(), entries.error().text);
    return;
  }
  for (const auto& entry : *entries) {
    if (kept.failure) return;
    fs::path path = child(dir, entry), target = into / path.filename();
    if (!is_link(entry)) {
      // The listing carries each entry's placeholder state: nothing is opened one by one.
      auto state = wire::PlaceholderState::of(
          ombrix_platform::cloud_files::placeholder_state_from_attribute_tag(entry.file_attributes, entry.reparse_tag));
      if (is_folder(entry) && state.placeholder) {
        // Looked into whether populated or not: a folder taken over from a regular one populates on demand
        // and may hold the user's files all the same. Nothing populates here, the root being disconnected.
        keep_below(path, target, kept);
        continue;
      }
      if (!is_folder(entry) && state.placeholder && (state.in_sync || state.partial)) continue;
    }
    // A new file or folder, an edited file, or a link: the user's own.
    // The kept folder is the user's alone, as the data folder beside it is.
    if (auto made = ombrix_core::os::make_private_dir(into); !made) {
      kept.failure = fmt::format("{}: {}", into.string(), made.error().text);
      return;
    }
    if (win32::Hresult hr = win32::move_file(win32::platform_path(path), win32::platform_path(target), false);
        win32::failed(hr)) {
      kept.failure = fmt::format("{}: {}", path.string(), win32::hresult_text(hr));
      return;
    }
    ++kept.moved;
  }
}

// Drops a platform object (a connection, a registration) on the blocking pool: its end may wait for
// callbacks or searches under way.
template <class T>
Task<void> drop_on_pool(runtime::Runtime& rt, std::optional<T>& value) {
  if (!value) co_return;
  auto held = std::make_shared<std::optional<T>>(std::move(value));
  value.reset();
  auto drop = [held] { held->reset(); };
  auto dropping = on_blocking_pool(rt, std::move(drop));
  co_await std::move(dropping);
}

// The keeping end: clean placeholders removed, the root unregistered when that emptied the folder.
Task<void> end_keeping(Session& session, const Program& program) {
  auto vacuuming = adapter::System::vacuum(session.adapter);
  auto vacuumed = co_await std::move(vacuuming);
  if (!vacuumed) core_log::warn(kTarget, "vacuum: {}", vacuumed.error().text);
  bool emptied = vacuumed && *vacuumed;
  co_await drop_on_pool(program.runtime, session.connection);
  co_await drop_on_pool(program.runtime, session.search);
  if (!emptied) co_return;
  auto unregister = [id = session.root_id, root = program.root] {
    auto unregistered = wire::shell::unregister(id);
    if (unregistered) return;
    core_log::warn(kTarget, "unregister sync root: {}", unregistered.error().text);
    if (auto cloud = wire::unregister(win32::platform_path(root)); !cloud)
      core_log::warn(kTarget, "unregister Cloud Files root: {}", cloud.error().text);
  };
  auto unregistering = on_blocking_pool(program.runtime, std::move(unregister));
  co_await std::move(unregistering);
}

// The forgetting end: pending work forgotten, the root disconnected, the token forgotten, local work kept
// aside, the folder emptied, the server session closed and its cookies deleted.
Task<void> end_forgetting(Session& session, const Program& program, const TellUser& tell) {
  adapter::System(*session.adapter).reset();
  co_await drop_on_pool(program.runtime, session.connection);
  co_await drop_on_pool(program.runtime, session.search);
  ombrix_core::config::forget(program.data);

  auto empty_folder = [root = program.root, data = program.data] {
    Kept kept = keep_unsynced(root, unsynced_folder(data, std::chrono::system_clock::now()));
    std::optional<std::string> wiped;
    if (!kept.failure) {
      if (auto done = wipe(root); !done) {
        wiped = done.error().text;
      } else if (auto marked = wire::mark_populated(win32::platform_path(root), false); !marked) {
        // The next sign-in's first look would find the folder populated with nothing, not the server's tree.
        wiped = marked.error().text;
      }
    }
    return std::pair{std::move(kept), std::move(wiped)};
  };
  auto emptying = on_blocking_pool(program.runtime, std::move(empty_folder));
  auto emptied = co_await std::move(emptying);
  if (!emptied) {
    core_log::warn(kTarget, "wipe {}: {}", program.root.string(), emptied.error());
  } else {
    auto& [kept, wiped] = *emptied;
    if (kept.moved > 0) {
      core_log::warn(kTarget, "moved {} entries with local changes not on the server to {}", kept.moved,
                kept.folder.string());
    }
    if (kept.failure) {
      core_log::warn(kTarget, "wipe {}: kept, since local changes could not be moved aside: {}", program.root.string(),
                *kept.failure);
      tell(fmt::format("You are signed out. Some files in {} hold changes that are not on the server and could "
                       "not be moved aside ({}), so the folder was left as it is.",
                       program.root.string(), *kept.failure));
    } else if (kept.moved > 0) {
      tell(fmt::format("You are signed out. Changes that were not on the server yet were moved to {}.",
                       kept.folder.string()));
    }
    if (wiped) core_log::warn(kTarget, "wipe {}: {}", program.root.string(), *wiped);
  }

  co_await session.remote->logout();
  auto clear_cookies = [profile = program.data / "webview", uri = session.url + "/api/"] {
    if (auto hr = ombrix_platform::webview::clear_cookies(profile, uri); ombrix_platform::win32::failed(hr))
      core_log::warn(kTarget, "delete the web view's cookies: {}", ombrix_platform::win32::hresult_text(hr));
  };
  auto clearing = on_blocking_pool(program.runtime, std::move(clear_cookies));
  co_await std::move(clearing);
}

}  // namespace

void tell_in_a_box(std::string text) {
  std::thread([text = std::move(text)] { gui::alert::info(text); }).detach();
}

fs::path unsynced_folder(const fs::path& data, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string base = fmt::format("{} unsynced {:%Y-%m-%d %H.%M.%S}", data.filename().string(), local);
  fs::path folder = data.parent_path() / base;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(folder, ec).type() != fs::file_type::not_found; ++n)
    folder = data.parent_path() / fmt::format("{} ({})", base, n);
  return folder;
}

Kept keep_unsynced(const fs::path& root, const fs::path& folder) {
  Kept kept{.folder = folder};
  keep_below(root, folder, kept);
  return kept;
}

IoResult<void> wipe(const fs::path& root) { return remove_contents(root); }

Task<void> disconnect(gui::Tray tray, Session session, bool forget, Program program, TellUser tell) {
  core_log::info(kTarget, "disconnecting");
  tray.set_status(gui::Status::Syncing);
  tray.reset();
  session.remote_watch.reset();
  // Nobody handles local changes from here on; the watcher, whose read fails once the root is unmounted, then
  // knows the session has ended.
  session.changes = {};
  session.probe.abort();
  if (session.sweep) {
    session.sweep->abort();
    session.sweep.reset();
  }
  // Pending uploads get their chance in both ways: a sign-out must not lose them either.
  auto flushing = adapter::System::flush(session.adapter);
  co_await std::move(flushing);
  // What still plays is cancelled rather than waited for: its plans stay journaled for the next session.
  auto stopping = adapter::System::stop(session.adapter);
  co_await std::move(stopping);
  // From here on the folder is only emptied: a refresh or population still under way places nothing.
  auto stop_placing = [adapter = session.adapter] { adapter->stop_placing(); };
  auto placing_stopped = on_blocking_pool(program.runtime, std::move(stop_placing));
  co_await std::move(placing_stopped);
  if (forget) {
    auto ending = end_forgetting(session, program, tell);
    co_await std::move(ending);
  } else {
    auto ending = end_keeping(session, program);
    co_await std::move(ending);
  }
  auto releasing = release(std::move(session.adapter));
  co_await std::move(releasing);
}

}  // namespace ombrix_windows
