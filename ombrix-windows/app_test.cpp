/*
 * Exercises start-up from the command line to the held instance lock. parse_args turns argv and an
 * environment lookup into Args or an Exit. choose_boot picks the start mode from those Args, the
 * feature switches and the saved session. take_instance_lock retries a lock file with an injected
 * tray check and sleep. start chains these with the folder, log and settings steps. Inputs arrive
 * through plain functions (Environment, the Host callbacks), so the tests use real files in a
 * scratch folder but fake the environment, the tray and the waits, and init runs in death tests
 * because it ends the process.
 */
#include "ombrix-windows/app.hpp"

#include <cstdio>
#include <map>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-windows/log.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows::app {
namespace {

namespace fs = std::filesystem;
using ombrix_testing::ScratchDir;
using testing::HasSubstr;

using Variables = std::map<std::string, std::string>;

// Lookup over a fixed map, copied into the closure so the Environment outlives the map; a name not
// in the map reads as unset, while a name mapped to "" is present and empty.
Environment environment(const Variables& variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// argv as the program receives it: a fixed program path as argv[0], then the given arguments.
std::vector<std::string> command(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"/opt/quillmere/bin/ombrix-windows"};
  argv.insert(argv.end(), args);
  return argv;
}

// ---- The command line ----

struct ArgsCase {
  // Shown as the test's name, through PrintTo and the name generator.
  std::string_view name;
  std::vector<std::string> args;  // after the program's name
  // The only variables parse_args can see; every other name reads as unset.
  Variables env;
  std::expected<Args, Exit> result;  // an exit: its code, and a text that holds this one
};
void PrintTo(const ArgsCase& c, std::ostream* out) { *out << c.name; }

class ParseArgs : public testing::TestWithParam<ArgsCase> {};

// On success the four Args fields are compared one by one; on refusal the code must match exactly
// and the case's text need only be contained in the real message.
TEST_P(ParseArgs, TakesEachOptionOnceAndRefusesEverythingElse) {
  const ArgsCase& c = GetParam();
  // argv[0] carries only the program's name; the options start at index 1.
  std::vector<std::string> argv{"ombrix-windows"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto result = parse_args(argv, environment(c.env));
  if (c.result) {
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->server, c.result->server);
    EXPECT_EQ(result->token, c.result->token);
    EXPECT_EQ(result->config, c.result->config);
    EXPECT_EQ(result->unregister, c.result->unregister);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.result.error().code);
    EXPECT_THAT(result.error().text, HasSubstr(c.result.error().text));
  }
}

// A command-line refusal: exit code 2 and a part of its message.
std::unexpected<Exit> refused(std::string text) { return std::unexpected(Exit{2, std::move(text)}); }

