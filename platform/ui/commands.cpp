/*
 * Builds the automation's "ui" command table: each entry pairs a name, its argument kinds, a usage
 * line and a description with a handler that parses string arguments, calls into user.hpp and
 * turns the outcome into an Answer. A success is an Answer with no fields, or one whose fields
 * carry the result flattened in order, so that a reader splits them into fixed-size groups. A
 * missing object gives the error kind "none", and malformed arguments that a handler checks itself
 * give "request". The helpers in the unnamed namespace hold the conversions that the handlers
 * share.
 */
#include "platform/ui/commands.hpp"

#include <charconv>
#include <map>
#include <optional>

#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "platform/ui/user.hpp"

namespace ombrix_platform::ui {

namespace {

using automation::Arguments;
using automation::protocol::Answer;
using automation::protocol::Arg;
namespace text = ombrix_core::text;

// Boolean fields are reported as the words "yes" or "no".
std::string yes(bool b) { return b ? "yes" : "no"; }
std::string utf8(std::u16string_view s) { return text::utf8_from_utf16(s); }
// The error kind "none" marks an object that was looked for and not found, as opposed to "request"
// for a bad argument.
Answer none(std::string_view what) { return Answer::error("none", std::string(what)); }
// Maps a user:: call's bool to an empty success, or to none(what) on false.
Answer done(bool ok, std::string_view what) { return ok ? Answer{} : none(what); }

// Accepts only a string that is wholly an int: "12" gives 12 and "-3" gives -3, while "12x" stops
// at 'x' so end falls short, and "" sets ec, both giving nullopt.
std::optional<int> number(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string icon_name(std::uint32_t type) {
  // Only the icon bits (mask 0xF0) decide; any icon other than error or information, or none at
  // all, is reported as "none".
  if ((type & 0xF0) == box::kIconError) return "error";
  if ((type & 0xF0) == box::kIconInformation) return "information";
  return "none";
}

// A control (by its id) of the newest window of a class.
std::optional<user::WindowView> control_of(std::string_view class_name, std::string_view id) {
  auto window = user::find(class_name);
  auto n = number(id);
  // The id must parse completely, so "5a" finds no control even when control 5 exists.
  if (!window || !n) return std::nullopt;
  // With duplicate ids, the first child in the order children() returns wins.
  for (auto& c : user::children(window->handle))
    if (c.id == *n) return c;
  return std::nullopt;
}

// One field per line, in order, converted to UTF-8.
Answer texts(const std::vector<std::u16string>& lines) {
  Answer out;
  for (const auto& line : lines) out.fields.push_back(utf8(line));
  return out;
}

}  // namespace

std::vector<automation::Command> ui_commands() {
  return {
      {"settle", {{Arg::Number}, 1}, "[MILLISECONDS]",
       "waits until every thread with windows waits with nothing to do (at most 10000 ms)",
       [](const Arguments& a) {
         // Without an argument the wait is the 10000 ms the description promises.
         int ms = a.empty() ? 10000 : std::stoi(a[0]);
         return user::settle(std::chrono::milliseconds(ms)) ? Answer{} : Answer::error("timeout", "not settled");
       }},
      {"clock", {{Arg::Text, Arg::Number}, 1}, "manual | real | advance MILLISECONDS",
       "timers follow a clock that only `clock advance` moves, or the real one again",
       [](const Arguments& a) {
         // Each subcommand checks its own argument count, so "manual 5" or a bare "advance" falls
         // through to the request error.
         if (a[0] == "manual" && a.size() == 1) {
           user::use_manual_clock();
         } else if (a[0] == "real" && a.size() == 1) {
           user::use_real_clock();
         } else if (a[0] == "advance" && a.size() == 2) {
           user::advance(std::chrono::milliseconds(std::stoi(a[1])));
         } else {
           return Answer::error("request", "clock manual | real | advance MILLISECONDS");
         }
         return Answer{};
       }},
      {"tray", {}, "-> TIP ICON", "the tray icon's tooltip and image (\"WxH\", \"application\" or \"none\")",
       [](const Arguments&) {
         auto icons = user::tray_icons();
         if (icons.empty()) return none("no tray icon");
         // Only the first tray icon is reported, as two fields: its tooltip and its image
         // description.
         return Answer{true, {utf8(icons.front().tip), icons.front().icon}};
       }},
      {"tray-click", {{Arg::Text}}, "left | right", "clicks the tray icon",
       [](const Arguments& a) {
         if (a[0] != "left" && a[0] != "right") return Answer::error("request", "tray-click left | right");
         return done(user::click_tray(a[0] == "left"), "no tray icon");
       }},
      {"menu", {}, "-> ENTRY...", "the open popup menu's entries (\"-\" for a separator)",
       [](const Arguments&) {
         auto menu = user::open_menu();
         if (!menu) return none("no menu is open");
         Answer out;
         // Separators have no text of their own, so each is reported as "-".
         for (const auto& e : menu->entries) out.fields.push_back(e.separator ? "-" : utf8(e.text));
         return out;
       }},
      {"menu-choose", {{Arg::Text}}, "ENTRY", "chooses the open menu's entry of that text",
       [](const Arguments& a) {
         auto menu = user::open_menu();
         if (!menu) return none("no menu is open");
         for (const auto& e : menu->entries)
           if (!e.separator && utf8(e.text) == a[0]) return done(user::choose(e.id), "no menu is open");
         return none("no such entry");
       }},
      {"menu-dismiss", {}, "", "closes the open menu without a choice",
       [](const Arguments&) { return done(user::choose(0), "no menu is open"); }},
      {"boxes", {}, "-> ICON CAPTION TEXT...", "the message boxes waiting, oldest first (three fields each)",
       [](const Arguments&) {
         Answer out;
         // Three fields per box, in the order user::boxes() yields them; no boxes gives an empty
         // success, not an error.
         for (const auto& b : user::boxes()) {
           out.fields.push_back(icon_name(b.type));
           out.fields.push_back(utf8(b.caption));
           out.fields.push_back(utf8(b.text));
         }
         return out;
       }},
      {"box-dismiss", {}, "", "closes the oldest message box with its OK button",
       [](const Arguments&) { return done(user::dismiss_box(), "no message box"); }},
      {"top-windows", {}, "-> CLASS TITLE...", "the top-level windows, oldest first (two fields each)",
       [](const Arguments&) {
         Answer out;
         // Two fields per window, class then title.
         for (const auto& w : user::windows()) {
           out.fields.push_back(w.class_name);
           out.fields.push_back(utf8(w.text));
         }
         return out;
       }},
      {"window", {{Arg::Text}}, "CLASS -> TITLE LEFT TOP WIDTH HEIGHT VISIBLE FOREGROUND",
       "the newest top-level window of the class",
       [](const Arguments& a) {
         auto w = user::find(a[0]);
         if (!w) return none("no such window");
         // Width and height come from the rect rather than from right and bottom, so a client sees
         // a size, not an edge.
         return Answer{true,
                       {utf8(w->text), std::to_string(w->rect.left), std::to_string(w->rect.top),
                        std::to_string(w->rect.width()), std::to_string(w->rect.height()), yes(w->visible),
                        yes(w->foreground)}};
       }},
      {"controls", {{Arg::Text}}, "CLASS -> ID CLASS TEXT VISIBLE FOCUSED...",
       "the controls of the newest window of the class (five fields each)",
       [](const Arguments& a) {
         auto w = user::find(a[0]);
         if (!w) return none("no such window");
         Answer out;
         // Five fields per control, matching the usage line's order.
         for (const auto& c : user::children(w->handle)) {
           out.fields.push_back(std::to_string(c.id));
           out.fields.push_back(c.class_name);
           out.fields.push_back(utf8(c.text));
           out.fields.push_back(yes(c.visible));
           out.fields.push_back(yes(c.focused));
         }
         return out;
       }},
      {"rows", {{Arg::Text, Arg::Number}}, "CLASS ID -> ROW...", "a list view's rows",
       [](const Arguments& a) {
         auto c = control_of(a[0], a[1]);
         // An unknown window class or id gives "none"; a control that is found gives one field per
         // row.
         return c ? texts(c->rows) : none("no such control");
       }},
      {"parts", {{Arg::Text, Arg::Number}}, "CLASS ID -> PART...", "a status bar's texts",
       [](const Arguments& a) {
         auto c = control_of(a[0], a[1]);
         return c ? texts(c->parts) : none("no such control");
       }},
      {"type", {{Arg::Text}}, "TEXT", "types the text into the window that has the keyboard",
       [](const Arguments& a) { return done(user::type(text::utf16_from_utf8(a[0])), "no window has the keyboard"); }},
      {"key", {{Arg::Text}}, "enter | escape | tab | backspace", "presses the key in the window that has the keyboard",
       [](const Arguments& a) {
         // Lookup is case-sensitive: "Enter" is not found and gives the request error.
         static const std::map<std::string, std::uint32_t, std::less<>> kKeys = {
             {"enter", key::kReturn}, {"escape", key::kEscape}, {"tab", key::kTab}, {"backspace", key::kBack}};
         auto it = kKeys.find(a[0]);
         if (it == kKeys.end()) return Answer::error("request", "key enter | escape | tab | backspace");
         // Backspace edits: it arrives as the character an edit field takes.
         bool ok = it->second == key::kBack ? user::type(u"\b") : user::press(it->second);
         return done(ok, "no window has the keyboard");
       }},
      {"click", {{Arg::Text, Arg::Number}}, "CLASS ID", "clicks a button of the newest window of the class",
       [](const Arguments& a) {
         auto c = control_of(a[0], a[1]);
         // The click is tried only when the control was found; either failure is reported as "no
         // such button".
         return done(c && user::click(c->handle), "no such button");
       }},
      {"focus", {{Arg::Text, Arg::Number}}, "CLASS ID", "gives a control the keyboard focus",
       [](const Arguments& a) {
         auto c = control_of(a[0], a[1]);
         return done(c && user::give_focus(c->handle), "no such control");
       }},
      {"close-window", {{Arg::Text}}, "CLASS", "the close box of the newest window of the class",
       [](const Arguments& a) {
         auto w = user::find(a[0]);
         return done(w && user::close(w->handle), "no such window");
       }},
      {"row-double-click", {{Arg::Text, Arg::Number, Arg::Number}}, "CLASS ID ROW", "double-clicks a list view's row",
       [](const Arguments& a) {
         auto c = control_of(a[0], a[1]);
         // The row index is passed on as parsed; an index out of range shows up only as a failed
         // double click.
         return done(c && user::double_click_row(c->handle, std::stoi(a[2])), "no such row");
       }},
      {"context-menu", {{Arg::Text, Arg::Number, Arg::Text}}, "CLASS ID ROW",
       "right-clicks a list view's row (\"below\": under its last row)",
       [](const Arguments& a) {
         auto c = control_of(a[0], a[1]);
         // "below" targets rows.size() + 1, so a list with 3 rows gets row 4, past its last row;
         // with no control the 0 is never used, because the next check fails on !c.
         auto row = a[2] == "below" ? std::optional<int>(c ? static_cast<int>(c->rows.size()) + 1 : 0) : number(a[2]);
         // Negative numbers parse in number(), so they are rejected here.
         if (!c || !row || *row < 0) return none("no such row");
         // row_point can fail for a row it cannot place, and that is reported together with a
         // failed context menu.
         auto point = user::row_point(c->handle, *row);
         return done(point && user::context_menu(c->handle, *point), "no such control");
       }},
      {"clipboard", {}, "-> TEXT", "the text on the clipboard",
       [](const Arguments&) {
         auto clip = user::clipboard();
         // A clipboard without text answers "none" rather than an empty field.
         return clip ? Answer{true, {utf8(*clip)}} : none("the clipboard is empty");
       }},
      {"cursor", {{Arg::Number, Arg::Number}}, "X Y", "puts the mouse pointer there (the headless screen's)",
       [](const Arguments& a) {
         // Coordinates are passed on unchecked, so negative values are kept as given.
         user::set_cursor(Point{std::stoi(a[0]), std::stoi(a[1])});
         return Answer{};
       }},
      {"work-area", {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}}, "LEFT TOP RIGHT BOTTOM",
       "the screen's work area (the headless screen's)",
       [](const Arguments& a) {
         // The arguments are edges, not a size: "0 0 800 600" is an 800-by-600 area at the origin.
         user::set_work_area(Rect{std::stoi(a[0]), std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3])});
         return Answer{};
       }},
      {"ui-fault", {{Arg::Text, Arg::Number, Arg::Text}, 1}, "OPERATION COUNT [TARGET]",
       "the next COUNT calls of a \"ui.\" or \"webview.\" operation (on TARGET, as a window class) fail",
       [](const Arguments& a) {
         // Only operations under these two prefixes can be made to fail from here; any other name
         // is a request error.
         if (!a[0].starts_with("ui.") && !a[0].starts_with("webview."))
           return Answer::error("request", "an operation of \"ui.\" or \"webview.\"");
         // Every armed call fails with win32::kFail; without a third argument the target is the
         // empty string.
         faults::fail_next(a[0], std::stoi(a[1]), win32::kFail, a.size() == 3 ? text::utf16_from_utf8(a[2]) : u"");
         return Answer{};
       }},
  };
}

}  // namespace ombrix_platform::ui
