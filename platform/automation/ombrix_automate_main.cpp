// ombrix-automate: one request to a running program over its automation socket. See usage() below.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/automation/automation.hpp"
#include "platform/automation/control.hpp"
#include "platform/host/host.hpp"

namespace automation = ombrix_platform::automation;
namespace protocol = ombrix_platform::automation::protocol;

namespace {

// The commands every program serves; a running program may serve more groups (its "help" lists them all).
std::vector<std::pair<std::string, std::vector<automation::Command>>> built_in() {
  // No Automation is given: this file only reads each command's name, shape, usage and help.
  return {{"root", automation::root_commands(nullptr)},
          {"shell", automation::shell_commands()},
          {"faults", automation::fault_commands()}};
}

void usage(std::ostream& out, const std::optional<std::filesystem::path>& socket) {
  out << "usage: ombrix-automate [--socket PATH] COMMAND [ARGUMENT...]\n"
         "\n"
         "Acts as the user and the programs on the sync root of a running program, through the automation\n"
         "socket that the program serves while its sync root is served.\n"
         "\n"
         "  --socket PATH  the socket (default: "
      << (socket ? socket->string() : std::string("none: set HOME, OMBRIX_PLATFORM_HOME or XDG_RUNTIME_DIR"))
      << ")\n"
         "\n"
         "Paths are relative to the sync root, with '/' between names; the root itself is \"\" (an empty\n"
         "argument, written '' in a shell). `write PATH` without CONTENT reads the content from standard input.\n"
         "The answer's fields are printed one per line (a file's content from `read` as it is). Exit status: 0\n"
         "answered ok, 1 answered with an error (printed to standard error), 2 no answer (usage, connection).\n"
         "\n"
         "Commands (`help` asks the running program for all of its own):\n"
         "  ping\n"
         "  help\n";
  for (const auto& [group, commands] : built_in())
    for (const auto& c : commands)
      out << "  " << c.name << (c.usage.empty() ? "" : " ") << c.usage << "\n      " << c.help << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> socket;
  // With no folder found, socket stays empty. Unless --socket gives one, the program prints usage
  // and exits with 2.
  if (auto folder = automation::default_control_folder(ombrix_platform::host::default_home()))
    socket = *folder / "control";
  std::vector<std::string> fields;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Options count only before the command. After it, "--socket" or "-h" are ordinary arguments.
    if (fields.empty() && arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (fields.empty() && (arg == "-h" || arg == "--help")) {
      usage(std::cout, socket);
      return 0;
    } else {
      fields.push_back(std::move(arg));
    }
  }
  if (fields.empty() || !socket) {
    usage(std::cerr, socket);
    return 2;
  }
  // "write PATH" without content takes all of standard input, up to its end, as the third field.
  if (fields.size() == 2 && fields[0] == "write")
    fields.emplace_back(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::string line;
  // Each field is escaped and joined by tabs, which is the line form the server parses.
  for (const auto& f : fields) line += (line.empty() ? "" : "\t") + protocol::escape(f);
  // Checked here as the server would, for a clear message before anything is sent: a command this program
  // does not know may still be one the running program serves.
  auto request = protocol::parse_request(line, [](std::string_view name) -> std::optional<protocol::Shape> {
    for (const auto& [group, commands] : built_in())
      for (const auto& c : commands)
        if (c.name == name) return c.shape;
    if (name == "ping" || name == "help") return protocol::Shape{};
    return std::nullopt;
  });
  // Only an unknown name is sent as typed, for a group the running program may serve. A wrong
  // count or a malformed argument of a known command exits with 2 before connecting.
  if (!request && request.error().starts_with("unknown command")) {
    protocol::Request raw{fields[0], {fields.begin() + 1, fields.end()}};
    request = raw;
  }
  if (!request) {
    std::cerr << "ombrix-automate: " << request.error() << "\n";
    return 2;
  }
  auto answer = automation::call(*socket, *request);
  if (!answer) {
    std::cerr << "ombrix-automate: " << answer.error() << "\n";
    return 2;
  }
  if (!answer->ok) {
    // An error answer holds two fields, its kind and its message.
    std::cerr << "ombrix-automate: " << answer->fields.at(0) << ": " << answer->fields.at(1) << "\n";
    return 1;
  }
  // File content is printed byte for byte, with no LF added.
  if (request->name == "read") {
    std::cout << answer->fields.at(0);
  } else {
    for (const auto& f : answer->fields) std::cout << f << "\n";
  }
  // A failed write to standard output still counts as "no answer", with exit 2.
  return std::cout.flush() ? 0 : 2;
}
