/*
 * Implements the tray's shared helpers: the account part of a server URL, the status titles, the
 * per-thread slot behind ctx, event sending through it, a dialog control's text, and the shell
 * target for the sync folder.
 */
#include "ombrix-windows/gui/gui.hpp"

#include "ombrix-windows/utils.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "platform/shell/shell.hpp"

namespace ombrix_windows::gui {

namespace ui = ombrix_platform::ui;

std::string Credentials::account() const {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // Without '/' or '?' the rest is kept whole; "host?q/x" gives "host".
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

std::string_view title(Status status) {
  switch (status) {
    case Status::SignedOut: return "Quillmere — not signed in";
    case Status::Unreachable: return "Quillmere — server unreachable";
    case Status::Idle: return "Quillmere";
    case Status::Syncing: return "Quillmere — syncing";
    case Status::SyncError: return "Quillmere — sync error";
  }
  // Reached only for a value outside the enum.
  return "Quillmere";
}

namespace detail {
std::optional<Ctx>& ctx_slot() {
  // Each thread has its own slot, so only the thread that fills it has a context.
  thread_local std::optional<Ctx> slot;
  return slot;
}
bool& ctx_in_use() {
  thread_local bool in_use = false;
  return in_use;
}
}  // namespace detail

void send(TrayEvent event) {
  // Goes through ctx, so a call off the tray thread, or from inside ctx, panics.
  ctx([&](Ctx& c) { c.sender.send(std::move(event)); });
}

std::string get_text(ui::Window window, int id) {
  ui::Window control = ui::dialog_item(window, id);
  return control ? utils::from_wide(ui::window_text(control)) : std::string();
}

void set_text(ui::Window window, int id, std::string_view text) {
  if (ui::Window control = ui::dialog_item(window, id)) ui::set_window_text(control, utils::wstr(text));
}

std::u16string open_target(const std::filesystem::path& root, const std::optional<std::u16string>& path) {
  if (!path) return utils::wstr(root);
  // Every trailing '\' is removed next, so a path ending "\a\\" ends "\a".
  std::u16string target = u"shell:" + *path;
  while (target.ends_with(u'\\')) target.pop_back();
  return target;
}

void open_folder(const std::filesystem::path& root) {
  namespace shell = ombrix_platform::shell;
  // With no namespace path, the folder itself is the target.
  std::u16string target = open_target(root, wire::shell::namespace_path(utils::wstr(root)));
  shell::shell_execute(u"open", target, u"", u"", shell::show::kShowNormal);
}

}  // namespace ombrix_windows::gui
