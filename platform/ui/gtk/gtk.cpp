#include "platform/ui/gtk/gtk.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "platform/ui/backend.hpp"
#include "platform/ui/gtk/thread.hpp"
#include "platform/ui/gtk/widgets.hpp"
#include "platform/ui/gtk/x11.hpp"
#include "platform/ui/icon_image.hpp"
#include "platform/ui/user.hpp"
#include "platform/webview/engine.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::webview::detail {
std::unique_ptr<Engine> make_webkit();
}

namespace ombrix_platform::ui::gtk {

namespace {

using detail::Clock;
using detail::Kind;

gpointer pack(Window w) { return GUINT_TO_POINTER(w.value); }
Window unpack(gpointer p) { return Window{GPOINTER_TO_UINT(p)}; }
std::string utf8(std::u16string_view text) { return ombrix_core::text::utf8_from_utf16(text); }

// What GTK draws for one window of ui.cpp. GTK thread only.
struct Native {
  Kind kind = Kind::Custom;
  Window parent;
  GtkWidget* widget = nullptr;  // the window, or the control
  GtkWidget* fixed = nullptr;   // a top-level window's client area
  GtkWidget* view = nullptr;    // a list's tree view
  GtkListStore* store = nullptr;
  GtkTreeViewColumn* column = nullptr;
  std::vector<GtkWidget*> parts;  // a status bar's labels
};

GdkPixbuf* pixbuf_of(const detail::IconImage& image) {
  if (image.source == detail::IconImage::Source::Application) {
    return gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), "application-x-executable", image.width,
                                    GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  }
  GdkPixbuf* decoded = nullptr;
  if (is_png(image.bytes)) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, image.bytes.data(), image.bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) decoded = GDK_PIXBUF(g_object_ref(p));
    g_object_unref(loader);
  } else if (auto pixels = decode_dib(image.bytes)) {
    auto* copy = new std::vector<std::uint8_t>(std::move(pixels->rgba));
    decoded = gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, pixels->width, pixels->height,
                                       pixels->width * 4,
                                       [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                       copy);
  }
  if (!decoded) return nullptr;
  if (gdk_pixbuf_get_width(decoded) == image.width && gdk_pixbuf_get_height(decoded) == image.height) return decoded;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(decoded, image.width, image.height, GDK_INTERP_BILINEAR);
  g_object_unref(decoded);
  return scaled;
}

class GtkBackend;
GtkBackend* the_backend = nullptr;

class GtkBackend final : public detail::Backend {
 public:
  // A top-level window's client area (GTK thread).
  GtkWidget* client_area(Window window) {
    Native* n = find(window);
    return n ? n->fixed : nullptr;
  }

  bool waits_here() override { return on_gtk_thread(); }

