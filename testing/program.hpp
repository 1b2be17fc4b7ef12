#pragma once
// The program as a process, for the tests that run it whole: `ombrix-windows` started on a home of its own
// (its profile, data and platform folders in one scratch folder), acted upon as a person does (the tray and
// Explorer through `ombrix-automate`, files through the mounted sync folder) and looked at through its log,
// its folders and the platform's registry.
//
// One per test; the test's own thread only. The executables' paths come from the build (OMBRIX_PROGRAM,
// OMBRIX_AUTOMATE).

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"


namespace ombrix_testing {

class ProgramHome {
 public:
  explicit ProgramHome(std::string_view name) : dir_(std::string(name)) {
    std::filesystem::create_directories(profile());
  }

  std::filesystem::path profile() const { return dir_ / "profile"; }
  std::filesystem::path root() const { return profile() / "Quillmere"; }
  std::filesystem::path data() const { return dir_ / "appdata" / "Quillmere"; }
  std::filesystem::path platform() const { return dir_ / "platform"; }
  std::filesystem::path log_file() const { return data() / "ombrix.log"; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // The variables that point the program at this home; headless windows unless `gui`.
  std::vector<std::string> environment(bool gui = false) const {
    std::vector<std::string> env{"USERPROFILE=" + profile().string(),
                                 "LOCALAPPDATA=" + (dir_ / "appdata").string(),
                                 "OMBRIX_PLATFORM_HOME=" + platform().string(), "QUILLMERE_TOKEN=",
                                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
    if (!gui) env.push_back("OMBRIX_PLATFORM_UI=headless");
    return env;
  }

  Process start(std::vector<std::string> args, bool gui = false) const {
    args.insert(args.begin(), OMBRIX_PROGRAM);
    return Process::spawn(std::move(args), {.environment = environment(gui)});
  }

  // The program's exit code and what it wrote to both streams, for a run that ends by itself.
  std::pair<int, std::string> run(const std::string& args) const {
    std::string env;
    for (const auto& e : environment()) env += quote(e) + " ";
    auto [status, out] = run_shell(fmt::format("env {}{} {} 2>&1", env, OMBRIX_PROGRAM, args));
    return {status, out};
  }

  // One request to the running program's automation socket: (ok, answer lines).
  std::pair<bool, std::string> automate(const std::vector<std::string>& fields) const {
    std::string command = "OMBRIX_PLATFORM_HOME=" + quote(platform().string()) + " " + OMBRIX_AUTOMATE;
    for (const auto& f : fields) command += " " + quote(f);
    auto [status, out] = run_shell(command + " 2>&1");
    return {status == 0, out};
  }

  std::string log() const { return slurp(log_file()); }
  // Whether the log holds a record with exactly this message.
  bool logged(std::string_view message) const {
    return log().find(fmt::format("message=\"{}\"\n", message)) != std::string::npos;
  }
  bool wait_logged(std::string_view message, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    return eventually([&] { return logged(message); }, deadline);
  }
  std::string connected_message() const { return fmt::format("sync root {} connected", root().string()); }

  // The sync-root registrations in the platform's registry, by id.
  std::vector<std::string> registrations() const {
    std::vector<std::string> ids;
    auto keys = platform() / "registry/HKEY_LOCAL_MACHINE/keys/SOFTWARE/keys/Microsoft/keys/Windows/keys/"
                             "CurrentVersion/keys/Explorer/keys/SyncRootManager/keys";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(keys, ec)) ids.push_back(e.path().filename().string());
    return ids;
  }

  // Whether a FUSE mount is served at the sync folder now.
  bool mounted() const {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    while (mounts >> device >> point && std::getline(mounts, rest))
      if (point == root().string()) return true;
    return false;
  }

  static std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static std::string quote(std::string_view text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  // The exit code of a wait status; -1 when the process did not exit by itself.
  static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

 private:
  ScratchDir dir_;
};

}  // namespace ombrix_testing
