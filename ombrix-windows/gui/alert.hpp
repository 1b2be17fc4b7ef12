#pragma once
// Message boxes of the program: modal, titled "Quillmere", without an owner window; each returns when the user
// closes it. Any thread (start-up shows them before the tray exists).

#include <string_view>

namespace ombrix_windows::gui::alert {

// With the information icon.
void info(std::string_view text);
// With the error icon.
void alert(std::string_view text);

}  // namespace ombrix_windows::gui::alert
