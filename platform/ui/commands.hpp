#pragma once
// The automation's commands on windows, the tray, menus and message boxes (the group "ui", added when the
// first thread of the process starts using windows): what tests and people drive through `ombrix-automate`.
// They act and look through user.hpp; `ombrix-automate --help` lists them with their arguments.
//
// Safe from any thread.

#include <vector>

#include "platform/automation/commands.hpp"

namespace ombrix_platform::ui {

std::vector<automation::Command> ui_commands();

}  // namespace ombrix_platform::ui
