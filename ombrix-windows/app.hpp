#pragma once
// Start-up: the command line, the program's two folders, the log, the single-instance lock, the settings,
// the saved session and the start mode, in that order, in one pass.
//
// Start-up never returns an error: there is no tray icon yet and no other way to reach the user, so every
// failure is shown in a message box and ends the process (`init`, `fail`). The steps themselves (`start`)
// return the exit instead, so that tests can see each text and code. Everything here runs on the main
// thread before any other thread of the program exists.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix-core/config/config.hpp"
#include "ombrix-core/io_error.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-windows/config.hpp"

namespace ombrix_windows::app {

// The environment variable that gives the token when --token is absent; set but empty counts as absent.
inline constexpr const char* kTokenVariable = "QUILLMERE_TOKEN";
// The folder of the sync root under USERPROFILE, and of the program's data under LOCALAPPDATA.
inline constexpr std::string_view kFolderName = "Quillmere";
inline constexpr std::string_view kLockFileName = "instance.lock";
// Taking the lock: one attempt, then up to this many retries this far apart (about a minute in all).
inline constexpr int kLockRetries = 120;
inline constexpr std::chrono::milliseconds kLockRetryDelay{500};

// The command line. Every option at most once; no positional arguments, no short options, no version
// option; -h/--help shows the help.
struct Args {
  std::optional<std::string> server;           // --server URL
  std::optional<std::string> token;            // --token TOKEN, else QUILLMERE_TOKEN
  std::optional<std::filesystem::path> config; // --config CONFIG: the settings file instead of the data folder's
  bool unregister = false;                     // --unregister: remove the registrations and exit
};

// How the program starts. The `url` of every mode is the tray's initial server (what the login dialog
// offers).
struct Boot {
  struct WithToken {  // server and token from the command line: sign in at once
    std::string url, token;
    friend bool operator==(const WithToken&, const WithToken&) = default;
  };
  struct Saved {  // the saved server and token: sign in at once
    std::string url, token;
    friend bool operator==(const Saved&, const Saved&) = default;
  };
  struct ServerOnly {  // a server from the command line without a token: open the login dialog at once
    std::string url;
    friend bool operator==(const ServerOnly&, const ServerOnly&) = default;
  };
  struct Ask {  // nothing to sign in with: wait for the tray's Login; `url` is the saved server ("" if none)
    std::optional<std::string> url;
    friend bool operator==(const Ask&, const Ask&) = default;
  };
  std::variant<WithToken, Saved, ServerOnly, Ask> mode;
  friend bool operator==(const Boot&, const Boot&) = default;
};

// What start-up hands the main task; it lives as long as the process.
struct Startup {
  Boot boot;
  std::filesystem::path root;  // the sync-root folder, USERPROFILE\Quillmere (not created here)
  std::filesystem::path data;  // the data folder, LOCALAPPDATA\Quillmere (created here)
  config::AppConfig config;
  bool unregister = false;
  ombrix_core::os::Fd instance_lock;  // "instance.lock" in `data`, held until the process ends
};

// How start-up ends the process instead: code 0 is the help (an information box), any other code an error
// (an error box).
struct Exit {
  int code = 2;
  std::string text;
  friend bool operator==(const Exit&, const Exit&) = default;
};

// An environment variable's raw bytes; none when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// What start-up reads from the process and asks of the desktop; replaced in tests.
struct Host {
  std::vector<std::string> argv;  // argv[0] names the program
  Environment env;
  // Sets up the log of the data folder (`log::init`); the system's error when the file cannot be opened.
  std::function<ombrix_core::IoResult<void>(const std::filesystem::path& data)> open_log;
  // True when another instance already shows its tray window, so that waiting for its lock is pointless.
  std::function<bool()> tray_running;
  std::function<void(std::chrono::milliseconds)> sleep;

  // This process: its arguments and environment, `log::init`, and a real sleep; `tray_running` as given.
  static Host process(int argc, const char* const* argv, std::function<bool()> tray_running);
};

// The message boxes of start-up, each returning when the user has closed it (title "Quillmere", no owner).
struct Boxes {
  std::function<void(std::string_view text)> info;
  std::function<void(std::string_view text)> error;
};

// Parses the command line against `Args`. Refused with code 2 (the parser's text): an unknown option or
// argument, a missing value, an option given twice, and any argument (or the token from the environment)
// that is not valid UTF-8. The help is code 0 with the help text, which names QUILLMERE_TOKEN but never
// shows its value.
std::expected<Args, Exit> parse_args(std::span<const std::string> argv, const Environment& env);

// The start mode. A --server is used when the `server_locked` feature is off, nothing is saved, or its
// normalized form equals the saved URL byte for byte; with --token it signs in at once, without it the
// login dialog opens. Otherwise a saved URL and token sign in; otherwise the program waits for Login. A
// server that may not be used is dropped silently, with its token.
Boot choose_boot(const Args& args, const ombrix_core::config::Features& features,
                 const ombrix_core::config::Session& saved);

// Takes "instance.lock" at `file`: one attempt, then up to `kLockRetries` more, `kLockRetryDelay` apart,
// given up at once when `tray_running` says another instance shows its tray (asked after each failed
// attempt but the last). None when no attempt succeeded.
std::optional<ombrix_core::os::Fd> take_instance_lock(const std::filesystem::path& file,
                                                       const std::function<bool()>& tray_running,
                                                       const std::function<void(std::chrono::milliseconds)>& sleep);

// Every step of start-up, in order; the first failure is the exit:
//   command line (help: 0, errors: 2), "no %USERPROFILE%", "no %LOCALAPPDATA%", "{data folder}: {error}",
//   the log's open error, "another instance is already running on {root} — quit it first", the settings'
//   error, "--token needs --server".
// A failed start has already rotated and opened the log when it got that far.
std::expected<Startup, Exit> start(const Host& host);

// Shows `text` in an error box and ends the process with code 2.
[[noreturn]] void fail(const Boxes& boxes, std::string_view text);

// `start`, showing its exit in the box of its kind and ending the process with its code.
Startup init(const Host& host, const Boxes& boxes);

}  // namespace ombrix_windows::app
