#pragma once
// The automation socket's operations on the headless browser (a command group, automation/group.hpp):
//
//   web                              -> ok ADDRESS STATUS TITLE FIELD... (the open view's page; FIELD: the
//                                       names of its first form's inputs)
//   web-navigate ADDRESS             -> ok
//   web-submit [NAME VALUE]...       -> ok          (fills the first form and sends it)
//
// A closed view is closed with `close-window` of ui/commands.hpp. Safe from any thread.

#include <memory>

#include "platform/automation/group.hpp"

namespace ombrix_platform::webview {

std::shared_ptr<automation::CommandGroup> commands();

}  // namespace ombrix_platform::webview
