/*
 * Shows a modal message box titled "Quillmere" with no owner window and an OK button: `info` with
 * the information icon, `alert` with the error icon.
 */
#include "ombrix-windows/gui/alert.hpp"

#include "ombrix-windows/utils.hpp"
#include "platform/ui/ui.hpp"

namespace ombrix_windows::gui::alert {

namespace ui = ombrix_platform::ui;

void info(std::string_view text) {
  ui::message_box({}, utils::wstr(text), u"Quillmere", ui::box::kOk | ui::box::kIconInformation);
}

void alert(std::string_view text) {
  ui::message_box({}, utils::wstr(text), u"Quillmere", ui::box::kOk | ui::box::kIconError);
}

}  // namespace ombrix_windows::gui::alert
