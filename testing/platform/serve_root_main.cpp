// ombrix-serve-root: a program whose platform serves sync roots, for the tests that kill one.
//
//   ombrix-serve-root register ROOT   registers ROOT as a sync root (the platform serves it) and waits
//   ombrix-serve-root start           starts the platform (it serves every root registered) and waits
//
// Its machine is the one of OMBRIX_PLATFORM_HOME. It prints "ready" once the roots are served, then waits for
// SIGTERM or SIGINT and ends normally (the platform unmounts what it served), or for SIGUSR1, on which it ends
// with std::quick_exit while its log is held up for good (a write to it never returns), as a program that gave
// up waiting for its own clean-up does.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ombrix-core/log/log.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/path.hpp"

namespace sync_root = ombrix_platform::sync_root;
namespace win32 = ombrix_platform::win32;

namespace {

// A log whose file stopped answering: a write never returns.
struct HeldUpLog : ombrix_core::log::Sink {
  void write(const ombrix_core::log::Record&) override {
    for (;;) ::pause();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The signals are taken by this thread alone: every thread the platform starts inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string mode = argc > 1 ? argv[1] : "";
  win32::Hresult hr = win32::kInvalidArg;
  if (mode == "register" && argc == 3) {
    sync_root::SyncRootInfo info{.id = u"ServeRoot!test", .path = win32::platform_path(argv[2]),
                                 .display_name_resource = u"Test", .version = u"1"};
    hr = sync_root::register_sync_root(info);
  } else if (mode == "start" && argc == 2) {
    std::vector<sync_root::SyncRootInfo> roots;
    hr = sync_root::get_current_sync_roots(&roots);
  } else {
    std::fprintf(stderr, "usage: ombrix-serve-root register ROOT | start\n");
    return 2;
  }
  if (win32::failed(hr)) {
    std::fprintf(stderr, "ombrix-serve-root: %s\n", win32::hresult_text(hr).c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  if (signal == SIGUSR1) {
    ombrix_core::log::set_sink(std::make_shared<HeldUpLog>());
    std::quick_exit(0);
  }
  return 0;
}
