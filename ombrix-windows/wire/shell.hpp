#pragma once
// The sync root as the shell knows it: its registration with the sync-root manager under an id of its own
// (so that Explorer shows the folder as a cloud folder with its name and icon), the sweep of registrations that
// earlier runs left, the folder's place in Explorer's namespace, and the autostart entry.
//
// Registration comes at sign-in before the root is connected to its callbacks; unregistration at Quit when the
// tree was emptied and with --unregister; the autostart entry at every start. All calls are synchronous, keep
// no state between calls and are safe from any thread; the session's main task makes them, and the tray
// thread asks `namespace_path` too. Errors are of kind other with the platform error's text alone. Records
// have the target ombrix_windows::wire::shell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix-windows/wire/paths.hpp"

namespace ombrix_windows::wire::shell {

// The program's provider id: fixed once, the same for every installation and every registration.
inline constexpr std::string_view kProviderId = "{49C926EC-3E82-4672-847E-D98BFC30B25B}";
// The registry value under HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run that starts the
// program when the user signs in.
inline constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view kAutostartValue = u"Quillmere";

// What sign-in registers: the id, the name Explorer shows (the provider_name setting), the icon resource (the
// icon setting, else `default_icon`), the provider id and whether the user may pin files.
struct Registration {
  std::string id;
  std::string display_name;
  std::string icon;
  std::string provider_id = std::string(kProviderId);
  bool allow_pinning = true;
};

// The sync-root id "{provider}!{SID}!{account}.{hash}": the provider name and the account with every '!'
// made '_', and the low 32 bits of the 64-bit FNV-1a hash of the absolute root lower-cased (full Unicode
// lower-casing) as 8 lower-case hexadecimal digits. One user, server and folder always give one id, whatever
// the folder's case. A password in the account (user:password@host) is left out: the id is a registry key
// name and goes into the log. Errors: `current_user_sid`'s, and "cannot make an empty path absolute".
IoResult<std::string> sync_root_id(std::string_view provider_name, std::string_view account, std::u16string_view root);
// The pure part of `sync_root_id`, over the SID and the lower-cased absolute root.
std::string id_of(std::string_view provider_name, std::string_view sid, std::string_view account,
                  std::string_view lowered_root);
// The account with any password of its user part removed: "ann:secret@host:8443" is "ann@host:8443".
std::string without_password(std::string_view account);

// The current user's security identifier in its string form (S-1-5-21-…).
IoResult<std::string> current_user_sid();
// "{SystemRoot}\system32\imageres.dll,-3", with C:\Windows when SystemRoot is not set or not UTF-8.
std::string default_icon();

// Registers `root` (made absolute; empty: "cannot make an empty path absolute"), logged at debug
// "shell register id={} root={} icon={}": hydration full, population full, in sync by the files' last-write
// times, no hard links, version "0.1.0".
IoResult<void> register_root(std::u16string_view root, const Registration& registration);
IoResult<void> unregister(std::string_view id);
// Unregisters every registration whose id begins with "{provider_name}!" ('!' in the name made '_'; so
// registrations of other users too) other than `keep`, in the registry's order: info "swept stale sync root
// {}" or warn "sweep {}: {}". Never fails: a manager key that cannot be read means nothing to sweep.
void vacuum(std::string_view provider_name, std::string_view keep);
// Unregisters every registration of this program (its provider id, `kProviderId`) whose root, for the current
// user, is the folder `root` (made absolute, compared as `below` compares), other than `keep`: the folder
// registered under another id that `vacuum` does not reach (another provider name), which would keep it from
// being registered again, since a folder is one root. Another program's registration of the folder stays.
// Logged as `vacuum` logs; never fails: roots that cannot be listed mean nothing to replace.
void replace_earlier(std::u16string_view root, std::string_view keep);

// The Explorer namespace path "::{CLSID}\{rest}" of a path at or below a root that the current user
// registered (for the root itself, a trailing '\'); none when it lies under no such root or anything cannot be
// read. The caller puts "shell:" in front to open it.
std::optional<std::u16string> namespace_path(std::u16string_view path);

// On: the autostart value holds the running executable's full path in double quotes. Off: the value is
// deleted; when it is absent nothing is written.
IoResult<void> set_autostart(bool on);
// The autostart value's data for an executable.
std::u16string autostart_command(std::u16string_view executable);

}  // namespace ombrix_windows::wire::shell
