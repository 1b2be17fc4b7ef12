#include "platform/host/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/automation/automation.hpp"
#include "platform/automation/control.hpp"
#include "platform/filter/filter.hpp"
#include "platform/filter/fuse_front.hpp"
#include "platform/filter/state.hpp"
#include "platform/registry/store.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/webview/install.hpp"
#include "platform/win32/identity.hpp"
#include "platform/win32/path.hpp"

extern char** environ;

namespace ombrix_platform::host {

namespace fs = std::filesystem;
namespace log = ombrix_core::log;
namespace text = ombrix_core::text;

namespace {

constexpr const char* kTarget = "ombrix_platform::host";
// The file-system type our mounts show in the mount table ("fuse." and the FUSE front's subtype).
constexpr std::string_view kMountType = "fuse.ombrix";

struct Served {
  std::u16string id;
  fs::path root;
  fs::path id_folder;  // {home}/roots/{id}: the backing folder "files" and the recycle bin; empty in process
  std::shared_ptr<filter::Filter> filter;
  std::unique_ptr<filter::FuseFront> front;
};

using MountPoints = std::vector<fs::path>;

struct State {
  std::mutex mu;
  bool configured = false;
  bool installed = false;  // settings a test chose: nothing to start
  Settings settings;
  std::vector<Served> served;
  std::unique_ptr<automation::ControlServer> control;
  // The mount points of `served`, for the end of the process, which reads them without `mu`: a new list is
  // published (under `mu`) whenever `served` changes, and every list is kept for the life of the process (one
  // per serve or unserve), so that a reader never meets a freed one.
  std::atomic<const MountPoints*> mount_points{nullptr};
  std::vector<std::unique_ptr<const MountPoints>> published;
};

// Never destroyed: the end of the process unmounts through `stop`, registered with atexit.
State& state() {
  static State* s = new State;
  return *s;
}

std::once_flag started;

// The settings in force, made from the environment the first time. `mu` held.
Settings& settings_locked(State& s) {
  if (!s.configured) {
    s.configured = true;
    s.settings.home = default_home();
    s.settings.autostart = default_autostart();
    if (s.settings.home) {
      if (auto opened = registry::Registry::open(*s.settings.home / "registry")) s.settings.registry = *opened;
      else log::error(kTarget, "registry: {}; it is kept in memory only", opened.error());
    } else {
      log::warn(kTarget, "no home folder (set HOME or OMBRIX_PLATFORM_HOME): the registry is kept in memory only "
                         "and no sync root can be served");
    }
    if (!s.settings.registry) s.settings.registry = std::make_shared<registry::Registry>();
    registry::install_machine(s.settings.registry);
    if (s.settings.home) webview::install_runtime(*s.settings.registry, *s.settings.home);
  }
  return s.settings;
}

// A sync-root id as a file name: '/', '%', NUL and a leading '.' percent-encoded.
std::string file_name_of(std::u16string_view id) {
  std::string utf8 = text::utf8_from_utf16(id);
  std::string out = text::percent_encode(std::string_view(utf8).substr(0, 1),
                                         [](unsigned char c) { return c != '.' && c != '/' && c != '%' && c != 0; });
  return out + text::percent_encode(std::string_view(utf8).substr(std::min<std::size_t>(1, utf8.size())),
                                    [](unsigned char c) { return c != '/' && c != '%' && c != 0; });
}

struct Mount {
  fs::path point;
  std::string type;
  std::string super_options;
};

// The mount table's octal escapes (a space is "\040").
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<Mount> mounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent dev root point options [optional fields...] - type source super-options
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (!rest.empty()) {
      auto space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    out.push_back(Mount{unescape_mount_field(fields[4]), std::string(dash[1]), std::string(dash[3])});
  }
  return out;
}

// Whether `m` is a mount of ours made by this user.
bool ours(const Mount& m) {
  if (m.type != kMountType) return false;
  std::string wanted = "user_id=" + std::to_string(::getuid());
  std::string_view options(m.super_options);
  while (!options.empty()) {
    auto comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// Detaches the mount at `point`: the system call for the superuser, else fuse3's helper (run directly, with
// the path as one argument: no command line is built from it).
bool detach(const fs::path& point) {
  if (::geteuid() == 0) return ::umount2(point.c_str(), MNT_DETACH) == 0;
  std::string program = "fusermount3", unmount = "-u", lazy = "-z", end = "--", path = point.string();
  char* argv[] = {program.data(), unmount.data(), lazy.data(), end.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the program serving the mount at `point` is still there: a statfs always reaches it (a stat of the mount
// point can be answered from the kernel's attribute cache after it is gone).
bool answers(const fs::path& point) {
  struct ::statfs st {};
  return ::statfs(point.c_str(), &st) == 0 || errno != ENOTCONN;
}

// Clears the mounts of ours at `roots` whose process is gone. Mounts elsewhere belong to other homes and are
// never looked at: a stat of another process's mount that stopped answering would wait for ever.
void clear_stale_mounts(const std::vector<std::pair<std::u16string, fs::path>>& roots) {
  for (const auto& m : mounts()) {
    if (!ours(m)) continue;
    if (std::none_of(roots.begin(), roots.end(), [&](const auto& r) { return r.second == m.point; })) continue;
    if (answers(m.point)) continue;
    if (detach(m.point)) log::info(kTarget, "cleared the stale mount at {}", m.point.string());
    else log::warn(kTarget, "cannot clear the stale mount at {}", m.point.string());
  }
}

// Whether a live mount of ours covers `root` (another process serves it).
bool served_elsewhere(const fs::path& root) {
  for (const auto& m : mounts()) {
    struct ::statfs st {};
    if (ours(m) && m.point == root && ::statfs(m.point.c_str(), &st) == 0) return true;
  }
  return false;
}

// A name in `folder` that nothing has yet: `name`, else "stem (2).ext", "stem (3).ext", ...
fs::path free_name(const fs::path& folder, const fs::path& name) {
  std::error_code ec;
  fs::path candidate = folder / name;
  for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n)
    candidate = folder / (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
  return candidate;
}

// Removes the placeholder state from an entry and everything below it (links are left alone).
void strip_state(const fs::path& entry) {
  std::error_code ec;
  if (fs::is_symlink(entry, ec)) return;
  ::lremovexattr(entry.c_str(), filter::kStateAttribute);
  if (!fs::is_directory(entry, ec)) return;
  for (auto it = fs::recursive_directory_iterator(entry, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec)) ::lremovexattr(it->path().c_str(), filter::kStateAttribute);
}

// Moves `from` to `to` (a name nothing has), across file systems too. False when it did not move; then
// nothing of it is at `to`.
bool move_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::remove_all(from, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return false;
  }
  return true;
}

// What moved from the root folder into the backing folder: (from, to).
using Moved = std::vector<std::pair<fs::path, fs::path>>;

void move_back(const Moved& moved) {
  for (auto& [from, to] : moved) move_entry(to, from);
}

// Moves what the root folder holds into the backing folder; on a failure, moves back what had moved.
bool take_in(const fs::path& root, const fs::path& backing, Moved& moved) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path target = free_name(backing, it->path().filename());
    if (!move_entry(it->path(), target)) {
      log::error(kTarget, "cannot move {} into {}: {}", it->path().string(), backing.string(), std::strerror(errno));
      move_back(moved);
      return false;
    }
    strip_state(target);
    moved.emplace_back(it->path(), target);
    if (target.filename() != it->path().filename())
      log::warn(kTarget, "{} was already in the sync root's data; the folder's own entry is {} now",
                it->path().filename().string(), target.filename().string());
  }
  if (ec) {
    log::error(kTarget, "cannot list {}: {}", root.string(), ec.message());
    move_back(moved);
    return false;
  }
  if (!moved.empty()) log::info(kTarget, "moved {} entries of {} into its data", moved.size(), root.string());
  return true;
}

// Whether every byte of the entry's data is on disk (plain files and folders, hydrated placeholders).
bool whole(const fs::path& entry) {
  char buffer[4096];
  ssize_t n = ::lgetxattr(entry.c_str(), filter::kStateAttribute, buffer, sizeof buffer);
  if (n < 0) return true;
  auto state = filter::decode(std::string_view(buffer, static_cast<std::size_t>(n)));
  struct ::stat st {};
  if (!state || ::lstat(entry.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || state->fully_on_disk(static_cast<std::uint64_t>(st.st_size));
}

// Gives the backing folder's files back to the root folder of a root no longer registered.
void give_back(const fs::path& backing, const fs::path& root, const fs::path& id_folder) {
  std::error_code ec;
  // Deepest first, so that a folder is emptied of placeholders without data before it is looked at.
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(backing, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (!whole(*it)) fs::remove(*it, ec);
  bool kept = false;
  for (auto it = fs::directory_iterator(backing, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path target = free_name(root, it->path().filename());
    if (move_entry(it->path(), target)) {
      strip_state(target);
    } else {
      kept = true;
      log::error(kTarget, "cannot move {} back into {}: {}; it stays in {}", it->path().filename().string(),
                 root.string(), std::strerror(errno), backing.string());
    }
  }
  if (!kept) fs::remove_all(id_folder, ec);
}

// The socket with the groups every program serves (the sync root's group comes with a served root).
void serve_automation_locked(State& s) {
  if (!s.settings.automation || s.control) return;
  automation::add_commands("shell", automation::shell_commands());
  automation::add_commands("faults", automation::fault_commands());
  auto folder = automation::default_control_folder(s.settings.home);
  if (!folder) {
    log::warn(kTarget, "no folder for the automation socket (set HOME or XDG_RUNTIME_DIR)");
    return;
  }
  auto server = automation::ControlServer::start(*folder);
  if (!server) {
    log::warn(kTarget, "automation socket: {}", server.error());
    return;
  }
  log::info(kTarget, "automation socket at {}", (*server)->socket_path().string());
  s.control = std::move(*server);
}

void start_automation_locked(State& s, const std::shared_ptr<filter::Filter>& filter) {
  if (!s.settings.automation) return;
  automation::add_commands("root", automation::root_commands(std::make_shared<automation::Automation>(filter)));
  serve_automation_locked(s);
}

// Publishes the mount points of the table as it is now. `mu` held.
void publish_mount_points_locked(State& s) {
  auto points = std::make_unique<MountPoints>();
  for (const auto& served : s.served)
    if (served.front) points->push_back(served.root);
  s.mount_points.store(points.get(), std::memory_order_release);
  s.published.push_back(std::move(points));
}

// Takes the served entry of `root` out of the table.
std::optional<Served> take(State& s, const fs::path& root) {
  for (auto it = s.served.begin(); it != s.served.end(); ++it) {
    if (it->root != root) continue;
    Served out = std::move(*it);
    s.served.erase(it);
    publish_mount_points_locked(s);
    if (s.settings.automation) {
      if (s.served.empty()) automation::remove_commands("root");
      else automation::add_commands("root", automation::root_commands(
                                                std::make_shared<automation::Automation>(s.served.back().filter)));
    }
    return out;
  }
  return std::nullopt;
}

// The end of the process without its clean-up (`std::quick_exit`: a program that gave up waiting for its own
// end): each mount is detached at once, whatever its serving threads are doing, so that none stays behind.
// Nothing here waits for what a stuck thread may hold: the mount points are read without the table's lock,
// and each record is written only if the log takes it at once, else dropped.
void detach_all() {
  const MountPoints* points = state().mount_points.load(std::memory_order_acquire);
  if (!points) return;
  for (const auto& root : *points) {
    if (detach(root))
      log::try_log(kTarget, log::Level::Info, fmt::format("detached {} at the end of the process", root.string()));
    else
      log::try_log(kTarget, log::Level::Error, fmt::format("cannot detach {} at the end of the process", root.string()));
  }
}

void close(Served served) {
  if (served.front) served.front->unmount();
  served.filter->close();
}

fs::path normal(const fs::path& root) {
  std::error_code ec;
  auto out = fs::absolute(root, ec).lexically_normal();
  if (!out.has_filename() && out != "/") out = out.parent_path();
  return out;
}

// The current user's registrations: (id, root).
std::vector<std::pair<std::u16string, fs::path>> registrations() {
  std::vector<std::pair<std::u16string, fs::path>> out;
  std::u16string sid;
  if (win32::failed(win32::current_user_sid(&sid))) return out;
  auto store = registry();
  std::u16string manager(sync_root::kManagerKey);
  for (const auto& id : store->subkeys(registry::Hive::LocalMachine, manager).value_or(std::vector<std::u16string>{})) {
    auto root = store->get_string(registry::Hive::LocalMachine, manager + u"\\" + id + u"\\UserSyncRoots", sid);
    if (root && !root->empty()) out.emplace_back(id, win32::local_path(*root));
  }
  return out;
}

}  // namespace

std::optional<fs::path> default_home() {
  if (const char* home = std::getenv("OMBRIX_PLATFORM_HOME"); home && *home) return fs::path(home);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".ombrix-platform";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir) / ".ombrix-platform";
  return std::nullopt;
}

std::optional<fs::path> default_autostart() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && fs::path(config).is_absolute())
    return fs::path(config) / "autostart";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "autostart";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir) / ".config" / "autostart";
  return std::nullopt;
}

void start() {
  std::call_once(started, [] {
    auto& s = state();
    {
      std::lock_guard lock(s.mu);
      settings_locked(s);
      if (s.installed) return;
    }
    // What `stop` uses at the end of the process is made now, so that it is still there then.
    log::enabled(kTarget, log::Level::Info);
    filter::all_filters();
    std::atexit(stop);
    std::at_quick_exit(detach_all);
    auto roots = registrations();
    clear_stale_mounts(roots);
    for (const auto& [id, root] : roots) {
      std::error_code ec;
      if (!fs::is_directory(root, ec)) fs::create_directories(root, ec);
      if (win32::Hresult hr = serve(id, root); win32::failed(hr))
        log::error(kTarget, "cannot serve the sync root {}: {}", root.string(), win32::hresult_text(hr));
    }
    // Served from the start, not only with a root: before the first sign-in the program's windows are
    // driven through it too.
    std::lock_guard lock(s.mu);
    serve_automation_locked(s);
  });
}

std::optional<fs::path> home() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return settings_locked(s).home;
}

std::shared_ptr<registry::Registry> registry() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return settings_locked(s).registry;
}

