// ombrix-automate: one request to a running program over its automation socket.
//
//   ombrix-automate [--socket PATH] OPERATION [ARGUMENT...]
//
// OPERATION and ARGUMENTs are those of the control protocol (protocol.hpp); `write PATH` alone takes the
// content from standard input. The answer's fields are printed one per line, except a file's content from
// `read`, printed as it is. Exit status: 0 answered ok, 1 answered with an error (printed to standard error),
// 2 no answer (usage, connection).

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/automation/control.hpp"

namespace automation = ombrix_platform::automation;
namespace protocol = ombrix_platform::automation::protocol;

int main(int argc, char** argv) {
  std::filesystem::path socket = automation::default_control_folder() / "control";
  std::vector<std::string> fields;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (fields.empty() && arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (fields.empty() && (arg == "-h" || arg == "--help")) {
      std::cout << "usage: ombrix-automate [--socket PATH] OPERATION [ARGUMENT...]\n";
      return 0;
    } else {
      fields.push_back(std::move(arg));
    }
  }
  if (fields.empty()) {
    std::cerr << "usage: ombrix-automate [--socket PATH] OPERATION [ARGUMENT...]\n";
    return 2;
  }
  if (fields.size() == 2 && fields[0] == "write")
    fields.emplace_back(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::string line;
  for (const auto& f : fields) line += (line.empty() ? "" : "\t") + protocol::escape(f);
  // An operation this command does not know may be one of a command group's that the program serves.
  auto request = protocol::parse_request(line);
  if (!request && !request.error().starts_with("unknown operation")) {
    std::cerr << "ombrix-automate: " << request.error() << "\n";
    return 2;
  }
  auto client = automation::ControlClient::connect(socket);
  auto answer = !client ? std::expected<protocol::Answer, std::string>(std::unexpected(client.error()))
                : request ? client->call(*request)
                          : client->call_raw(line);
  if (!answer) {
    std::cerr << "ombrix-automate: " << answer.error() << "\n";
    return 2;
  }
  if (!answer->ok) {
    std::cerr << "ombrix-automate: " << answer->fields.at(0) << ": " << answer->fields.at(1) << "\n";
    return 1;
  }
  if (request && request->op == protocol::Op::Read) {
    std::cout << answer->fields.at(0);
  } else {
    for (const auto& f : answer->fields) std::cout << f << "\n";
  }
  return std::cout.flush() ? 0 : 2;
}