// Both "--name value" and "--name=value" forms are taken. A token comes from QUILLMERE_TOKEN only
// when --token is absent and the variable is non-empty. Any unknown, short, positional, repeated
// or valued-flag argument, and any invalid UTF-8 in an argument or the variable, ends with code 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgs,
    testing::Values(
        ArgsCase{"Nothing", {}, {}, Args{}},
        ArgsCase{"EveryOption",
                 {"--server", "q.example", "--token=t0k", "--config", "my settings.toml", "--unregister"},
                 {},
                 Args{"q.example", "t0k", fs::path("my settings.toml"), true}},
        ArgsCase{"TokenFromTheEnvironment", {"--server", "q.example"}, {{"QUILLMERE_TOKEN", "env"}},
                 Args{"q.example", "env", std::nullopt, false}},
        ArgsCase{"TheOptionBeatsTheEnvironment", {"--token", "opt"}, {{"QUILLMERE_TOKEN", "env"}},
                 Args{std::nullopt, "opt", std::nullopt, false}},
        ArgsCase{"AnEmptyVariableIsNoToken", {}, {{"QUILLMERE_TOKEN", ""}}, Args{}},
        ArgsCase{"UnicodeValues", {"--server", "https://ü.example/ä"}, {},
                 Args{"https://ü.example/ä", std::nullopt, std::nullopt, false}},
        ArgsCase{"Version", {"--version"}, {}, refused("The following argument was not expected: --version")},
        ArgsCase{"ShortOption", {"-s", "q.example"}, {}, refused("not expected")},
        ArgsCase{"Positional", {"q.example"}, {}, refused("The following argument was not expected: q.example")},
        ArgsCase{"RepeatedOption", {"--server", "a", "--server=b"}, {},
                 refused("--server: At Most 1 required but received 2")},
        ArgsCase{"RepeatedFlag", {"--unregister", "--unregister"}, {},
                 refused("--unregister: At Most 1 required but received 2")},
        ArgsCase{"FlagWithAValue", {"--unregister=false"}, {}, refused("disallowed flag override")},
        ArgsCase{"MissingValue", {"--config"}, {}, refused("--config: 1 required CONFIG missing")},
        ArgsCase{"ValueNotUtf8", {"--server", "q.example\xff"}, {},
                 refused("invalid UTF-8 was detected in one or more arguments")},
        ArgsCase{"UnknownOptionNotUtf8", {"--s\xe9rver"}, {},
                 refused("invalid UTF-8 was detected in one or more arguments")},
        ArgsCase{"TokenVariableNotUtf8", {}, {{"QUILLMERE_TOKEN", "\xc3("}},
                 refused("invalid UTF-8 was detected in QUILLMERE_TOKEN")}),
    [](const testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

// Help is an exit with code 0 and wins even after valid options; its text must name the options
// and the variable but not the variable's current value, and must hold no terminal escape
// sequences.
TEST(ParseArgs, HelpNamesTheProgramItsOptionsAndTheVariableButNotItsValue) {
  for (std::string flag : {"-h", "--help"}) {
    auto result = parse_args(command({"--server", "q.example", flag}), environment({{"QUILLMERE_TOKEN", "s3cr3t"}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, 0);
    const std::string& help = result.error().text;
    for (std::string_view part : {"Quillmere drive client — Windows", "Usage: ombrix-windows", "--server URL",
                                  "--token TOKEN", "QUILLMERE_TOKEN", "--config CONFIG", "--unregister"}) {
      EXPECT_THAT(help, HasSubstr(part));
    }
    EXPECT_THAT(help, testing::Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(help, testing::Not(HasSubstr("\x1b[")));
  }
}

// ---- The start mode ----

struct BootCase {
  std::string_view name;
  // The command-line server and token, before normalization.
  std::optional<std::string> server, token;
  bool server_locked;
  // The session read from the data folder's settings.
  ombrix_core::config::Session saved;
  Boot boot;
};
void PrintTo(const BootCase& c, std::ostream* out) { *out << c.name; }

class ChooseBoot : public testing::TestWithParam<BootCase> {};

// Only server_locked varies; the second feature switch is false and the Args carry no --config and
// no --unregister.
TEST_P(ChooseBoot, FollowsTheCommandLineWhenItsServerIsAllowedElseTheSavedSession) {
  const BootCase& c = GetParam();
  Args args{c.server, c.token, std::nullopt, false};
  EXPECT_EQ(choose_boot(args, {c.server_locked, false}, c.saved), c.boot);
}

const ombrix_core::config::Session kSaved{"https://q.example", "saved-token", false};
const ombrix_core::config::Session kSavedUrlOnly{"https://q.example", "", false};

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseBoot,
    testing::Values(
        BootCase{"NothingAtAll", {}, {}, false, {}, Boot{Boot::Ask{""}}},
        BootCase{"SavedServerWithoutToken", {}, {}, false, kSavedUrlOnly, Boot{Boot::Ask{"https://q.example"}}},
        BootCase{"SavedSession", {}, {}, false, kSaved, Boot{Boot::Saved{"https://q.example", "saved-token"}}},
        BootCase{"ServerAndTokenNormalized", " other.example/ ", "t", false, kSaved,
                 Boot{Boot::WithToken{"https://other.example", "t"}}},
        BootCase{"ServerOnlyNeverUsesTheSavedToken", "https://q.example", {}, false, kSaved,
                 Boot{Boot::ServerOnly{"https://q.example"}}},
        BootCase{"LockedToAnotherServerFallsBackToTheSavedSession", "other.example", "t", true, kSaved,
                 Boot{Boot::Saved{"https://q.example", "saved-token"}}},
        BootCase{"LockedToAnotherServerWithoutSavedToken", "other.example", "t", true, kSavedUrlOnly,
                 Boot{Boot::Ask{"https://q.example"}}},
        BootCase{"LockedSameServerAfterNormalization", "q.example/", "t", true, kSaved,
                 Boot{Boot::WithToken{"https://q.example", "t"}}},
        BootCase{"LockedComparesBytes", "https://Q.example", "t", true, kSaved,
                 Boot{Boot::Saved{"https://q.example", "saved-token"}}},
        BootCase{"LockedWithNothingSaved", "q.example", {}, true, {}, Boot{Boot::ServerOnly{"https://q.example"}}}),
    [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// ---- The single-instance lock ----

// Another process that holds "instance.lock" until it is told to let go.
class OtherInstance {
 public:
  // Forks a child that takes the lock on `file`, reports 'y' or 'n' through the ready pipe, then
  // blocks reading the release pipe; the parent waits for that byte, so construction returns only
  // once the child holds the lock, and throws otherwise.
  explicit OtherInstance(const fs::path& file) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);  // else the child itself keeps the release pipe open and never sees its end
      // Held until the child ends; it ends with _exit, so this copy of the test process runs no
      // exit handlers and flushes no inherited stdio buffers.
      auto lock = ombrix_core::os::lock_file(file);
      char byte = lock ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Blocks until the child has written; a child that died first gives end of file, a 0-byte
    // read, and the constructor throws.
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1 || byte != 'y') throw std::runtime_error("the other instance has no lock");
    ::close(ready[0]);
    // Kept open: closing it is the child's signal to let go.
    release_ = release[1];
  }
  // Ends the child even when a test stops early, so the lock never outlives the test.
  ~OtherInstance() { quit(); }

  // Ends the other process and waits until it is gone.
  void quit() {
    // pid_ becomes -1 after the first call, so an explicit quit followed by the destructor does
    // nothing twice.
    if (pid_ <= 0) return;
    ::close(release_);
    // Once release_ is closed the child's read sees end of file, so waitpid returns after it has
    // exited and dropped the lock.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Counts of the two callbacks given to take_instance_lock.
struct LockWaits {
  int asked = 0;  // how often the running-instance test was made
  int slept = 0;
};

// With a tray running, the first failed attempt asks once and gives up without sleeping.
TEST(InstanceLock, IsRefusedAtOnceWhileAnotherInstanceShowsItsTray) {
  ScratchDir data;
  OtherInstance other(data / "instance.lock");
  LockWaits w;
  auto lock = take_instance_lock(
      data / "instance.lock", [&] { return ++w.asked, true; }, [&](auto) { ++w.slept; });
  EXPECT_FALSE(lock.has_value());
  EXPECT_EQ(w.asked, 1);
  EXPECT_EQ(w.slept, 0);
}

// Trace: attempt 1 fails, ask 1, sleep 1; attempt 2 fails, ask 2, sleep 2 ends the other instance;
// attempt 3 succeeds, so both counts stay at 2.
TEST(InstanceLock, WaitsForAnInstanceWithoutTrayAndTakesTheLockOnceItEnds) {
  ScratchDir data;
  OtherInstance other(data / "instance.lock");
  LockWaits w;
  auto lock = take_instance_lock(
      data / "instance.lock", [&] { return ++w.asked, false; },
      [&](std::chrono::milliseconds delay) {
        // Every wait between attempts is 500 ms.
        EXPECT_EQ(delay, std::chrono::milliseconds(500));
        if (++w.slept == 2) other.quit();
      });
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(w.slept, 2);
  EXPECT_EQ(w.asked, 2);

  // Held now: any other opener is refused, in this process too, and no started program inherits it.
  EXPECT_FALSE(ombrix_core::os::lock_file(data / "instance.lock").has_value());
  // ls lists its own descriptors, inherited through the shell this process starts; no link to
  // instance.lock shows the lock's descriptor is closed on exec.
  auto [status, listing] = ombrix_testing::run_shell("ls -l /proc/self/fd");
  EXPECT_EQ(status, 0);
  EXPECT_THAT(listing, testing::Not(HasSubstr("instance.lock"))) << listing;
}

// 121 attempts with 120 waits of 500 ms between them, about a minute; the last failure is followed
// by neither a tray check nor a sleep.
TEST(InstanceLock, GivesUpAfter121AttemptsAndAsksForTheTrayAfterEachButTheLast) {
  ScratchDir data;
  OtherInstance other(data / "instance.lock");
  LockWaits w;
  auto lock = take_instance_lock(
      data / "instance.lock", [&] { return ++w.asked, false; }, [&](auto) { ++w.slept; });
  EXPECT_FALSE(lock.has_value());
  EXPECT_EQ(w.slept, 120);
  EXPECT_EQ(w.asked, 120);
}

// ---- Start-up as a whole ----

// A start in a scratch folder: "profile" and "local" stand for USERPROFILE and LOCALAPPDATA.
class Start : public testing::Test {
 public:
  fs::path profile() const { return home_ / "profile"; }
  fs::path local() const { return home_ / "local"; }
  // The data folder holds ombrix.toml, ombrix.log and instance.lock; start makes it but leaves the
  // sync root under profile unmade.
  fs::path data() const { return local() / "Quillmere"; }
  fs::path root() const { return profile() / "Quillmere"; }

  // env is copied at this call, so later edits reach only hosts built after them; the tray counts
  // as running, so a held lock is refused at once, and sleeps return immediately.
  Host host(std::vector<std::string> argv) {
    Host h;
    h.argv = std::move(argv);
    h.env = environment(env);
    // Keeps the real rotation and opening, and reports only success or the open error.
    h.open_log = [](const fs::path& data) -> ombrix_core::IoResult<void> {
      auto sink = log::open(data);  // rotated and opened as at a real start; not installed
      if (!sink) return std::unexpected(sink.error());
      return {};
    };
    h.tray_running = [] { return true; };
    h.sleep = [](auto) {};
    return h;
  }

  ScratchDir home_;
  // Its initializer calls profile() and local(), which read home_, so home_ must stay declared
  // before env.
  Variables env{{"USERPROFILE", profile().string()}, {"LOCALAPPDATA", local().string()}};
};

TEST_F(Start, FailsAtTheFirstStepThatFailsWithItsTextAndCode) {
  struct Case {
    std::string_view name;
    std::vector<std::string> argv;
    std::function<void(Start&)> setup;
    Exit exit;  // the text: exactly, or "*" and a part of it
  };
  // A setup that drops one variable from the fixture's env.
  auto without = [](std::string name) { return [name](Start& s) { s.env.erase(name); }; };
  // Ordered as start's steps: help and argument errors come even without USERPROFILE; an empty or
  // non-UTF-8 USERPROFILE counts as absent; a bad settings file fails before "--token needs
  // --server"; a token from QUILLMERE_TOKEN needs --server just as --token does.
  const Case cases[] = {
      {"help before anything else", command({"--help"}), without("USERPROFILE"), {0, "*Usage: ombrix-windows"}},
      {"command line before the folders", command({"--version"}), without("USERPROFILE"),
       {2, "The following argument was not expected: --version"}},
      {"no profile folder", command({}), without("USERPROFILE"), {2, "no %USERPROFILE%"}},
      {"profile folder not Unicode", command({}), [](Start& s) { s.env["USERPROFILE"] = "/home/\xe9"; },
       {2, "no %USERPROFILE%"}},
      {"profile folder empty", command({}), [](Start& s) { s.env["USERPROFILE"] = ""; }, {2, "no %USERPROFILE%"}},
      {"no application-data folder", command({}), without("LOCALAPPDATA"), {2, "no %LOCALAPPDATA%"}},
      {"data folder cannot be made", command({}),
       [](Start& s) { ombrix_testing::write_file(s.local(), "a file where the folder should be"); },
       {2, "*/local/Quillmere: Not a directory (os error 20)"}},
      {"log cannot be opened", command({}),
       [](Start& s) { fs::create_directories(s.data() / "ombrix.log"); }, {2, "Is a directory (os error 21)"}},
      {"settings invalid, before the token check", command({"--token", "t"}),
       [](Start& s) {
         fs::create_directories(s.data());
         ombrix_testing::write_file(s.data() / "ombrix.toml", "[windows]\nrefresh_sec = 1\n");
       },
       {2, "*unknown field `refresh_sec`"}},
      {"settings named by --config unreadable", command({"--config", "."}), nullptr, {2, "not a regular file"}},
      {"token from the environment without a server", command({}),
       [](Start& s) { s.env["QUILLMERE_TOKEN"] = "t"; }, {2, "--token needs --server"}},
  };
  // env is restored right after the start and local() removed at the end, so every case begins
  // with the fixture's variables and no data folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variables saved_env = env;
    if (c.setup) c.setup(*this);
    auto result = start(host(c.argv));
    env = saved_env;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.exit.code);
    // A leading '*' marks a part of the message; otherwise the whole text must match.
    if (c.exit.text.starts_with('*')) {
      EXPECT_THAT(result.error().text, HasSubstr(c.exit.text.substr(1)));
    } else {
      EXPECT_EQ(result.error().text, c.exit.text);
    }
    fs::remove_all(local());
  }
}

// A log one byte past kRotateAbove is rotated to ombrix.log.1 and a new ombrix.log opened before
// the lock is tried; the held lock then fails the start with code 2 and the sync root's path.
TEST_F(Start, ALockHeldElsewhereFailsTheStartAfterTheLogWasRotatedAndOpened) {
  fs::create_directories(data());
  ombrix_testing::write_file(data() / "ombrix.log", std::string(log::kRotateAbove + 1, 'x'));
  OtherInstance other(data() / "instance.lock");

  auto result = start(host(command({"--unregister"})));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (Exit{2, "another instance is already running on " + root().string() +
                                          " — quit it first"}));
  EXPECT_EQ(fs::file_size(data() / "ombrix.log.1"), log::kRotateAbove + 1);
  EXPECT_TRUE(fs::exists(data() / "ombrix.log"));
}

// The saved session has a token and server_locked is set, so a different --server is ignored and
// the saved session boots; refresh_secs 3 comes back as written, and the result keeps the lock
// held.
TEST_F(Start, GivesTheFoldersSettingsAndStartModeAndKeepsTheLock) {
  fs::create_directories(data());
  ombrix_testing::write_file(data() / "ombrix.toml",
                             "[session]\nurl = \"https://q.example\"\ntoken = \"saved\"\n\n"
                             "[windows]\nrefresh_secs = 3\n\n[features]\nserver_locked = true\n");
  ombrix_testing::write_file(home_ / "other.toml", "[windows]\nautostart = true\n");

  auto result = start(host(command({"--server", "elsewhere.example", "--token", "t"})));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->root, root());
  EXPECT_EQ(result->data, data());
  EXPECT_EQ(result->boot, (Boot{Boot::Saved{"https://q.example", "saved"}})) << "the server is locked";
  EXPECT_EQ(result->config.windows.refresh_secs, 3u);
  EXPECT_TRUE(result->config.features.server_locked);
  EXPECT_FALSE(result->unregister);
  EXPECT_FALSE(fs::exists(root())) << "the sync-root folder is made later, by the main task";
  EXPECT_FALSE(ombrix_core::os::lock_file(data() / "instance.lock").has_value());

  // --config replaces the data folder's settings, not its session; a missing one is the defaults.
  result->instance_lock.reset();
  // other.toml has no [features], so server_locked falls back to false, while the session still
  // comes from the data folder's ombrix.toml.
  auto other = start(host(command({"--config", (home_ / "other.toml").string(), "--unregister"})));
  ASSERT_TRUE(other.has_value()) << other.error().text;
  EXPECT_TRUE(other->config.windows.autostart);
  EXPECT_FALSE(other->config.features.server_locked);
  EXPECT_TRUE(other->unregister);
  EXPECT_EQ(other->boot, (Boot{Boot::Saved{"https://q.example", "saved"}}));
  other->instance_lock.reset();
  // No such file exists, and a missing settings file gives the defaults.
  auto missing = start(host(command({"--config", (home_ / "missing.toml").string()})));
  ASSERT_TRUE(missing.has_value()) << missing.error().text;
  EXPECT_EQ(missing->config, config::AppConfig{});
}

