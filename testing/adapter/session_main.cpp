// ombrix-adapter-session: one adapter session against a server, for the adapter's tests that kill it and for a
// person trying the adapter by hand.
//
//   ombrix-adapter-session --server URL --token TOKEN --root FOLDER --data FOLDER [--sweep-ms N]
//
// Its machine is the one of OMBRIX_PLATFORM_HOME: the root is served through a FUSE mount. It prints "ready"
// once connected (or "failed: {}" and exits 1), then waits for SIGTERM or SIGINT and quits as the program does
// (flush, vacuum, unregister when emptied), exiting 0.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ombrix-core/log/log.hpp"
#include "testing/adapter/session.hpp"

int main(int argc, char** argv) {
  // The signals are taken by this thread alone: every thread started later inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // As the program: OMBRIX_LOG sets the log filter ("info" when unset).
  if (const char* filter = std::getenv("OMBRIX_LOG")) ombrix_core::log::set_filter(ombrix_core::log::Filter::parse(filter));

  ombrix_testing::AdapterSession::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--server") {
      options.url = value;
    } else if (name == "--token") {
      options.token = value;
    } else if (name == "--root") {
      options.root = value;
    } else if (name == "--data") {
      options.data = value;
    } else if (name == "--sweep-ms") {
      options.sweep_every = std::chrono::milliseconds(std::strtoll(value.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: ombrix-adapter-session --server URL --token TOKEN --root FOLDER --data FOLDER\n");
      return 2;
    }
  }
  if (options.url.empty() || options.root.empty() || options.data.empty()) {
    std::fprintf(stderr, "usage: ombrix-adapter-session --server URL --token TOKEN --root FOLDER --data FOLDER\n");
    return 2;
  }
  ombrix_core::runtime::Runtime rt(4);
  int status = 0;
  {
    auto session = ombrix_testing::AdapterSession::connect(rt, options);
    if (!session) {
      std::printf("failed: %s\n", session.error().text.c_str());
      std::fflush(stdout);
      status = 1;
    } else {
      std::printf("ready\n");
      std::fflush(stdout);
      int signal = 0;
      sigwait(&stop, &signal);
      (*session)->quit();
    }
  }
  rt.shutdown();
  return status;
}
