#pragma once
// The commands an automation socket serves, in groups: each part of the platform that a user or a program
// can be acted as adds its own group (the sync root's files and folders, the shell, fault injection, ...),
// and every automation socket of the process serves every group added. A group is added and replaced as a
// whole, so that groups are written apart and never share a table.
//
// Safe from any thread; a command runs on the thread of the connection that asked for it, several at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/protocol.hpp"

namespace ombrix_platform::automation {

class Automation;

using Arguments = std::vector<std::string>;

struct Command {
  std::string name;
  protocol::Shape shape;
  std::string usage;  // the arguments and the answer, as --help shows them: "PATH -> CONTENT"
  std::string help;   // what it does, in one line
  std::function<protocol::Answer(const Arguments&)> run;
};

// Adds the group `group`, or replaces the group of that name. A command whose name another group has
// already is refused (false, and nothing changes).
bool add_commands(std::string_view group, std::vector<Command> commands);
void remove_commands(std::string_view group);
// The command of a name in any group.
std::optional<Command> find_command(std::string_view name);
// The groups with their commands, in the order they were first added.
std::vector<std::pair<std::string, std::vector<Command>>> command_groups();
// The shapes of the commands served now, for the parser.
protocol::ShapeOf served_shapes();

// ---- The platform's own groups.

// The sync root acted on by its user and its programs (read, write, list, delete, rename, pin, hold a file
// open, give up a read, Explorer's verbs and windows on it, its placeholder states, its provider's answers,
// its callback time-out).
std::vector<Command> root_commands(std::shared_ptr<Automation> automation);
// The shell: Explorer's windows, the change notifications and the commands programs sent it, searches
// through a search connector.
std::vector<Command> shell_commands();
// Fault injection (faults.hpp): fail or delay the next calls of a platform function.
std::vector<Command> fault_commands();

// Answers for the commands' common failures.
protocol::Answer errno_answer(int err);
protocol::Answer hresult_answer(std::int32_t hr);

}  // namespace ombrix_platform::automation