// Neither local nor its Quillmere folder exists in the scratch home, so start makes both, each
// with mode 0700.
TEST_F(Start, MakesTheDataFolderAndItsMissingParentsOwnerOnly) {
  auto result = start(host(command({})));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  for (const fs::path& folder : {local(), data()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Masks off the file-type bits, keeping the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(result->boot, (Boot{Boot::Ask{""}}));
}

// `init` shows the exit in its box and ends the process with its code.
TEST_F(Start, InitShowsHelpInAnInformationBoxAndErrorsInAnErrorBox) {
  // An information box, then an error box; each writes a prefix and the text to stderr, which
  // EXPECT_EXIT matches against a regex in the child it forks.
  Boxes boxes{[](std::string_view text) { std::fprintf(stderr, "information box: %.*s", int(text.size()), text.data()); },
              [](std::string_view text) { std::fprintf(stderr, "error box: %.*s", int(text.size()), text.data()); }};
  EXPECT_EXIT(init(host(command({"--help"})), boxes), testing::ExitedWithCode(0),
              "^information box: Quillmere drive client");
  // The anchors require stderr to be exactly this one box with the bare message.
  EXPECT_EXIT(init(host(command({"--version"})), boxes), testing::ExitedWithCode(2),
              "^error box: The following argument was not expected: --version$");
  // Erased before host() copies env, so this start lacks LOCALAPPDATA.
  env.erase("LOCALAPPDATA");
  EXPECT_EXIT(init(host(command({})), boxes), testing::ExitedWithCode(2), "^error box: no %LOCALAPPDATA%$");
}

}  // namespace
}  // namespace ombrix_windows::app
