#include "testing/platform/machine.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/host.hpp"
#include "platform/registry/store.hpp"

namespace ombrix_platform::testing {

namespace {

host::Settings settings(const std::filesystem::path& home, std::shared_ptr<registry::Registry> registry,
                        bool mount, std::chrono::milliseconds timeout, bool automation) {
  host::Settings s;
  s.home = home;
  s.registry = std::move(registry);
  s.mount = mount;
  s.callback_timeout = timeout;
  s.automation = automation;
  s.autostart = home / "config" / "autostart";  // never the person's own log-in programs
  return s;
}

// The default machine's home, removed when the process ends.
const std::filesystem::path& default_home() {
  static ombrix_testing::ScratchDir* home = new ombrix_testing::ScratchDir("ombrix-platform-home");
  static bool removed_at_exit = [] {
    std::atexit([] {
      host::stop();
      std::error_code ec;
      std::filesystem::remove_all(home->path(), ec);
    });
    return true;
  }();
  (void)removed_at_exit;
  return home->path();
}

}  // namespace

TestMachine::TestMachine(Serving serving, std::chrono::milliseconds callback_timeout, bool automation_socket)
    : registry_(std::make_shared<registry::Registry>()) {
  host::install(settings(home_.path(), registry_, serving == Serving::Mounted, callback_timeout, automation_socket));
}

TestMachine::~TestMachine() { install_default(); }

void TestMachine::install_default() {
  host::install(settings(default_home(), std::make_shared<registry::Registry>(), false, std::chrono::seconds(20), false));
}

bool TestMachine::can_mount(std::string* why) {
  if (::access("/dev/fuse", R_OK | W_OK) == 0) return true;
  if (why) *why = std::string("/dev/fuse is not usable: ") + std::strerror(errno);
  return false;
}

}  // namespace ombrix_platform::testing
