#pragma once
// The automation socket's operations on windows, the tray, menus and message boxes (a command group,
// automation/group.hpp): what tests and people drive through `ombrix-automate`. While a group made here
// exists, the headless screen counts as driven (user::set_driven): message boxes and menus wait for an answer.
//
//   settle [MS]                      -> ok          every UI thread waits with nothing due (default 10000 ms)
//   clock manual|real                -> ok
//   clock advance MS                 -> ok
//   tray                             -> ok TIP ICON (ICON: "WxH", "application" or "none")
//   tray-click left|right            -> ok
//   menu                             -> ok ENTRY... (the open popup menu; "-" for a separator)
//   menu-choose TEXT | menu-dismiss  -> ok
//   boxes                            -> ok ICON CAPTION TEXT ... (three fields a box, oldest first; ICON:
//                                       "information", "error" or "none")
//   box-dismiss                      -> ok          (the oldest box, with its OK button)
//   top-windows                      -> ok CLASS TITLE ... (two fields a window, oldest first)
//   window CLASS                     -> ok TITLE LEFT TOP WIDTH HEIGHT VISIBLE FOREGROUND (the newest of the class)
//   controls CLASS                   -> ok ID CLASS TEXT VISIBLE FOCUSED ... (five fields a control)
//   rows CLASS ID | parts CLASS ID   -> ok TEXT...  (a list view's rows, a status bar's parts)
//   type TEXT                        -> ok          (to the window that has the keyboard)
//   key enter|escape|tab|backspace   -> ok
//   click CLASS ID | focus CLASS ID  -> ok          (a control of the newest window of the class)
//   close-window CLASS               -> ok          (its close box)
//   row-double-click CLASS ID ROW    -> ok
//   context-menu CLASS ID ROW        -> ok          (a right click on that row of a list; -1: below the rows)
//   clipboard                        -> ok TEXT
//   launches                         -> ok VERB TARGET ... (two fields a launch, oldest first)
//   cursor X Y                       -> ok
//   work-area LEFT TOP RIGHT BOTTOM  -> ok
//   ui-fault OPERATION COUNT [TARGET] -> ok         (the next COUNT calls of a "ui." or "webview." operation fail)
//
// Flags are "yes" or "no"; an act whose target does not exist is answered "error none". Safe from any thread.

#include <memory>

#include "platform/automation/group.hpp"

namespace ombrix_platform::ui {

std::shared_ptr<automation::CommandGroup> commands();

}  // namespace ombrix_platform::ui
