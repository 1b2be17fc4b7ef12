#include "platform/shell/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/filter/filter.hpp"
#include "platform/host/host.hpp"
#include "platform/registry/store.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/shell/file_manager.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/identity.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::shell {

namespace {

namespace fs = std::filesystem;
namespace log = ombrix_core::log;
namespace text = ombrix_core::text;
constexpr const char* kTarget = "ombrix_platform::shell";

std::u16string_view unquoted(std::u16string_view s) {
  if (s.size() >= 2 && s.front() == u'"' && s.back() == u'"') return s.substr(1, s.size() - 2);
  return s;
}

bool iequal(std::u16string_view a, std::u16string_view b) { return registry::fold_case(a) == registry::fold_case(b); }

// The folder of the current user's sync root whose registration has the namespace class `clsid`.
std::optional<fs::path> root_of_namespace(std::u16string_view clsid) {
  std::u16string sid;
  if (win32::failed(win32::current_user_sid(&sid))) return std::nullopt;
  auto store = registry::machine();
  std::u16string manager(sync_root::kManagerKey);
  for (const auto& id : store->subkeys(registry::Hive::LocalMachine, manager).value_or(std::vector<std::u16string>{})) {
    auto key = manager + u"\\" + id;
    auto ns = store->get_string(registry::Hive::LocalMachine, key, u"NamespaceCLSID");
    if (!ns || !iequal(*ns, clsid)) continue;
    auto root = store->get_string(registry::Hive::LocalMachine, key + u"\\UserSyncRoots", sid);
    if (root && !root->empty()) return win32::local_path(*root);
  }
  return std::nullopt;
}

// The local path a target names: a namespace path ("shell:" optional, then "::{CLSID}\rest") through its
// sync root, else a platform path. None for one that names nothing.
std::optional<fs::path> target_path(std::u16string_view target) {
  target = unquoted(target);
  if (target.size() >= 6 && iequal(target.substr(0, 6), u"shell:")) target.remove_prefix(6);
  if (target.starts_with(u"::{")) {
    auto close = target.find(u'}');
    if (close == std::u16string_view::npos) return std::nullopt;
    auto root = root_of_namespace(target.substr(2, close - 1));
    if (!root) return std::nullopt;
    std::string rest = text::utf8_from_utf16(target.substr(close + 1));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    ombrix_core::RelPath below(rest);
    return below.is_root() ? *root : *root / below.str();
  }
  if (target.empty() || target.starts_with(u"::")) return std::nullopt;
  return win32::local_path(target);
}

// Whether the entry exists (as a program would find it: names under a sync root are looked up through its
// filter); `directory` tells what it is.
bool exists(const fs::path& local, bool* directory) {
  ombrix_core::RelPath rel;
  if (auto filter = filter::Filter::find(local, &rel)) {
    auto found = filter->resolve(rel);
    if (found) *directory = S_ISDIR(found->st_mode);
    return found.has_value();
  }
  struct ::stat st {};
  if (::stat(local.c_str(), &st) != 0) return false;
  *directory = S_ISDIR(st.st_mode);
  return true;
}

bool is_explorer(std::u16string_view file) {
  file = unquoted(file);
  auto slash = file.find_last_of(u"\\/");
  return iequal(slash == std::u16string_view::npos ? file : file.substr(slash + 1), u"explorer.exe");
}

}  // namespace

void change_notify(std::uint32_t event, std::uint32_t flags, std::u16string_view item1, std::u16string_view item2) {
  record_notification(Notification{event, flags, std::u16string(item1), std::u16string(item2)});
}

win32::Hresult shell_execute(std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
                             std::u16string_view directory, int show_command) {
  host::start();
  if (file.empty()) return win32::kInvalidArg;
  if (!verb.empty() && !iequal(verb, u"open")) return win32::kInvalidArg;
  record_command(std::u16string(file) + (parameters.empty() ? u"" : u" " + std::u16string(parameters)));

  Show what = Show::Folder;
  std::optional<fs::path> target;
  if (is_explorer(file)) {
    constexpr std::u16string_view kSelect = u"/select,";
    if (parameters.size() >= kSelect.size() && iequal(parameters.substr(0, kSelect.size()), kSelect)) {
      what = Show::Item;
      target = target_path(parameters.substr(kSelect.size()));
    } else if (parameters.empty()) {
      return win32::kOk;  // a window on Explorer's own start location: nothing of ours to show
    } else {
      target = target_path(parameters);
    }
  } else if (file.size() > 4 && iequal(file.substr(file.size() - 4), u".exe")) {
    return win32::kNotImplemented;  // no program is started on this machine
  } else {
    target = target_path(file);
  }
  bool folder = false;
  if (!target || !exists(*target, &folder)) return win32::kFileNotFound;
  // A file opened with the "open" verb goes to its program, which this machine has not: recorded only.
  if (what == Show::Folder && !folder) return win32::kOk;

  open_program_window(file_url(what == Show::Item ? target->parent_path() : *target));
  if (desktop()) {
    auto reason = ask_file_manager(what, text::utf8_from_utf16(file_url(*target)));
    if (!reason.empty()) log::debug(kTarget, "file manager: {}", reason);
  }
  return win32::kOk;
}

}  // namespace ombrix_platform::shell
