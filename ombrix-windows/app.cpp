/*
 * Runs start-up as a chain of checks, each reporting failure as an Exit value. `start` calls
 * `parse_args`, takes both folders from the environment, creates the data folder, opens the log
 * and takes the instance lock. It then loads the settings and calls `choose_boot`. The log and the
 * lock file live in the data folder, so it must exist first. `Host` supplies everything from the
 * process as function objects that tests replace. `init` turns an Exit into a message box and ends
 * the process.
 */
#include "ombrix-windows/app.hpp"

#include <cstdlib>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/log.hpp"

namespace ombrix_windows::app {
namespace {

namespace fs = std::filesystem;
namespace core_config = ombrix_core::config;
using ombrix_core::text::is_utf8;

constexpr std::string_view kProgramName = "ombrix-windows";
constexpr std::string_view kAbout = "Quillmere drive client — Windows";

// Every error exit uses code 2; only the help uses code 0.
std::unexpected<Exit> exit_with(std::string text) { return std::unexpected(Exit{2, std::move(text)}); }

// A folder named by an environment variable: none when it is not set, empty or not valid UTF-8.
std::optional<fs::path> folder_from(const std::optional<std::string>& value) {
  if (!value || value->empty() || !is_utf8(*value)) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

std::expected<Args, Exit> parse_args(std::span<const std::string> argv, const Environment& env) {
  // The parser would carry bytes that are not UTF-8 into the values and its texts.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // argv[0] is exempt here; a program name that is not UTF-8 falls back to kProgramName below.
    if (!is_utf8(argv[i])) return exit_with("invalid UTF-8 was detected in one or more arguments");
  }
  std::string name = argv.empty() ? std::string(kProgramName) : fs::path(argv[0]).filename().string();
  if (name.empty() || !is_utf8(name)) name = kProgramName;

  CLI::App app(std::string(kAbout), name);
  std::optional<std::string> server, token, config;
  bool unregister = false;
  app.add_option("--server", server, "the server to sign in to")->type_name("URL");
  app.add_option("--token", token, fmt::format("the bearer token (default: the environment variable {})",
                                               kTokenVariable))
      ->type_name("TOKEN");
  app.add_option("--config", config, "the settings file to read instead of ombrix.toml in the data folder")
      ->type_name("CONFIG");
  // A flag given twice, or with a value ("--unregister=false"), is refused as a repeated option is.
  app.add_flag("--unregister", unregister, "remove the sync root's registrations and exit")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();

  // The parser takes the arguments after the program's name, last first.
  std::vector<std::string> rest(argv.rbegin(), argv.rend());
  // After the reversal the program name is the last element, so pop_back removes it.
  if (!rest.empty()) rest.pop_back();
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // Help becomes an exit with code 0, which `init` shows in an information box rather than an
    // error box.
    return std::unexpected(Exit{0, app.help()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(Exit{0, app.help()});
  } catch (const CLI::ParseError& e) {
    return exit_with(e.what());
  }

  // The environment is read only when --token is absent. An empty value counts as unset, but a
  // value that is not UTF-8 is refused, not ignored.
  if (!token) {
    auto value = env(kTokenVariable);
    if (value && !value->empty()) {
      if (!is_utf8(*value)) return exit_with(fmt::format("invalid UTF-8 was detected in {}", kTokenVariable));
      token = std::move(value);
    }
  }
  Args args{std::move(server), std::move(token), std::nullopt, unregister};
  if (config) args.config = fs::path(*config);
  return args;
}

Boot choose_boot(const Args& args, const core_config::Features& features, const core_config::Session& saved) {
  if (args.server) {
    std::string server = ombrix_core::remote::normalize_server(*args.server);
    // Example: the saved URL is A, server_locked is on and --server gives B. The condition fails,
    // so B and any --token are both dropped, and the saved session or Ask follows.
    if (!features.server_locked || saved.url.empty() || server == saved.url) {
      if (args.token) return Boot{Boot::WithToken{std::move(server), *args.token}};
      return Boot{Boot::ServerOnly{std::move(server)}};
    }
  }
  // Ask keeps the saved URL even without a token, so the login dialog can offer it; with nothing
  // saved, it carries an empty string.
  if (!saved.url.empty() && !saved.token.empty()) return Boot{Boot::Saved{saved.url, saved.token}};
  return Boot{Boot::Ask{saved.url}};
}

std::optional<ombrix_core::os::Fd> take_instance_lock(const fs::path& file, const std::function<bool()>& tray_running,
                                                       const std::function<void(std::chrono::milliseconds)>& sleep) {
  // With kLockRetries at 120, this makes at most 121 attempts and 120 sleeps. tray_running is
  // asked after each failed attempt except the last, so a running tray ends the wait early.
  for (int attempt = 0;; ++attempt) {
    if (auto lock = ombrix_core::os::lock_file(file)) return std::move(*lock);
    if (attempt == kLockRetries || tray_running()) return std::nullopt;
    sleep(kLockRetryDelay);
  }
}

std::expected<Startup, Exit> start(const Host& host) {
  auto args = parse_args(host.argv, host.env);
  if (!args) return std::unexpected(std::move(args.error()));

  auto profile = folder_from(host.env("USERPROFILE"));
  if (!profile) return exit_with("no %USERPROFILE%");
  fs::path root = *profile / kFolderName;

  auto local = folder_from(host.env("LOCALAPPDATA"));
  if (!local) return exit_with("no %LOCALAPPDATA%");
  fs::path data = *local / kFolderName;
  if (auto made = ombrix_core::os::make_private_dir(data); !made) {
    return exit_with(fmt::format("{}: {}", data.string(), made.error().text));
  }

  if (auto logging = host.open_log(data); !logging) return exit_with(logging.error().text);

  auto lock = take_instance_lock(data / kLockFileName, host.tray_running, host.sleep);
  if (!lock) return exit_with(fmt::format("another instance is already running on {} — quit it first", root.string()));

  auto settings = config::AppConfig::load(args->config.value_or(data / core_config::kFileName));
  if (!settings) return exit_with(std::move(settings.error()));

  // This is checked after the lock and the settings, so when it fails the log is already open.
  if (args->token && !args->server) return exit_with("--token needs --server");

  Boot boot = choose_boot(*args, settings->features, core_config::load(data));
  return Startup{std::move(boot), std::move(root), std::move(data), std::move(*settings), args->unregister,
                 std::move(*lock)};
}

Host Host::process(int argc, const char* const* argv, std::function<bool()> tray_running) {
  Host host;
  host.argv.assign(argv, argv + argc);
  host.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  host.open_log = [](const fs::path& data) { return log::init(data); };
  host.tray_running = std::move(tray_running);
  host.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  return host;
}

void fail(const Boxes& boxes, std::string_view text) {
  boxes.error(text);
  std::exit(2);
}

Startup init(const Host& host, const Boxes& boxes) {
  auto startup = start(host);
  if (startup) return std::move(*startup);
  // Code 0 gets an information box and a zero exit status. Any other code goes to fail, which
  // never returns, so control cannot fall off the end.
  if (startup.error().code == 0) {
    boxes.info(startup.error().text);
    std::exit(0);
  }
  fail(boxes, startup.error().text);
}

}  // namespace ombrix_windows::app
