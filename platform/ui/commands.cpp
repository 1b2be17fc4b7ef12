#include "platform/ui/commands.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/faults/faults.hpp"
#include "platform/ui/user.hpp"
#include "platform/win32/wide.hpp"

namespace ombrix_platform::ui {

namespace {

using automation::protocol::Answer;
using Fields = std::vector<std::string>;

std::string yes(bool b) { return b ? "yes" : "no"; }
Answer none(std::string_view what) { return Answer::error("none", std::string(what)); }
Answer done(bool ok, std::string_view what) { return ok ? Answer{} : none(what); }

std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string icon_name(std::uint32_t type) {
  if ((type & 0xF0) == box::kIconError) return "error";
  if ((type & 0xF0) == box::kIconInformation) return "information";
  return "none";
}

std::optional<user::WindowView> control_of(std::string_view class_name, std::string_view id) {
  auto window = user::find(class_name);
  auto n = number(id);
  if (!window || !n) return std::nullopt;
  for (auto& c : user::children(window->handle))
    if (c.id == *n) return c;
  return std::nullopt;
}

class Commands final : public automation::CommandGroup {
 public:
  Commands() {
    user::set_driven(true);
    // Each: the arguments it takes (min, max), and what it does.
    add("settle", 0, 1, [](const Fields& a) {
      auto ms = a.empty() ? std::optional<int>(10000) : number(a[0]);
      if (!ms || *ms < 0) return Answer::error("request", "settle takes milliseconds");
      return user::settle(std::chrono::milliseconds(*ms)) ? Answer{} : Answer::error("timeout", "not settled");
    });
    add("clock", 1, 2, [](const Fields& a) {
      if (a[0] == "manual" && a.size() == 1) {
        user::use_manual_clock();
      } else if (a[0] == "real" && a.size() == 1) {
        user::use_real_clock();
      } else if (auto ms = a.size() == 2 ? number(a[1]) : std::nullopt; a[0] == "advance" && ms && *ms >= 0) {
        user::advance(std::chrono::milliseconds(*ms));
      } else {
        return Answer::error("request", "clock manual | real | advance MS");
      }
      return Answer{};
    });
    add("tray", 0, 0, [](const Fields&) {
      auto icons = user::tray_icons();
      if (icons.empty()) return none("no tray icon");
      return Answer{true, {win32::narrow(icons.front().tip), icons.front().icon}};
    });
    add("tray-click", 1, 1, [](const Fields& a) {
      if (a[0] != "left" && a[0] != "right") return Answer::error("request", "tray-click left | right");
      return done(user::click_tray(a[0] == "left"), "no tray icon");
    });
    add("menu", 0, 0, [](const Fields&) {
      auto menu = user::open_menu();
      if (!menu) return none("no menu is open");
      Answer out;
      for (const auto& e : menu->entries) out.fields.push_back(e.separator ? "-" : win32::narrow(e.text));
      return out;
    });
    add("menu-choose", 1, 1, [](const Fields& a) {
      auto menu = user::open_menu();
      if (!menu) return none("no menu is open");
      for (const auto& e : menu->entries)
        if (!e.separator && win32::narrow(e.text) == a[0]) return done(user::choose(e.id), "no menu is open");
      return none("no such entry");
    });
    add("menu-dismiss", 0, 0, [](const Fields&) { return done(user::choose(0), "no menu is open"); });
    add("boxes", 0, 0, [](const Fields&) {
      Answer out;
      for (const auto& b : user::boxes()) {
        out.fields.push_back(icon_name(b.type));
        out.fields.push_back(win32::narrow(b.caption));
        out.fields.push_back(win32::narrow(b.text));
      }
      return out;
    });
    add("box-dismiss", 0, 0, [](const Fields&) { return done(user::dismiss_box(), "no message box"); });
    add("top-windows", 0, 0, [](const Fields&) {
      Answer out;
      for (const auto& w : user::windows()) {
        out.fields.push_back(w.class_name);
        out.fields.push_back(win32::narrow(w.text));
      }
      return out;
    });
    add("window", 1, 1, [](const Fields& a) {
      auto w = user::find(a[0]);
      if (!w) return none("no such window");
      return Answer{true,
                    {win32::narrow(w->text), std::to_string(w->rect.left), std::to_string(w->rect.top),
                     std::to_string(w->rect.width()), std::to_string(w->rect.height()), yes(w->visible),
                     yes(w->foreground)}};
    });
    add("controls", 1, 1, [](const Fields& a) {
      auto w = user::find(a[0]);
      if (!w) return none("no such window");
      Answer out;
      for (const auto& c : user::children(w->handle)) {
        out.fields.push_back(std::to_string(c.id));
        out.fields.push_back(c.class_name);
        out.fields.push_back(win32::narrow(c.text));
        out.fields.push_back(yes(c.visible));
        out.fields.push_back(yes(c.focused));
      }
      return out;
    });
    add("rows", 2, 2, [](const Fields& a) {
      auto c = control_of(a[0], a[1]);
      if (!c) return none("no such control");
      Answer out;
      for (const auto& row : c->rows) out.fields.push_back(win32::narrow(row));
      return out;
    });
    add("parts", 2, 2, [](const Fields& a) {
      auto c = control_of(a[0], a[1]);
      if (!c) return none("no such control");
      Answer out;
      for (const auto& part : c->parts) out.fields.push_back(win32::narrow(part));
      return out;
    });
    add("type", 1, 1, [](const Fields& a) { return done(user::type(win32::widen(a[0])), "no window has the keyboard"); });
    add("key", 1, 1, [](const Fields& a) {
      static const std::map<std::string, std::uint32_t, std::less<>> kKeys = {
          {"enter", key::kReturn}, {"escape", key::kEscape}, {"tab", key::kTab}, {"backspace", key::kBack}};
      auto it = kKeys.find(a[0]);
      if (it == kKeys.end()) return Answer::error("request", "key enter | escape | tab | backspace");
      // Backspace edits: it arrives as the character an edit field takes.
      bool ok = it->second == key::kBack ? user::type(u"\b") : user::press(it->second);
      return done(ok, "no window has the keyboard");
    });
    add("click", 2, 2, [](const Fields& a) {
      auto c = control_of(a[0], a[1]);
      return done(c && user::click(c->handle), "no such button");
    });
    add("focus", 2, 2, [](const Fields& a) {
      auto c = control_of(a[0], a[1]);
      return done(c && user::give_focus(c->handle), "no such control");
    });
    add("close-window", 1, 1, [](const Fields& a) {
      auto w = user::find(a[0]);
      return done(w && user::close(w->handle), "no such window");
    });
    add("row-double-click", 3, 3, [](const Fields& a) {
      auto c = control_of(a[0], a[1]);
      auto row = number(a[2]);
      return done(c && row && user::double_click_row(c->handle, *row), "no such row");
    });
    add("context-menu", 3, 3, [](const Fields& a) {
      auto c = control_of(a[0], a[1]);
      auto row = number(a[2]);
      if (!c || !row) return none("no such control");
      int at = *row >= 0 ? *row : static_cast<int>(c->rows.size()) + 1;
      auto point = user::row_point(c->handle, at);
      return done(point && user::context_menu(c->handle, *point), "no such control");
    });
    add("clipboard", 0, 0, [](const Fields&) {
      auto text = user::clipboard();
      return text ? Answer{true, {win32::narrow(*text)}} : none("the clipboard is empty");
    });
    add("launches", 0, 0, [](const Fields&) {
      Answer out;
      for (const auto& l : user::launches()) {
        out.fields.push_back(win32::narrow(l.verb));
        out.fields.push_back(win32::narrow(l.target));
      }
      return out;
    });
    add("cursor", 2, 2, [](const Fields& a) {
      auto x = number(a[0]), y = number(a[1]);
      if (!x || !y) return Answer::error("request", "cursor X Y");
      user::set_cursor(Point{*x, *y});
      return Answer{};
    });
    add("work-area", 4, 4, [](const Fields& a) {
      auto l = number(a[0]), t = number(a[1]), r = number(a[2]), b = number(a[3]);
      if (!l || !t || !r || !b) return Answer::error("request", "work-area LEFT TOP RIGHT BOTTOM");
      user::set_work_area(Rect{*l, *t, *r, *b});
      return Answer{};
    });
    add("ui-fault", 2, 3, [](const Fields& a) {
      auto count = number(a[1]);
      if (!count || *count < 1 || !(a[0].starts_with("ui.") || a[0].starts_with("webview.")))
        return Answer::error("request", "ui-fault ui.OPERATION|webview.OPERATION COUNT [TARGET]");
      faults::fail_next(a[0], *count, win32::kFail, a.size() == 3 ? win32::widen(a[2]) : std::u16string());
      return Answer{};
    });
  }
  ~Commands() override { user::set_driven(false); }

  bool has(std::string_view operation) const override { return table_.find(operation) != table_.end(); }

  Answer serve(const Fields& fields) override {
    const Entry& e = table_.find(fields.front())->second;
    Fields args(fields.begin() + 1, fields.end());
    if (args.size() < e.min || args.size() > e.max)
      return Answer::error("request", e.min == e.max ? fmt::format("{} takes {} argument(s)", fields.front(), e.min)
                                                     : fmt::format("{} takes {} to {} arguments", fields.front(),
                                                                   e.min, e.max));
    return e.run(args);
  }

 private:
  struct Entry {
    std::size_t min, max;
    std::function<Answer(const Fields&)> run;
  };
  void add(std::string name, std::size_t min, std::size_t max, std::function<Answer(const Fields&)> run) {
    table_.emplace(std::move(name), Entry{min, max, std::move(run)});
  }
  std::map<std::string, Entry, std::less<>> table_;
};

}  // namespace

std::shared_ptr<automation::CommandGroup> commands() { return std::make_shared<Commands>(); }

}  // namespace ombrix_platform::ui
