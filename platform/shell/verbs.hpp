#pragma once
// Explorer's context-menu verbs: what a user sees on right-clicking an item and what choosing one runs.
//
// Verbs are read from the registry (registry::machine()) as Explorer reads them: the keys
// Software\Classes\{class}\shell\{verb} under HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE (the user's key
// wins for one class and verb), for the classes of the item: a folder is "Directory", "Folder" and
// "AllFilesystemObjects", a file "*" and "AllFilesystemObjects". A verb's text is its MUIVerb, else the
// key's default value, else its name; its command is the default value of its "command" subkey.
//
// A verb with an AppliesTo condition is offered only where the condition holds for the item. The conditions
// read here compare the item's display path (System.ItemPathDisplay, its platform form) with a quoted text,
// without regard to case: `~<` begins with, `~>` ends with, `~~` or `~=` contains, `=` equals. A condition
// of any other form never holds, so a verb is never offered by mistake.
//
// Running a verb records its command line in the shell's log of commands (shell::commands) instead of
// starting a program: "%1", "%L" and "%V" (either case) become the item's platform path. An item whose path
// holds a double quote, which no Windows name can, is refused (kInvalidArg): quoted into a command line it
// would change what the command does. Safe from any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::shell {

struct Verb {
  std::u16string class_name;  // "Directory", "AllFilesystemObjects", ...
  std::u16string name;        // the verb's key name
  std::u16string text;        // what the menu shows
  std::u16string applies_to;  // the condition; empty when none
  std::u16string command;     // empty when the verb has none
  friend bool operator==(const Verb&, const Verb&) = default;
};

// Whether the AppliesTo `condition` holds for an item with the display path `display_path`.
bool applies(std::u16string_view condition, std::u16string_view display_path);

// The verbs offered for the local item `item` (a folder when `directory`), in the order of the classes
// above, each class's verbs in the registry's order.
std::vector<Verb> verbs_for(const std::filesystem::path& item, bool directory);

// Runs the verb named `name` (its key name or its text) on `item`: the command line it ran, recorded.
// kFileNotFound when no such verb is offered for the item; kInvalidArg for a path with a double quote or a
// verb without a command.
std::expected<std::u16string, win32::Hresult> run_verb(const std::filesystem::path& item, bool directory,
                                                       std::u16string_view name);

// The command line with the item's path put in, as Explorer does.
std::u16string substitute(std::u16string_view command, std::u16string_view item_path);

}  // namespace ombrix_platform::shell
