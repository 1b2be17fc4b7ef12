/*
 * Keeps one process-wide table of named command groups behind a mutex, and builds the platform's
 * own groups for it. add_commands, remove_commands, find_command and command_groups all take the
 * same lock. find_command hands back a copy, so a caller runs the command with no lock held.
 * served_shapes gives the parser a lookup that reads the table on every call, so groups added
 * later are seen. root_commands, shell_commands and fault_commands return commands whose run
 * lambdas turn string arguments into platform calls and results into Answer fields, with failures
 * mapped through errno_answer or hresult_answer.
 */
#include "platform/automation/commands.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/automation/automation.hpp"
#include "platform/faults/faults.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::automation {

namespace fs = std::filesystem;
namespace text = ombrix_core::text;
using protocol::Answer;
using protocol::Arg;

namespace {

// The table: (group name, commands) pairs in the order the groups were first added; mu guards
// every read and write of groups.
struct Groups {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<Command>>> groups;
};

Groups& groups() {
  // The heap object is never deleted, so no destructor runs at exit, and a command still running
  // then finds the table and its mutex intact.
  static Groups* g = new Groups;  // commands may run while the process ends
  return *g;
}

// Success becomes the default Answer; failure carries the error number through errno_answer.
Answer from(const Errno<void>& r) { return r ? Answer{} : errno_answer(r.error()); }

// An HRESULT as people write it: "0x8007018E" (or decimal).
std::optional<std::int32_t> hresult_of(std::string_view s) {
  // Example: "0x80070005" drops its prefix and parses in base 16; "2147942405" parses in base 10
  // to the same value. A bare "0x" leaves an empty string, which is refused. Values wider than 32
  // bits fail as out of range.
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole text must be consumed, so "0x8007z" is refused because parsing stops at 'z'.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  // The conversion keeps the bit pattern, so a value with the high bit set, such as 0x80070005,
  // becomes negative.
  return static_cast<std::int32_t>(value);
}

// Always eight upper-case digits, e.g. 5 gives "0x00000005".
std::string hex(std::uint32_t v) { return fmt::format("0x{:08X}", v); }

}  // namespace

// First field is "errno:N" (e.g. "errno:2"), and second is the C library's message for that
// number.
Answer errno_answer(int err) { return Answer::error(fmt::format("errno:{}", err), std::strerror(err)); }
Answer hresult_answer(std::int32_t hr) {
  return Answer::error("hresult:" + win32::hresult_hex(hr), win32::hresult_text(hr));
}

// The check and the replacement happen under one lock, so two concurrent adds cannot both pass the
// name check. Duplicate names are looked for only in other groups, because the group's own old
// commands are about to be replaced.
bool add_commands(std::string_view group, std::vector<Command> commands) {
  auto& g = groups();
  std::lock_guard lock(g.mu);
  for (const auto& [name, existing] : g.groups) {
    if (name == group) continue;
    for (const auto& theirs : existing)
      for (const auto& mine : commands)
        if (theirs.name == mine.name) return false;
  }
  for (auto& [name, existing] : g.groups) {
    if (name == group) {
      // Replacing in place keeps the group's first position, which command_groups and help
      // listings follow.
      existing = std::move(commands);
      return true;
    }
  }
  g.groups.emplace_back(std::string(group), std::move(commands));
  return true;
}

void remove_commands(std::string_view group) {
  auto& g = groups();
  std::lock_guard lock(g.mu);
  // Removing a group that is absent changes nothing.
  std::erase_if(g.groups, [&](const auto& entry) { return entry.first == group; });
}

