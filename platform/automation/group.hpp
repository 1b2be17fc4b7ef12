#pragma once
// A group of operations that the automation socket serves beside its own (protocol.hpp): the windows and the
// tray of ui/, for one. A group names its operations, checks their arguments and answers them; the socket
// offers each request line to its groups first, as fields (unescaped, the operation first), and parses it
// itself only when no group has the operation.

#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/protocol.hpp"

namespace ombrix_platform::automation {

class CommandGroup {
 public:
  virtual ~CommandGroup() = default;
  virtual bool has(std::string_view operation) const = 0;
  // Called on the connection's thread, for an operation the group has; connections run side by side.
  virtual protocol::Answer serve(const std::vector<std::string>& fields) = 0;
};

}  // namespace ombrix_platform::automation