std::optional<fs::path> autostart() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return settings_locked(s).autostart;
}

win32::Hresult serve(std::u16string_view id, const fs::path& root_given) {
  fs::path root = normal(root_given);
  auto& s = state();
  std::lock_guard lock(s.mu);
  const Settings& settings = settings_locked(s);
  for (auto& served : s.served)
    if (served.root == root) return served.id == id ? win32::kOk : win32::kAlreadyExists;

  Served entry{std::u16string(id), root, {}, nullptr, nullptr};
  filter::Options options{root, root, settings.callback_timeout};
  Moved moved;
  if (settings.mount) {
    if (!settings.home) return win32::kPathNotFound;
    if (served_elsewhere(root)) {
      log::warn(kTarget, "{} is served by another process", root.string());
      return win32::kAlreadyConnected;
    }
    entry.id_folder = *settings.home / "roots" / file_name_of(id);
    options.backing = entry.id_folder / "files";
    options.recycle_bin = entry.id_folder / "recycle";
    options.identities = entry.id_folder / "identities";
    std::error_code ec;
    fs::create_directories(options.backing, ec);
    ::chmod(settings.home->c_str(), 0700);
    if (ec) {
      log::error(kTarget, "cannot create {}: {}", options.backing.string(), ec.message());
      return win32::kFail;
    }
    if (!take_in(root, options.backing, moved)) return win32::kFail;
  }
  auto opened = filter::Filter::open(options);
  if (!opened) {
    log::error(kTarget, "cannot open the filter of {}: {}", root.string(), opened.error());
    move_back(moved);
    return win32::kFail;
  }
  entry.filter = *opened;
  if (settings.mount) {
    auto front = filter::FuseFront::mount(entry.filter);
    if (!front) {
      log::error(kTarget, "cannot mount {}: {}", root.string(), front.error());
      entry.filter->close();
      move_back(moved);  // what the folder held stays in view
      return win32::kFail;
    }
    entry.front = std::move(*front);
  }
  log::info(kTarget, "serving the sync root {}", root.string());
  start_automation_locked(s, entry.filter);
  s.served.push_back(std::move(entry));
  publish_mount_points_locked(s);
  return win32::kOk;
}