std::optional<Command> find_command(std::string_view name) {
  auto& g = groups();
  std::lock_guard lock(g.mu);
  // The first match in group order wins. The copy returned keeps its run function, and any
  // shared_ptr it captured, alive even if the group is replaced or removed meanwhile.
  for (const auto& [group, commands] : g.groups)
    for (const auto& command : commands)
      if (command.name == name) return command;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<Command>>> command_groups() {
  auto& g = groups();
  std::lock_guard lock(g.mu);
  // Copies the whole table under the lock, so callers iterate without holding mu.
  return g.groups;
}

protocol::ShapeOf served_shapes() {
  // The lambda captures nothing and searches the table at each call, so a name's shape follows the
  // groups added or removed since.
  return [](std::string_view name) -> std::optional<protocol::Shape> {
    auto command = find_command(name);
    if (!command) return std::nullopt;
    return command->shape;
  };
}

std::vector<Command> root_commands(std::shared_ptr<Automation> a) {
  // Every lambda below captures the shared_ptr, so the Automation lives as long as any copy of
  // these commands; path turns argument i into a path relative to the root.
  auto path = [](const Arguments& args, std::size_t i) { return RelPath(args.at(i)); };
  return {
      {"read", {{Arg::Path}}, "PATH -> CONTENT", "a program reads the file (give-up interrupts it)",
       [a, path](const Arguments& args) {
         auto content = a->read_file(path(args, 0));
         // One field, the file's content.
         return content ? Answer{true, {std::move(*content)}} : errno_answer(content.error());
       }},
      {"give-up", {{Arg::Path}}, "PATH -> COUNT", "the programs reading the file now give up their reads",
       [a, path](const Arguments& args) { return Answer{true, {std::to_string(a->give_up(path(args, 0)))}}; }},
      {"write", {{Arg::Path, Arg::Text}}, "PATH CONTENT", "a program creates or rewrites the file",
       [a, path](const Arguments& args) { return from(a->write_file(path(args, 0), args.at(1))); }},
      {"list", {{Arg::Path}}, "DIR -> NAME...", "lists the folder (a folder's name ends with '/')",
       [a, path](const Arguments& args) {
         auto entries = a->list(path(args, 0));
         if (!entries) return errno_answer(entries.error());
         Answer out;
         // Folders get a trailing slash, e.g. a folder "docs" is listed as "docs/", a file "a.txt"
         // as "a.txt".
         for (const auto& e : *entries) out.fields.push_back(e.directory ? e.name + "/" : e.name);
         return out;
       }},
      {"mkdir", {{Arg::Path}}, "DIR", "creates the folder",
       [a, path](const Arguments& args) { return from(a->make_dir(path(args, 0))); }},
      {"remove", {{Arg::Path}}, "PATH", "deletes the file, or the folder with everything in it, as Explorer does",
       [a, path](const Arguments& args) { return from(a->remove(path(args, 0))); }},
      {"recycle", {{Arg::Path}}, "PATH", "moves the entry to the recycle bin",
       [a, path](const Arguments& args) { return from(a->recycle(path(args, 0))); }},
      {"rename", {{Arg::Path, Arg::Path}}, "FROM TO", "renames or moves the entry inside the root",
       [a, path](const Arguments& args) { return from(a->rename(path(args, 0), path(args, 1))); }},
      {"pin", {{Arg::Path}}, "PATH", "Explorer's \"always keep on this device\"",
       [a, path](const Arguments& args) { return from(a->pin(path(args, 0))); }},
      {"unpin", {{Arg::Path}}, "PATH", "Explorer's \"free up space\"",
       [a, path](const Arguments& args) { return from(a->unpin(path(args, 0))); }},
      {"state", {{Arg::Path}}, "PATH -> STATE PIN", "the placeholder state (\"placeholder,in-sync,partial\", \"plain\") and the pin state",
       [a, path](const Arguments& args) {
         auto state = a->state_text(path(args, 0));
         // Two fields: the placeholder state text, then the pin state.
         return state ? Answer{true, {state->first, state->second}} : errno_answer(state.error());
       }},
      {"hold", {{Arg::Path}}, "PATH -> HANDLE", "a program opens the file for reading and keeps it open",
       [a, path](const Arguments& args) {
         auto handle = a->hold(path(args, 0));
         // The number to pass later to release.
         return handle ? Answer{true, {std::to_string(*handle)}} : errno_answer(handle.error());
       }},
      {"release", {{Arg::Number}}, "HANDLE", "the program closes the file it held open",
       [a](const Arguments& args) { return from(a->release(std::stoi(args.at(0)))); }},
      {"show", {{Arg::Path}}, "DIR -> WINDOW", "opens an Explorer window on the folder",
       [a, path](const Arguments& args) { return Answer{true, {std::to_string(a->show_in_explorer(path(args, 0)))}}; }},
      {"verbs", {{Arg::Path}}, "PATH -> NAME TEXT...", "the Explorer verbs offered on the entry (two fields each)",
       [a, path](const Arguments& args) {
         auto verbs = a->verbs(path(args, 0));
         if (!verbs) return errno_answer(verbs.error());
         Answer out;
         for (const auto& v : *verbs) {
           // Fields come in pairs, name then display text, both converted from UTF-16.
           out.fields.push_back(text::utf8_from_utf16(v.name));
           out.fields.push_back(text::utf8_from_utf16(v.text));
         }
         return out;
       }},
      {"verb", {{Arg::Path, Arg::Text}}, "PATH NAME -> COMMAND-LINE", "chooses the verb (its command is recorded, not run)",
       [a, path](const Arguments& args) {
         // The verb name goes in as UTF-16; this call fails with an HRESULT rather than an errno,
         // hence hresult_answer.
         auto line = a->run_verb(path(args, 0), text::utf16_from_utf8(args.at(1)));
         return line ? Answer{true, {text::utf8_from_utf16(*line)}} : hresult_answer(line.error());
       }},
      {"answers", {}, "-> CALLBACK PATH OPERATION FLAGS STATUS OFFSET LENGTH RESULT...",
       "the provider's answers to the root's callbacks so far (eight fields each)",
       [a](const Arguments&) {
         Answer out;
         // Eight fields per answer, in the order the usage line gives. Status and result are cast
         // to unsigned so a negative code prints as its bit pattern, e.g. -2147024891 as
         // "0x80070005".
         for (const auto& answer : a->filter().answers()) {
           out.fields.push_back(std::string(cloud_files::callback_type_name(answer.callback)));
           out.fields.push_back(answer.path.str());
           out.fields.push_back(std::string(cloud_files::operation_type_name(answer.operation)));
           out.fields.push_back(hex(answer.flags));
           out.fields.push_back(hex(static_cast<std::uint32_t>(answer.completion_status)));
           out.fields.push_back(std::to_string(answer.offset));
           out.fields.push_back(std::to_string(answer.length));
           out.fields.push_back(hex(static_cast<std::uint32_t>(answer.result)));
         }
         return out;
       }},
      {"timeout", {{Arg::Number}}, "MILLISECONDS", "how long the root waits for its provider's answer to a callback",
       [a](const Arguments& args) {
         // The argument is parsed as whole milliseconds.
         a->filter().set_callback_timeout(std::chrono::milliseconds(std::stoi(args.at(0))));
         return Answer{};
       }},
  };
}

std::vector<Command> shell_commands() {
  return {
      {"windows", {}, "-> WINDOW LOCATION...", "the open Explorer windows (two fields each)",
       [](const Arguments&) {
         Answer out;
         // Two fields per window: its number, as close takes it, then its location.
         for (const auto& [number, location] : shell::windows()) {
           out.fields.push_back(std::to_string(number));
           out.fields.push_back(text::utf8_from_utf16(location));
         }
         return out;
       }},
      {"close", {{Arg::Number}}, "WINDOW", "closes the Explorer window",
       [](const Arguments& args) {
         shell::close_window(std::stoi(args.at(0)));
         return Answer{};
       }},
      {"notifications", {}, "-> EVENT FLAGS ITEM1 ITEM2...", "the change notifications programs sent Explorer (four fields each)",
       [](const Arguments&) {
         Answer out;
         // Four fields per notification; event and flags in eight-digit hex, items converted from
         // UTF-16.
         for (const auto& n : shell::notifications()) {
           out.fields.push_back(hex(n.event));
           out.fields.push_back(hex(n.flags));
           out.fields.push_back(text::utf8_from_utf16(n.item1));
           out.fields.push_back(text::utf8_from_utf16(n.item2));
         }
         return out;
       }},
      {"commands", {}, "-> COMMAND-LINE...", "what the shell started for programs and for verbs, in order",
       [](const Arguments&) {
         Answer out;
         for (const auto& line : shell::commands()) out.fields.push_back(text::utf8_from_utf16(line));
         return out;
       }},
      {"search", {{Arg::Absolute, Arg::Text}}, "CONNECTOR QUERY -> PATH...",
       "a search through the connector file (an absolute path), as the user runs it in Explorer",
       [](const Arguments& args) {
         // A failing search answers with code "search" and its message as text.
         auto hits = search::run(fs::path(args.at(0)), args.at(1));
         if (!hits) return Answer::error("search", hits.error());
         Answer out;
         // A hit with an empty path reports its link instead.
         for (const auto& h : *hits) out.fields.push_back(h.path.empty() ? h.link : h.path.string());
         return out;
       }},
  };
}

std::vector<Command> fault_commands() {
  // The optional fourth argument narrows the fault to one local path; without it the empty string
  // is passed, which the help text calls any path.
  auto path_of = [](const Arguments& args) {
    return args.size() > 3 ? win32::platform_path(fs::path(args[3])) : std::u16string();
  };
  return {
      {"fault", {{Arg::Text, Arg::Number, Arg::Text, Arg::Absolute}, 1}, "FUNCTION COUNT HRESULT [PATH]",
       "the next COUNT calls of the platform function (on the local PATH, or any) fail with HRESULT",
       [path_of](const Arguments& args) {
         auto hr = hresult_of(args.at(2));
         // Only negative values pass: "0x80070005" is accepted, while "0" or "0x00000005" is
         // refused, since such a value would not make the call fail.
         if (!hr || *hr >= 0) return Answer::error("request", "HRESULT must be a failure, as 0x80070005");
         faults::fail_next(args.at(0), std::stoi(args.at(1)), *hr, path_of(args));
         return Answer{};
       }},
      {"delay", {{Arg::Text, Arg::Number, Arg::Number, Arg::Absolute}, 1}, "FUNCTION COUNT MILLISECONDS [PATH]",
       "the next COUNT calls of the platform function wait first",
       [path_of](const Arguments& args) {
         // COUNT and MILLISECONDS are both parsed with stoi, as whole numbers.
         faults::delay_next(args.at(0), std::stoi(args.at(1)), std::chrono::milliseconds(std::stoi(args.at(2))),
                            path_of(args));
         return Answer{};
       }},
      {"clear-faults", {}, "", "forgets every armed fault",
       [](const Arguments&) {
         faults::clear();
         return Answer{};
       }},
  };
}

}  // namespace ombrix_platform::automation
