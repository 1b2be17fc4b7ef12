#pragma once
// The automation's commands on the browser (the group "web", added with the windows' group): the page the
// open view shows, going to an address, and filling in the page's form as a person would (the headless
// browser's; a person fills in WebKit's pages themselves).
//
// Safe from any thread.

#include <vector>

#include "platform/automation/commands.hpp"

namespace ombrix_platform::webview {

std::vector<automation::Command> web_commands();

}  // namespace ombrix_platform::webview