void unserve(const fs::path& root_given, bool unregistered) {
  std::optional<Served> entry;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    entry = take(s, normal(root_given));
  }
  if (!entry) return;
  fs::path backing = entry->filter->options().backing, root = entry->root, id_folder = entry->id_folder;
  bool mounted = entry->front != nullptr;
  close(std::move(*entry));
  log::info(kTarget, "stopped serving the sync root {}", root.string());
  if (unregistered && mounted) give_back(backing, root, id_folder);
}

std::shared_ptr<filter::Filter> served(const fs::path& root) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  fs::path wanted = normal(root);
  for (auto& entry : s.served)
    if (entry.root == wanted) return entry.filter;
  return nullptr;
}

std::vector<fs::path> served_roots() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::vector<fs::path> out;
  for (auto& entry : s.served) out.push_back(entry.root);
  return out;
}

void install(Settings settings) {
  stop();
  std::call_once(started, [] {});  // a test's machine has nothing to start
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!settings.registry) settings.registry = std::make_shared<registry::Registry>();
  registry::install_machine(settings.registry);
  if (settings.home) webview::install_runtime(*settings.registry, *settings.home);
  s.settings = std::move(settings);
  s.configured = true;
  s.installed = true;
}

bool automation_served() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.control != nullptr;
}

void stop() {
  std::vector<Served> all;
  std::unique_ptr<automation::ControlServer> control;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    all = std::move(s.served);
    s.served.clear();
    publish_mount_points_locked(s);
    control = std::move(s.control);
    if (s.settings.automation) {
      automation::remove_commands("root");
      automation::remove_commands("shell");
      automation::remove_commands("faults");
    }
  }
  control.reset();
  for (auto& entry : all) close(std::move(entry));
}

}  // namespace ombrix_platform::host
