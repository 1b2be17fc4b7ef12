/*
 * Lists the context-menu verbs registered in the registry for a file or folder, keeps those whose
 * AppliesTo condition holds for the item's display path, and "runs" one by putting the path into
 * its command line and recording that line in the shell's command log. `verbs_for` reads both
 * hives for a fixed list of classes, `applies` evaluates the single supported condition form, and
 * `substitute` fills in the placeholders. `run_verb` picks the first verb whose name or text
 * matches.
 */
#include "platform/shell/verbs.hpp"

#include <algorithm>

#include "platform/registry/store.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::shell {

namespace {

using registry::Hive;

// The only property a condition may test; it is compared case-folded.
constexpr std::u16string_view kDisplayPath = u"System.ItemPathDisplay:";

bool equal_folded(std::u16string_view a, std::u16string_view b) { return registry::fold_case(a) == registry::fold_case(b); }

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

// A value that exists but is not a string is treated as absent.
std::optional<std::u16string> string_value(Hive hive, const std::u16string& key, std::u16string_view name) {
  auto value = registry::machine()->get_value(hive, key, name);
  if (!value || !value->as_string()) return std::nullopt;
  return *value->as_string();
}

}  // namespace

bool applies(std::u16string_view condition, std::u16string_view display_path) {
  condition = trim(condition);
  if (condition.size() < kDisplayPath.size() ||
      !equal_folded(condition.substr(0, kDisplayPath.size()), kDisplayPath))
    return false;
  condition.remove_prefix(kDisplayPath.size());
  std::u16string_view op;
  for (std::u16string_view candidate : {u"~<", u"~>", u"~~", u"~=", u"="}) {
    if (condition.starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  // A condition with any other operator never applies.
  if (op.empty()) return false;
  condition.remove_prefix(op.size());
  // Exactly one quoted text, nothing after it.
  if (condition.size() < 2 || condition.front() != u'"' || condition.back() != u'"') return false;
  std::u16string_view text = condition.substr(1, condition.size() - 2);
  // A quote inside the text makes the condition invalid, not merely non-matching.
  if (text.find(u'"') != std::u16string_view::npos) return false;
  std::u16string item = registry::fold_case(display_path), wanted = registry::fold_case(text);
  if (op == u"~<") return item.starts_with(wanted);
  if (op == u"~>") return item.ends_with(wanted);
  if (op == u"=") return item == wanted;
  return item.find(wanted) != std::u16string::npos;
}

// Output order is class by class as listed, the user hive before the machine hive within a class,
// then subkey order. The same verb name under two classes appears twice.
std::vector<Verb> verbs_for(const std::filesystem::path& item, bool directory) {
  static const std::vector<std::u16string> kDirectoryClasses = {u"Directory", u"Folder", u"AllFilesystemObjects"};
  static const std::vector<std::u16string> kFileClasses = {u"*", u"AllFilesystemObjects"};
  const std::u16string display = win32::platform_path(item);
  auto reg = registry::machine();
  std::vector<Verb> out;
  for (const auto& class_name : directory ? kDirectoryClasses : kFileClasses) {
    std::vector<std::u16string> seen;  // folded names: the user's verb shadows the machine's of one name
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
      const std::u16string shell_key = u"Software\\Classes\\" + class_name + u"\\shell";
      auto names = reg->subkeys(hive, shell_key);
      if (!names) continue;
      for (const auto& name : *names) {
        std::u16string folded = registry::fold_case(name);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
        seen.push_back(std::move(folded));
        const std::u16string key = shell_key + u"\\" + name;
        // Fields: class, key name, display text (filled below), AppliesTo, and the default value
        // of the "command" subkey; missing strings become empty.
        Verb verb{class_name, name, {}, string_value(hive, key, u"AppliesTo").value_or(u""),
                  string_value(hive, key + u"\\command", u"").value_or(u"")};
        // The display text is MUIVerb if present, else the key's default value, else the key name.
        verb.text = string_value(hive, key, u"MUIVerb").value_or(string_value(hive, key, u"").value_or(name));
        // A verb without AppliesTo applies to every item.
        if (verb.applies_to.empty() || applies(verb.applies_to, display)) out.push_back(std::move(verb));
      }
    }
  }
  return out;
}

// Replaces %1, %L/%l and %V/%v with the path; any other '%' is copied unchanged. Example: `app
// "%1"` with C:\a gives `app "C:\a"`.
std::u16string substitute(std::u16string_view command, std::u16string_view item_path) {
  std::u16string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    // At the last character there is no next one; 0 matches no placeholder, so a trailing '%' is
    // kept.
    char16_t next = i + 1 < command.size() ? command[i + 1] : 0;
    if (command[i] == u'%' && (next == u'1' || next == u'L' || next == u'l' || next == u'V' || next == u'v')) {
      out += item_path;
      ++i;
    } else {
      out += command[i];
    }
  }
  return out;
}

std::expected<std::u16string, win32::Hresult> run_verb(const std::filesystem::path& item, bool directory,
                                                       std::u16string_view name) {
  const std::u16string path = win32::platform_path(item);
  // A path that contains '"' is refused with kInvalidArg before any verb is looked up.
  if (path.find(u'"') != std::u16string::npos) return std::unexpected(win32::kInvalidArg);
  for (const auto& verb : verbs_for(item, directory)) {
    // A verb matches by case-folded key name or by exact display text; the first match in
    // `verbs_for` order wins.
    if (!equal_folded(verb.name, name) && verb.text != name) continue;
    // A matching verb without a command is an error, not a reason to try the next verb.
    if (verb.command.empty()) return std::unexpected(win32::kInvalidArg);
    std::u16string line = substitute(verb.command, path);
    record_command(line);
    return line;
  }
  // No verb of that name applies to the item.
  return std::unexpected(win32::kFileNotFound);
}

}  // namespace ombrix_platform::shell