  void wait(std::optional<Clock::time_point> deadline) override {
    GSource* timeout = nullptr;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(left, 0, 1 << 30)));
      g_source_set_callback(timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timeout, nullptr);
    }
    g_main_context_iteration(nullptr, TRUE);
    if (timeout) {
      g_source_destroy(timeout);
      g_source_unref(timeout);
    }
  }

  void wake() override { g_main_context_wakeup(nullptr); }
  bool interactive() override { return true; }

  bool create(const detail::WindowInfo& info) override {
    bool made = false;
    with_gtk([&] { made = info.parent ? make_control(info) : make_window(info); });
    return made;
  }

  void destroy(Window window) override {
    with_gtk([&] {
      auto it = natives_.find(window.value);
      if (it == natives_.end()) return;
      GtkWidget* widget = it->second.widget;
      bool top = !it->second.parent;
      forget(window);
      gtk_widget_destroy(widget);
      // Gone from the X server before this returns: other processes look for our windows there.
      if (top) gdk_display_sync(gdk_display_get_default());
    });
  }

  void set_text(Window window, std::u16string_view text) override {
    std::string t = utf8(text);
    with_gtk([&] {
      Native* n = find(window);
      if (!n) return;
      switch (n->kind) {
        case Kind::Custom: gtk_window_set_title(GTK_WINDOW(n->widget), t.c_str()); break;
        case Kind::Static: gtk_label_set_text(GTK_LABEL(n->widget), t.c_str()); break;
        case Kind::Button: gtk_button_set_label(GTK_BUTTON(n->widget), t.c_str()); break;
        case Kind::Edit:
          if (t != gtk_entry_get_text(GTK_ENTRY(n->widget))) gtk_entry_set_text(GTK_ENTRY(n->widget), t.c_str());
          break;
        default: break;
      }
    });
  }

  void move(Window window, Rect rect, Rect client) override {
    with_gtk([&] {
      Native* n = find(window);
      if (!n) return;
      if (!n->parent) {
        gtk_window_move(GTK_WINDOW(n->widget), rect.left, rect.top);
        gtk_widget_set_size_request(n->fixed, client.width(), client.height());
        gtk_window_resize(GTK_WINDOW(n->widget), std::max(client.width(), 1), std::max(client.height(), 1));
      } else if (Native* parent = find(n->parent); parent && parent->fixed) {
        gtk_fixed_move(GTK_FIXED(parent->fixed), n->widget, rect.left, rect.top);
        gtk_widget_set_size_request(n->widget, std::max(rect.width(), 1), std::max(rect.height(), 1));
      }
    });
  }

  void show(Window window, bool shown) override {
    with_gtk([&] {
      if (Native* n = find(window)) shown ? gtk_widget_show_all(n->widget) : gtk_widget_hide(n->widget);
    });
  }

  void raise(Window window) override {
    with_gtk([&] {
      // A hidden window stays hidden (the tray's window takes the foreground before its menu).
      if (Native* n = find(window); n && !n->parent && gtk_widget_get_visible(n->widget))
        gtk_window_present(GTK_WINDOW(n->widget));
    });
  }

  void focus(Window window) override {
    with_gtk([&] {
      if (Native* n = find(window)) gtk_widget_grab_focus(n->view ? n->view : n->widget);
    });
  }

  void set_font(Window window, std::u16string_view face, int height) override {
    if (face.empty()) return;  // the standard font
    std::string css = "* { font-family: \"" + utf8(face) + "\"; font-size: " + std::to_string(std::abs(height)) + "px; }";
    with_gtk([&] {
      Native* n = find(window);
      if (!n) return;
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(n->widget), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
    });
  }

  void set_text_colour(Window window, SystemColour colour) override {
    with_gtk([&] {
      if (Native* n = find(window); n && colour == SystemColour::GrayText)
        gtk_style_context_add_class(gtk_widget_get_style_context(n->widget), "dim-label");
    });
  }

  std::optional<Point> client_origin(Window window) override {
    std::optional<Point> out;
    with_gtk([&] {
      Native* n = find(window);
      if (!n) return;
      GtkWidget* area = n->parent ? n->widget : n->fixed;
      GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(area));
      if (!gdk || !gtk_widget_get_realized(area)) return;
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      GtkAllocation a;
      gtk_widget_get_allocation(area, &a);
      out = Point{x + a.x, y + a.y};
    });
    return out;
  }

  void list_insert(Window list, int index, std::u16string_view text) override {
    std::string t = utf8(text);
    with_gtk([&] {
      if (Native* n = find(list)) gtk_list_store_insert_with_values(n->store, nullptr, index, 0, t.c_str(), -1);
    });
  }
  void list_set(Window list, int index, std::u16string_view text) override {
    std::string t = utf8(text);
    with_gtk([&] {
      GtkTreeIter it;
      if (Native* n = find(list); n && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(n->store), &it, nullptr, index))
        gtk_list_store_set(n->store, &it, 0, t.c_str(), -1);
    });
  }
  void list_delete(Window list, int index) override {
    with_gtk([&] {
      GtkTreeIter it;
      if (Native* n = find(list); n && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(n->store), &it, nullptr, index))
        gtk_list_store_remove(n->store, &it);
    });
  }
  void list_styles(Window list, std::uint32_t styles) override {
    with_gtk([&] {
      Native* n = find(list);
      if (!n || !n->view) return;
      bool tips = (styles & list_style::kLabelTip) != 0;
      gtk_widget_set_has_tooltip(n->view, tips);
      if (tips && !g_signal_handler_find(n->view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(&on_row_tip), nullptr))
        g_signal_connect(n->view, "query-tooltip", G_CALLBACK(&on_row_tip), n->column);
    });
  }
  std::optional<Rect> list_tip_rect(Window list) override {
    std::optional<Rect> out;
    with_gtk([&] {
      Native* n = find(list);
      if (!n || !n->view) return;
      GtkWidget* top = gtk_widget_get_toplevel(n->view);
      out = shown_tip([top](GtkWidget* tip) {
        return GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(tip))) == top;
      });
    });
    return out;
  }
  void list_select(Window list, int row) override {
    with_gtk([&] {
      Native* n = find(list);
      if (!n || !n->view) return;
      select_row(n->view, row);
    });
  }
  void list_column_width(Window list, int width) override {
    with_gtk([&] {
      if (Native* n = find(list); n && n->column) gtk_tree_view_column_set_fixed_width(n->column, std::max(width, 1));
    });
  }
  std::optional<int> list_hit_test(Window list, Point client) override {
    std::optional<int> row;
    with_gtk([&] {
      Native* n = find(list);
      if (!n || !n->view) return;
      int bx = 0, by = 0;
      gtk_tree_view_convert_widget_to_bin_window_coords(GTK_TREE_VIEW(n->view), client.x, client.y, &bx, &by);
      GtkTreePath* path = nullptr;
      row = -1;
      if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(n->view), bx, by, &path, nullptr, nullptr, nullptr) && path) {
        row = gtk_tree_path_get_indices(path)[0];
        gtk_tree_path_free(path);
      }
    });
    return row;
  }

  void status_parts(Window bar, std::span<const int> right_edges) override {
    std::vector<int> edges(right_edges.begin(), right_edges.end());
    with_gtk([&] {
      Native* n = find(bar);
      if (!n) return;
      while (n->parts.size() < edges.size()) {
        GtkWidget* label = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        // A part never asks for more room than it was given (the window keeps its width); its text is drawn
        // smaller to fit it (fit_text), and cut only where even that is not enough.
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_widget_set_margin_start(label, 4);
        gtk_widget_set_margin_end(label, 4);
        gtk_box_pack_start(GTK_BOX(n->widget), label, FALSE, FALSE, 0);
        gtk_widget_show(label);
        n->parts.push_back(label);
      }
      int left = 0;
      for (std::size_t i = 0; i < edges.size(); ++i) {
        bool last = edges[i] < 0;
        gtk_widget_set_size_request(n->parts[i], last ? -1 : std::max(edges[i] - left - 8, 1), -1);
        gtk_box_set_child_packing(GTK_BOX(n->widget), n->parts[i], last, last, 0, GTK_PACK_START);
        left = edges[i];
      }
    });
  }
  void status_text(Window bar, int part, std::u16string_view text) override {
    // Leading tabs right-align a part's text.
    std::size_t tabs = text.find_first_not_of(u'\t');
    std::string t = utf8(text.substr(std::min(tabs, text.size())));
    with_gtk([&] {
      Native* n = find(bar);
      if (!n || part < 0 || static_cast<std::size_t>(part) >= n->parts.size()) return;
      gtk_label_set_text(GTK_LABEL(n->parts[part]), t.c_str());
      gtk_label_set_xalign(GTK_LABEL(n->parts[part]), tabs > 0 && tabs != std::u16string_view::npos ? 1.0f : 0.0f);
      fit_text(n->parts[part], t);
    });
  }

  bool tray_add(const detail::TrayIcon& icon, const detail::IconImage* image) override {
    bool made = false;
    std::optional<detail::IconImage> img = image ? std::optional(*image) : std::nullopt;
    with_gtk([&] {
      GtkStatusIcon* status = gtk_status_icon_new();
      g_signal_connect(status, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                         static_cast<GtkBackend*>(self)->remember_click();
                         user::click_tray(true);
                       }),
                       this);
      g_signal_connect(status, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                         static_cast<GtkBackend*>(self)->remember_click();
                         user::click_tray(false);
                       }),
                       this);
      tray_[key(icon)] = status;
      show_tray(status, icon, img ? &*img : nullptr);
      gtk_status_icon_set_visible(status, TRUE);
      made = true;
    });
    return made;
  }
  void tray_change(const detail::TrayIcon& icon, const detail::IconImage* image) override {
    std::optional<detail::IconImage> img = image ? std::optional(*image) : std::nullopt;
    with_gtk([&] {
      if (auto it = tray_.find(key(icon)); it != tray_.end()) show_tray(it->second, icon, img ? &*img : nullptr);
    });
  }
  void tray_delete(const detail::TrayIcon& icon) override {
    with_gtk([&] {
      auto it = tray_.find(key(icon));
      if (it == tray_.end()) return;
      gtk_status_icon_set_visible(it->second, FALSE);
      g_object_unref(it->second);
      tray_.erase(it);
    });
  }
  std::optional<Rect> tray_rect(const detail::TrayIcon& icon) override {
    std::optional<Rect> out;
    with_gtk([&] {
      auto it = tray_.find(key(icon));
      GdkRectangle area;
      if (it != tray_.end() && gtk_status_icon_is_embedded(it->second) &&
          gtk_status_icon_get_geometry(it->second, nullptr, &area, nullptr))
        out = Rect{area.x, area.y, area.x + area.width, area.y + area.height};
    });
    return out;
  }

  std::optional<Rect> tray_tip_rect(const detail::TrayIcon& icon) override {
    std::optional<Rect> out;
    with_gtk([&] {
      if (tray_.contains(key(icon))) out = shown_tip(is_tray_tip);
    });
    return out;
  }

  bool show_menu(std::uint32_t serial, std::span<const detail::MenuItem> items, Point at, std::uint32_t flags) override {
    std::vector<detail::MenuItem> entries(items.begin(), items.end());
    bool shown = false;
    with_gtk([&] {
      GtkWidget* menu = gtk_menu_new();
      for (const auto& item : entries) {
        GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(utf8(item.text).c_str());
        if (!item.separator) {
          g_object_set_data(G_OBJECT(widget), "ombrix-serial", GUINT_TO_POINTER(serial));
          g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer id) {
                             detail::menu_chosen(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), "ombrix-serial")),
                                                 GPOINTER_TO_UINT(id));
                           }),
                           GUINT_TO_POINTER(item.id));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      }
      // The menu closes before its chosen entry is activated: the dismissal is told afterwards.
      g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer serial) {
                         g_idle_add(
                             [](gpointer s) -> gboolean {
                               detail::menu_chosen(GPOINTER_TO_UINT(s), 0);
                               return G_SOURCE_REMOVE;
                             },
                             serial);
                       }),
                       GUINT_TO_POINTER(serial));
      gtk_widget_show_all(menu);
      GdkRectangle rect{at.x, at.y, 1, 1};
      GdkGravity corner = (flags & track_flag::kBottomAlign) ? GDK_GRAVITY_SOUTH_WEST : GDK_GRAVITY_NORTH_WEST;
      // The click that asked for the menu lets it take the pointer and the keyboard.
      gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &rect, GDK_GRAVITY_NORTH_WEST, corner,
                             last_click_);
      menus_[serial] = menu;
      shown = true;
    });
    return shown;
  }
  std::optional<Rect> menu_rect(std::uint32_t serial) override {
    std::optional<Rect> out;
    with_gtk([&] {
      auto it = menus_.find(serial);
      GtkWidget* top = it == menus_.end() ? nullptr : gtk_widget_get_toplevel(it->second);
      GdkWindow* gdk = top && gtk_widget_get_mapped(top) ? gtk_widget_get_window(top) : nullptr;
      if (!gdk) return;
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      out = Rect{x, y, x + gdk_window_get_width(gdk), y + gdk_window_get_height(gdk)};
    });
    return out;
  }
  void hide_menu(std::uint32_t serial) override {
    with_gtk([&] {
      if (auto it = menus_.find(serial); it != menus_.end()) {
        gtk_widget_destroy(it->second);
        menus_.erase(it);
      }
    });
  }

  bool show_box(std::uint32_t serial, std::u16string_view text, std::u16string_view caption, std::uint32_t type) override {
    std::string t = utf8(text), c = utf8(caption);
    bool shown = false;
    with_gtk([&] {
      GtkMessageType kind = (type & 0xF0) == box::kIconError ? GTK_MESSAGE_ERROR
                            : (type & 0xF0) == box::kIconInformation ? GTK_MESSAGE_INFO
                                                                      : GTK_MESSAGE_OTHER;
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), kind, GTK_BUTTONS_OK, "%s", t.c_str());
      // GTK 3 dialogs draw no icon of their own kind: the box's icon is put in as an image.
      if (const char* icon = kind == GTK_MESSAGE_ERROR ? "dialog-error" : kind == GTK_MESSAGE_INFO ? "dialog-information" : nullptr) {
        GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
        gtk_widget_show(image);
        gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
      }
      gtk_window_set_title(GTK_WINDOW(dialog), c.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer serial) {
                         detail::box_answered(GPOINTER_TO_UINT(serial), kIdOk);
                       }),
                       GUINT_TO_POINTER(serial));
      gtk_widget_show_all(dialog);
      gtk_window_present(GTK_WINDOW(dialog));
      boxes_[serial] = dialog;
      shown = true;
    });
    return shown;
  }
  void hide_box(std::uint32_t serial) override {
    with_gtk([&] {
      if (auto it = boxes_.find(serial); it != boxes_.end()) {
        gtk_widget_destroy(it->second);
        boxes_.erase(it);
      }
    });
  }

  bool set_clipboard(std::u16string_view text) override {
    std::string t = utf8(text);
    return with_gtk([&] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), t.c_str(), -1); });
  }

  std::optional<Point> cursor() override {
    std::optional<Point> out;
    with_gtk([&] {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      out = Point{x, y};
    });
    return out;
  }

  std::optional<Rect> work_area() override {
    std::optional<Rect> out;
    with_gtk([&] {
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
      if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return;
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      out = Rect{area.x, area.y, area.x + area.width, area.y + area.height};
    });
    return out;
  }

  bool exists_elsewhere(std::string_view class_name, std::u16string_view title) override {
    return x11_window_exists(class_name, utf8(title));
  }

 private:
  // Draws a status bar part's text small enough to fit the width its part was given (its size request), as
  // the narrow symbols of a bar chart fit a Windows status bar; a last part, which takes what is left, as it is.
  static void fit_text(GtkWidget* label, const std::string& text) {
    gtk_label_set_attributes(GTK_LABEL(label), nullptr);
    int room = 0;
    gtk_widget_get_size_request(label, &room, nullptr);
    if (room <= 0 || text.empty()) return;
    PangoLayout* layout = gtk_widget_create_pango_layout(label, text.c_str());
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    if (width <= room) return;
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_scale_new(static_cast<double>(room) / width));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
  }

  // A row's whole text as its tooltip, only when the column cuts it off (a list with label tips).
  static gboolean on_row_tip(GtkWidget* view, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                             gpointer column) {
    bool due = row_tip(view, x, y, keyboard, tooltip, GTK_TREE_VIEW_COLUMN(column));
    if (!keyboard) note_due_tip(view, tooltip, due);
    if (due) note_tip_anchor(view, keyboard);
    follow_tips();
    return due;
  }
  static bool row_tip(GtkWidget* view, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                      GtkTreeViewColumn* column) {
    GtkTreeModel* model = nullptr;
    GtkTreePath* path = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(view), &x, &y, keyboard, &model, &path, &iter)) return FALSE;
    gchar* text = nullptr;
    gtk_tree_model_get(model, &iter, 0, &text, -1);
    bool cut = false;
    if (text) {
      PangoLayout* layout = gtk_widget_create_pango_layout(view, text);
      int width = 0;
      pango_layout_get_pixel_size(layout, &width, nullptr);
      g_object_unref(layout);
      int xpad = 0;
      GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
      if (cells) gtk_cell_renderer_get_padding(GTK_CELL_RENDERER(cells->data), &xpad, nullptr);
      g_list_free(cells);
      cut = width + 2 * xpad > gtk_tree_view_column_get_width(column);
      if (cut) {
        gtk_tooltip_set_text(tooltip, text);
        gtk_tree_view_set_tooltip_row(GTK_TREE_VIEW(view), tooltip, path);
      }
      g_free(text);
    }
    gtk_tree_path_free(path);
    return cut;
  }

  // GTK 3 loses a tooltip that it is about to show when its browse mode ends first (the half second after a
  // tooltip went, in which the next one comes up at once): it then drops its whole tooltip state, the wait for
  // that tooltip with it. A pointer that came to rest on a cut-off row late in that half second got no tooltip
  // until it moved again (a click on the tray icon puts the icon's tooltip away, and the pointer moves quickly
  // onto a row of the transfers window that opened). So a row's tooltip that is due is noted on the GTK tooltip
  // state that owes it, and when that state is dropped, asked for again as a move of the pointer would ask: if
  // the pointer still rests where the tooltip was due and no click or key press came since (either puts a
  // tooltip away until the pointer moves). GTK thread only.
  struct DueTip {
    GtkWidget* view;  // null once the list is gone
    int x, y;         // the pointer on the screen
    guint32 time;     // of the pointer's move there
    DueTip(GtkWidget* list, int at_x, int at_y, guint32 at) : view(list), x(at_x), y(at_y), time(at) {
      g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    ~DueTip() {
      if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    DueTip(const DueTip&) = delete;
    DueTip& operator=(const DueTip&) = delete;
  };
  static constexpr const char* kDueTip = "ombrix-due-tip";

  // After a list answered GTK's query for the pointer: whether a tooltip is due where it moved. Queries without
  // a move (GTK showing the tooltip, or asking on its own) change nothing.
  static void note_due_tip(GtkWidget* view, GtkTooltip* tooltip, bool due) {
    GdkEvent* event = gtk_get_current_event();
    if (!event) return;
    double x = 0, y = 0;
    bool moved = (event->type == GDK_MOTION_NOTIFY || event->type == GDK_ENTER_NOTIFY) &&
                 gdk_event_get_root_coords(event, &x, &y);
    guint32 time = gdk_event_get_time(event);
    gdk_event_free(event);
    if (!moved) return;
    delete static_cast<DueTip*>(g_object_steal_data(G_OBJECT(tooltip), kDueTip));
    if (due)
      g_object_set_data_full(G_OBJECT(tooltip), kDueTip,
                             new DueTip(view, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), time),
                             &on_tooltip_state_dropped);
  }

  // GTK dropped the tooltip state that a row's tooltip was due on (it runs no tooltip then, shown or waited for).
  static void on_tooltip_state_dropped(gpointer data) {
    std::unique_ptr<DueTip> due(static_cast<DueTip*>(data));
    if (!due->view || !gtk_widget_get_mapped(due->view)) return;
    GdkDisplay* display = gtk_widget_get_display(due->view);
    if (gdk_display_is_closed(display) || !GDK_IS_X11_DISPLAY(display)) return;
    // The user time is that of the last click or key press; X server times wrap around, and the later of two
    // is the one less than half the range ahead.
    if (static_cast<gint32>(gdk_x11_display_get_user_time(display) - due->time) > 0) return;
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
    if (x == due->x && y == due->y) gtk_widget_trigger_tooltip_query(due->view);
  }

  // Keeps the event of the click being handled (the trigger of a menu it may open).
  void remember_click() {
    GdkEvent* event = gtk_get_current_event();
    if (!event) return;
    if (last_click_) gdk_event_free(last_click_);
    last_click_ = event;
  }

  static std::uint64_t key(const detail::TrayIcon& icon) {
    return (static_cast<std::uint64_t>(icon.window.value) << 32) | icon.id;
  }

  void show_tray(GtkStatusIcon* status, const detail::TrayIcon& icon, const detail::IconImage* image) {
    if (image)
      if (GdkPixbuf* pixbuf = pixbuf_of(*image)) {
        gtk_status_icon_set_from_pixbuf(status, pixbuf);
        g_object_unref(pixbuf);
      }
    gtk_status_icon_set_tooltip_text(status, utf8(icon.tip).c_str());
    gtk_status_icon_set_title(status, "Quillmere");
    follow_tips();
  }

  // A tooltip window that GTK shows for a tray icon (the icon's own window in the tray, which GTK makes the
  // tooltip's owner). This process has one tray icon.
  static bool is_tray_tip(GtkWidget* window) {
    if (std::string_view(G_OBJECT_TYPE_NAME(window)) != "GtkTooltipWindow") return false;
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(window));
    return owner && std::string_view(G_OBJECT_TYPE_NAME(owner)) == "GtkTrayIcon";
  }

  // Where a tooltip window on the screen that `wanted` picks is. GTK thread only.
  template <class Wanted>
  static std::optional<Rect> shown_tip(Wanted wanted) {
    std::optional<Rect> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it && !out; it = it->next) {
      GtkWidget* tip = GTK_WIDGET(it->data);
      GdkWindow* window = gtk_widget_get_window(tip);
      if (!window || !gtk_widget_get_mapped(tip) || std::string_view(G_OBJECT_TYPE_NAME(tip)) != "GtkTooltipWindow" ||
          !wanted(tip))
        continue;
      int x = 0, y = 0;
      gdk_window_get_origin(window, &x, &y);
      out = Rect{x, y, x + gdk_window_get_width(window), y + gdk_window_get_height(window)};
    }
    g_list_free(toplevels);
    return out;
  }

  // GTK places a tooltip with the size its window has at that moment: a tooltip that comes up within half a
  // second of the one before (the icon's, say) is shown in that one's window, whose new size for the new text
  // comes only after. And it resizes a tooltip on screen whose text changes with its top-left corner kept.
  // Either way a tooltip wider than the one before grows to the right, off the screen at its edge, and a second
  // line grows down over what it belongs to. So the tooltip windows are followed (from the first change of the
  // tray icon's text, or the first query of a list's tooltip, on), and a tray icon's or a list's tooltip that
  // takes a new size is placed again for it, as GTK would place it for that size.
  static void follow_tips() {
    constexpr const char* kFollowed = "ombrix-tip-followed";
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      GObject* window = G_OBJECT(it->data);
      if (std::string_view(G_OBJECT_TYPE_NAME(window)) != "GtkTooltipWindow" || g_object_get_data(window, kFollowed))
        continue;
      g_object_set_data(window, kFollowed, GINT_TO_POINTER(1));
      g_signal_connect(window, "size-allocate", G_CALLBACK(on_tip_resized), nullptr);
    }
    g_list_free(toplevels);
  }

  // The cursor's size as GTK counts it when it places a tooltip. `widget` is on the tooltip's screen.
  static int cursor_size(GtkWidget* widget) {
    int cursor = 0;
    g_object_get(gtk_widget_get_settings(widget), "gtk-cursor-theme-size", &cursor, nullptr);
    if (cursor == 0) cursor = static_cast<int>(gdk_display_get_default_cursor_size(gtk_widget_get_display(widget)));
    return cursor;
  }
  // How far GTK grows a tooltip's anchor for a tooltip asked for by the pointer: 4 pixels, more for a large
  // cursor.
  static int tip_padding(GtkWidget* widget) {
    // X11 reports the cursor's size in pixels.
    return std::max(4, cursor_size(widget) / gtk_widget_get_scale_factor(widget) - 32);
  }

  // Where GTK anchors a list's tooltip, in the list's top-level window, and how far it moves it sideways: as it
  // anchors any widget's. A tooltip asked for by the pointer: the widget grown by a padding; for a widget
  // taller than an icon with its padding (a list is) the pointer itself, as large as the cursor; else the widget,
  // moved towards a pointer more than 32 pixels off its middle. One asked for by the keyboard: the widget grown by
  // 4 pixels. (The row that the tooltip tells of plays no part.) Noted on the top-level window at each query that
  // gives a tooltip, right before GTK places it, for its size changes (`on_tip_resized`).
  struct TipAnchor {
    GdkRectangle rect;
    int dx = 0;
  };
  static constexpr const char* kTipAnchor = "ombrix-tip-anchor";

  static void note_tip_anchor(GtkWidget* widget, bool keyboard) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* top_window = gtk_widget_get_window(top);
    if (!GTK_IS_WINDOW(top) || !top_window) return;
    auto anchor = std::make_unique<TipAnchor>();
    GdkRectangle& rect = anchor->rect;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &rect.x, &rect.y);
    int padding = keyboard ? 4 : tip_padding(widget);
    rect = GdkRectangle{rect.x - padding, rect.y - padding, gtk_widget_get_allocated_width(widget) + 2 * padding,
                        gtk_widget_get_allocated_height(widget) + 2 * padding};
    if (!keyboard) {
      constexpr int kIconHeight = 48 + 8, kNearPointer = 32;
      int x = 0, y = 0;
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
      gdk_window_get_device_position(top_window, pointer, &x, &y, nullptr);
      if (rect.height > kIconHeight) {
        int cursor = cursor_size(widget);
        rect = GdkRectangle{x - 4, y - 4, cursor, cursor};
      } else {
        int off = x - (rect.x + rect.width / 2);
        anchor->dx = off > kNearPointer ? off - kNearPointer : off < -kNearPointer ? off + kNearPointer : 0;
      }
    }
    g_object_set_data_full(G_OBJECT(top), kTipAnchor, anchor.release(),
                           [](gpointer data) { delete static_cast<TipAnchor*>(data); });
  }

  // As GTK places a tooltip: centred below its anchor, above it when there is no room below, slid sideways into
  // the work area. A tray icon's anchor is the icon grown by the padding (GTK's shift towards a pointer more
  // than 32 pixels off the middle never happens on an icon); a list's is the one noted at its query.
  static void on_tip_resized(GtkWidget* tip, GdkRectangle*, gpointer) {
    GdkWindow* window = gtk_widget_get_window(tip);
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(tip));
    if (!window || !owner || !gtk_widget_get_visible(tip)) return;
    if (is_tray_tip(tip)) {
      int padding = tip_padding(GTK_WIDGET(owner));
      GtkAllocation icon;
      gtk_widget_get_allocation(GTK_WIDGET(owner), &icon);
      GdkRectangle anchor{icon.x - padding, icon.y - padding, icon.width + 2 * padding, icon.height + 2 * padding};
      gdk_window_move_to_rect(window, &anchor, GDK_GRAVITY_SOUTH, GDK_GRAVITY_NORTH,
                              GdkAnchorHints(GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE_X), 0, 0);
    } else if (auto* noted = static_cast<TipAnchor*>(g_object_get_data(G_OBJECT(owner), kTipAnchor))) {
      gdk_window_move_to_rect(window, &noted->rect, GDK_GRAVITY_SOUTH, GDK_GRAVITY_NORTH,
                              GdkAnchorHints(GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE_X), noted->dx, 0);
    }
  }

  Native* find(Window window) {
    auto it = natives_.find(window.value);
    return it == natives_.end() ? nullptr : &it->second;
  }
  // The window of ours that a widget belongs to (itself or its nearest ancestor that is one).
  std::optional<Window> window_of(GtkWidget* widget) {
    for (; widget; widget = gtk_widget_get_parent(widget))
      if (auto it = by_widget_.find(widget); it != by_widget_.end()) return it->second;
    return std::nullopt;
  }

  void forget(Window window) {
    std::vector<std::uint32_t> doomed{window.value};
    for (std::size_t i = 0; i < doomed.size(); ++i)
      for (const auto& [value, n] : natives_)
        if (n.parent.value == doomed[i]) doomed.push_back(value);
    for (auto value : doomed) {
      std::erase_if(by_widget_, [&](const auto& entry) { return entry.second.value == value; });
      natives_.erase(value);
    }
  }

  bool make_window(const detail::WindowInfo& info) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), utf8(info.text).c_str());
    gtk_window_set_wmclass(GTK_WINDOW(window), info.class_name.c_str(), info.class_name.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), (info.style & style::kSizingBorder) != 0);
    if (info.icon)
      if (GdkPixbuf* pixbuf = pixbuf_of(*info.icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
      }
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, info.client.width(), info.client.height());
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_window_set_default_size(GTK_WINDOW(window), std::max(info.client.width(), 1), std::max(info.client.height(), 1));
    gtk_window_move(GTK_WINDOW(window), info.rect.left, info.rect.top);
    gpointer w = pack(info.handle);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                       user::close(unpack(w));
                       return TRUE;
                     }),
                     w);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(window, "set-focus", G_CALLBACK(on_set_focus), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer w) -> gboolean {
                       detail::resized(unpack(w), e->width, e->height);
                       return FALSE;
                     }),
                     w);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window, "button-press-event", G_CALLBACK(on_right_click), this);
    natives_[info.handle.value] = Native{Kind::Custom, {}, window, fixed};
    by_widget_[window] = info.handle;
    if (info.style & style::kVisible) {
      gtk_widget_show_all(window);
    } else {
      gtk_widget_realize(window);  // on the desktop (for other processes to find) without being shown
    }
    return true;
  }

  bool make_control(const detail::WindowInfo& info) {
    Native* parent = find(info.parent);
    if (!parent) return false;
    Native n{info.kind, info.parent};
    std::string text = utf8(info.text);
    gpointer w = pack(info.handle);
    switch (info.kind) {
      case Kind::Static:
        n.widget = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(n.widget), (info.style & style::kStaticCenter) ? 0.5f : 0.0f);
        gtk_label_set_justify(GTK_LABEL(n.widget), (info.style & style::kStaticCenter) ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
        break;
      case Kind::Edit:
        n.widget = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(n.widget), text.c_str());
        g_signal_connect(n.widget, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer w) {
                           detail::text_edited(unpack(w), ombrix_core::text::utf16_from_utf8(gtk_entry_get_text(GTK_ENTRY(e))));
                         }),
                         w);
        break;
      case Kind::Button:
        n.widget = gtk_button_new_with_label(text.c_str());
        g_signal_connect(n.widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer w) { user::click(unpack(w)); }), w);
        if ((info.style & 0xF) == style::kButtonDefaultPush) {
          gtk_widget_set_can_default(n.widget, TRUE);
          gtk_style_context_add_class(gtk_widget_get_style_context(n.widget), "suggested-action");
        }
        break;
      case Kind::ListView: {
        n.store = gtk_list_store_new(1, G_TYPE_STRING);
        n.view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(n.store));
        g_object_unref(n.store);
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(n.view), FALSE);
        n.column = gtk_tree_view_column_new_with_attributes("Name", gtk_cell_renderer_text_new(), "text", 0, nullptr);
        gtk_tree_view_column_set_sizing(n.column, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_append_column(GTK_TREE_VIEW(n.view), n.column);
        // The tree view keeps its button presses to itself: it reports the right click itself.
        g_signal_connect(n.view, "button-press-event", G_CALLBACK(on_right_click), this);
        GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(n.view));
        gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
        g_signal_connect(selection, "changed", G_CALLBACK(+[](GtkTreeSelection* selection, gpointer w) {
                           GtkTreeModel* model = nullptr;
                           GtkTreeIter it;
                           int row = -1;
                           if (gtk_tree_selection_get_selected(selection, &model, &it)) {
                             GtkTreePath* path = gtk_tree_model_get_path(model, &it);
                             row = gtk_tree_path_get_indices(path)[0];
                             gtk_tree_path_free(path);
                           }
                           detail::list_selected(unpack(w), row);
                         }),
                         w);
        g_signal_connect(n.view, "row-activated",
                         G_CALLBACK(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer w) {
                           user::double_click_row(unpack(w), gtk_tree_path_get_indices(path)[0]);
                         }),
                         w);
        n.widget = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(n.widget), n.view);
        by_widget_[n.view] = info.handle;
        break;
      }
      case Kind::StatusBar:
        n.widget = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(n.widget), "statusbar");
        break;
      case Kind::Custom:
        n.widget = gtk_fixed_new();
        break;
    }
    gtk_widget_set_size_request(n.widget, std::max(info.rect.width(), 1), std::max(info.rect.height(), 1));
    gtk_fixed_put(GTK_FIXED(parent->fixed), n.widget, info.rect.left, info.rect.top);
    if (info.style & style::kVisible) gtk_widget_show_all(n.widget);
    if (info.kind == Kind::Button && (info.style & 0xF) == style::kButtonDefaultPush)
      gtk_window_set_default(GTK_WINDOW(parent->widget), n.widget);
    by_widget_[n.widget] = info.handle;
    natives_[info.handle.value] = n;
    return true;
  }

  // Tab, Enter and Escape go to the window that has the keyboard, as key presses; in our own controls they are
  // theirs alone (the dialog's keyboard handling moves the focus and presses the buttons), elsewhere (the
  // web view) the widget gets them as well.
  static gboolean on_key(GtkWidget* toplevel, GdkEventKey* event, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    std::uint32_t vk = 0;
    switch (event->keyval) {
      case GDK_KEY_Tab:
      case GDK_KEY_ISO_Left_Tab: vk = key::kTab; break;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter: vk = key::kReturn; break;
      case GDK_KEY_Escape: vk = key::kEscape; break;
      default: return FALSE;
    }
    GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(toplevel));
    auto target = backend->window_of(focused ? focused : toplevel);
    if (!target) return FALSE;
    post_message(*target, message::kKeyDown, vk, 0);
    Native* n = backend->find(*target);
    return n && n->kind != Kind::Custom;
  }

  static void on_set_focus(GtkWindow*, GtkWidget* widget, gpointer self) {
    if (!widget) return;
    if (auto window = static_cast<GtkBackend*>(self)->window_of(widget)) detail::focused(*window);
  }

  // Selects a tree view's row (-1: none).
  static void select_row(GtkWidget* view, int row) {
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view));
    if (row < 0) {
      gtk_tree_selection_unselect_all(selection);
      return;
    }
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
  }

  // A right click anywhere in a window: the context-menu message to its top-level window, naming the window
  // of ours under the pointer. A list first selects the row clicked (none below its rows).
  static gboolean on_right_click(GtkWidget* toplevel, GdkEventButton* event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
    auto* backend = static_cast<GtkBackend*>(self);
    backend->remember_click();
    GtkWidget* origin = gtk_get_event_widget(reinterpret_cast<GdkEvent*>(event));
    auto window = backend->window_of(origin ? origin : toplevel);
    if (!window) return FALSE;
    if (Native* n = backend->find(*window); n && n->view) {
      GtkTreeView* view = GTK_TREE_VIEW(n->view);
      GtkTreePath* path = nullptr;
      int row = -1;
      if (event->window == gtk_tree_view_get_bin_window(view) &&
          gtk_tree_view_get_path_at_pos(view, static_cast<int>(event->x), static_cast<int>(event->y), &path, nullptr,
                                        nullptr, nullptr) &&
          path) {
        row = gtk_tree_path_get_indices(path)[0];
        gtk_tree_path_free(path);
      }
      select_row(n->view, row);
    }
    Window top = *window;
    for (Native* n = backend->find(top); n && n->parent; n = backend->find(top)) top = n->parent;
    post_message(top, message::kContextMenu, window->value,
                 point_second(Point{static_cast<int>(event->x_root), static_cast<int>(event->y_root)}));
    return TRUE;
  }

  std::map<std::uint32_t, Native> natives_;
  std::map<GtkWidget*, Window> by_widget_;
  std::map<std::uint64_t, GtkStatusIcon*> tray_;
  std::map<std::uint32_t, GtkWidget*> menus_;
  std::map<std::uint32_t, GtkWidget*> boxes_;
  GdkEvent* last_click_ = nullptr;
};

}  // namespace

GtkWidget* client_area(Window window) { return the_backend ? the_backend->client_area(window) : nullptr; }

namespace {
// The GTK backend with WebKitGTK as the browser; none without a display.
std::unique_ptr<detail::Backend> make_if_display() {
  if (!x11_display_available()) return nullptr;
  auto backend = std::make_unique<GtkBackend>();
  the_backend = backend.get();
  webview::detail::install(webview::detail::make_webkit());
  return backend;
}

// Linked into a program, the GTK windows are there to be chosen at the first call (backend.hpp).
const bool offered = (detail::offer_drawn(&make_if_display), true);
}  // namespace

bool install() {
  auto backend = make_if_display();
  if (!backend) return false;
  detail::install(std::move(backend));
  return true;
}

}  // namespace ombrix_platform::ui::gtk
