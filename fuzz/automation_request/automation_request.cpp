// Control-socket lines from arbitrary bytes, read as a request (against commands of every argument shape)
// and as an answer. Checks: an accepted line written again reads back the same; fields survive escaping;
// every argument of an accepted request that names a path inside the sync root has no empty, "." or ".."
// component.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/automation/protocol.hpp"

namespace protocol = ombrix_platform::automation::protocol;
using protocol::Arg;

namespace {
// Commands of every shape the platform's groups use.
std::optional<protocol::Shape> shape_of(std::string_view name) {
  if (name == "ping") return protocol::Shape{};
  if (name == "read" || name == "list" || name == "remove") return protocol::Shape{{Arg::Path}};
  if (name == "write" || name == "verb") return protocol::Shape{{Arg::Path, Arg::Text}};
  if (name == "rename") return protocol::Shape{{Arg::Path, Arg::Path}};
  if (name == "close" || name == "release") return protocol::Shape{{Arg::Number}};
  if (name == "search") return protocol::Shape{{Arg::Absolute, Arg::Text}};
  if (name == "fault") return protocol::Shape{{Arg::Text, Arg::Number, Arg::Text, Arg::Absolute}, 1};
  return std::nullopt;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(protocol::unescape(protocol::escape(line)) == std::string(line), "escaping round-trips any bytes");
  if (auto request = protocol::parse_request(line, shape_of)) {
    std::string again = protocol::format_request(*request);
    FUZZ_CHECK(!again.empty() && again.back() == '\n' && again.find('\n') == again.size() - 1,
               "a request is one line");
    FUZZ_CHECK(protocol::parse_request(std::string_view(again).substr(0, again.size() - 1), shape_of) == request,
               "a request reads back the same");
    const auto shape = *shape_of(request->name);
    for (std::size_t i = 0; i < request->args.size(); ++i) {
      const auto& arg = request->args[i];
      if (shape.args[i] != protocol::Arg::Path) continue;
      FUZZ_CHECK(arg.find("//") == std::string::npos && arg != "." && arg != ".." && !arg.starts_with("/") &&
                     !arg.ends_with("/") && !arg.starts_with("../") && arg.find("/../") == std::string::npos &&
                     !arg.ends_with("/..") && arg.find('\0') == std::string::npos,
                 "paths stay inside the root");
    }
  }
  if (auto answer = protocol::parse_answer(line)) {
    std::string again = protocol::format_answer(*answer);
    FUZZ_CHECK(protocol::parse_answer(std::string_view(again).substr(0, again.size() - 1)) == answer,
               "an answer reads back the same");
  }
  return 0;
}
