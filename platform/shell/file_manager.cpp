/*
 * Asks the desktop's file manager, over a private session-bus connection, to show a folder or an
 * item, and waits up to `kTimeoutMs` for the answer. Every failure is returned as a text reason
 * rather than thrown.
 */
#include "platform/shell/file_manager.hpp"

#include <dbus/dbus.h>

#include <cstdlib>
#include <mutex>

namespace ombrix_platform::shell {

namespace {
constexpr int kTimeoutMs = 5000;
}  // namespace

// An unset variable and an empty one both count as no desktop.
bool desktop() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

std::string ask_file_manager(Show what, std::string_view uri_text) {
  static std::once_flag threads;
  // Enables libdbus locking once per process, before any connection is made, because callers may
  // come from several threads.
  std::call_once(threads, [] { dbus_threads_init_default(); });
  DBusError error;
  dbus_error_init(&error);
  // A connection of this call's own: nothing else of the process shares it.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!bus) {
    std::string reason = error.message ? error.message : "cannot reach the session bus";
    dbus_error_free(&error);
    return reason;
  }
  // Without this, libdbus would end the whole process when the bus disconnects.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                   "org.freedesktop.FileManager1",
                                                   what == Show::Folder ? "ShowFolders" : "ShowItems");
  std::string reason;
  if (!call) {
    reason = "out of memory";
  } else {
    std::string uri(uri_text);
    const char* uri_value = uri.c_str();
    const char* startup_id = "";
    DBusMessageIter args, uris;
    dbus_message_iter_init_append(call, &args);
    // The && chain stops at the first allocation that fails; that failure is reported as "out of
    // memory".
    bool built = dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &uris) &&
                 dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &uri_value) &&
                 dbus_message_iter_close_container(&args, &uris) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &startup_id);
    // Only whether a reply arrived counts; its contents are never read.
    DBusMessage* reply = built ? dbus_connection_send_with_reply_and_block(bus, call, kTimeoutMs, &error) : nullptr;
    if (!built) reason = "out of memory";
    else if (!reply) reason = error.message ? error.message : "no answer";
    if (reply) dbus_message_unref(reply);
    dbus_message_unref(call);
  }
  dbus_error_free(&error);
  // A private connection must be closed before its last reference is dropped.
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return reason;
}

}  // namespace ombrix_platform::shell
