// The adapter end to end: a session (ombrix-adapter-session, doing the program's connect steps) serves the sync
// folder through a FUSE mount against the test server, and real programs (ls, cat, cp, vim, the shell, mkdir,
// rm, mv, setfattr, sqlite3) work in it. Kept few; the cases live in the in-process tests beside each module.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/activity.hpp"
#include "testing/adapter/mounted_session.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/files.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows::adapter {
namespace {

namespace fs = std::filesystem;
using ombrix_platform::testing::TestMachine;
using ombrix_testing::eventually;
using ombrix_testing::Process;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& file, std::string_view content, std::optional<std::int64_t> mtime = std::nullopt) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  if (mtime) {
    struct ::timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
}

class MountedAdapter : public testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_FUSE();
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (session_) stop();
  }

  // Starts the session process and waits until it is connected. With `log`, its records of `filter` go
  // there. The session sweeps the tree at its start and then every `sweep_every`.
  void start(fs::path log = {}, std::string filter = "info",
             std::chrono::milliseconds sweep_every = std::chrono::seconds(30)) {
    session_.emplace(Process::spawn({OMBRIX_ADAPTER_SESSION, "--server", url_, "--token", server_.token(),
                                     "--root", root_.string(), "--data", data_.string(), "--sweep-ms",
                                     std::to_string(sweep_every.count())},
                                    {.capture_stdout = true,
                                     .environment = {"OMBRIX_PLATFORM_HOME=" + home_.string(), "OMBRIX_LOG=" + filter},
                                     .log = std::move(log)}));
    auto line = session_->read_line(std::chrono::seconds(60));
    ASSERT_EQ(line, std::optional<std::string>("ready"));
  }
  // Quits the session as the program does; its exit status.
  int stop() {
    int status = session_->stop(std::chrono::seconds(60));
    session_.reset();
    return status;
  }
  // Kills the session and waits until its mount answers nothing any more.
  void kill_session() {
    ASSERT_TRUE(ombrix_testing::crash(*session_, root_));
    session_.reset();
  }

  std::pair<int, std::string> sh(const std::string& command) { return ombrix_testing::run_shell(command); }
  std::string at(std::string_view rel) const { return (root_ / rel).string(); }
  // What the platform says of an item: "placeholder,in-sync,partial" and the like.
  std::string state(std::string_view rel) {
    return sh("getfattr --only-values -n user.placeholder " + at(rel) + " 2>/dev/null").second;
  }
  // The backing file of an item, where the platform keeps its data.
  fs::path backing(std::string_view rel) const {
    for (const auto& id : fs::directory_iterator(home_ / "roots")) return id.path() / "files" / rel;
    return {};
  }
  int requests(std::string_view method, std::string_view endpoint, std::string_view path) {
    int n = 0;
    for (const auto& r : server_.requests())
      n += r.method == method && r.path == endpoint && r.query_value("path") == std::string(path);
    return n;
  }
  // Whether the session's journal is empty, as its ledger holds it.
  bool journal_empty() {
    return sh("sqlite3 " + ledger() + " 'SELECT count(*) FROM journal'").second == "0\n";
  }
  std::string ledger() const { return (data_ / "ombrix.db").string(); }
  bool server_has(std::string_view rel, std::string_view content) {
    auto file = server_.root() / rel;
    return fs::is_regular_file(file) && slurp(file) == content;
  }

  ombrix_testing::QuillmereServer server_;
  std::string url_ = server_.url();  // the server's address as the session is given it
  ombrix_testing::ScratchDir dir_{"ombrix-adapter-e2e"};
  fs::path home_ = dir_ / "home", root_ = dir_ / "Quillmere", data_ = dir_ / "data";
  std::optional<Process> session_;
};

TEST_F(MountedAdapter, ProgramsSeeTheServersTreeAsPlaceholdersAndReadItOnDemand) {
  std::string content(100'000, 'q');
  spit(server_.root() / "a.txt", content, 1'600'000'000);
  spit(server_.root() / "docs" / "b.txt", "bee");
  start();

  auto [status, listing] = sh("ls -l --time-style=+%s " + at(""));
  ASSERT_EQ(status, 0);
  EXPECT_THAT(listing, testing::HasSubstr(" 100000 1600000000 a.txt"));
  EXPECT_THAT(listing, testing::MatchesRegex("(.|\n)*\nd[^\n]* docs\n(.|\n)*"));
  EXPECT_EQ(state("a.txt"), "placeholder,in-sync,partial");
  EXPECT_FALSE(ombrix_platform::testing::holds_data(backing("a.txt"))) << "no byte is on the disk before a read";
  EXPECT_EQ(requests("GET", "/api/files/cat", "/a.txt"), 0);

  EXPECT_EQ(sh("cat " + at("a.txt")).second, content);
  EXPECT_EQ(sh("cat " + at("a.txt")).second, content);
  EXPECT_EQ(requests("GET", "/api/files/cat", "/a.txt"), 1);
  EXPECT_EQ(state("a.txt"), "placeholder,in-sync");
  EXPECT_EQ(sh("cat " + at("docs/b.txt")).second, "bee");
}

TEST_F(MountedAdapter, NewAndEditedFilesAreUploaded) {
  spit(server_.root() / "edit.txt", "one two three\n");
  spit(dir_ / "local.bin", std::string(50'000, 'l'));
  start();

  ASSERT_EQ(sh("cp " + (dir_ / "local.bin").string() + " " + at("copied.bin")).first, 0);
  ASSERT_EQ(sh("printf 'made here' > " + at("new.txt")).first, 0);
  ASSERT_EQ(sh("vim -u NONE -N -es -c 'set backupcopy=no' -c '%s/two/TWO/' -c 'wq' " + at("edit.txt")).first, 0);
  EXPECT_TRUE(eventually([&] { return server_has("copied.bin", std::string(50'000, 'l')); }));
  EXPECT_TRUE(eventually([&] { return server_has("new.txt", "made here"); }));
  EXPECT_TRUE(eventually([&] { return server_has("edit.txt", "one TWO three\n"); }));

  // The upload that made the file. The server logs a request as it answers it, a moment after the file is in
  // place; a later upload may follow (under load the engine can send the file as the shell created it, empty,
  // and then its text, as an update of the version it sent).
  std::optional<ombrix_testing::LoggedRequest> made;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : server_.requests()) {
      if (r.method == "POST" && r.path == "/api/files/cat" && r.query_value("path") == "/new.txt") {
        made = r;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(made->header("If-Unmodified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT")
      << "a new file is uploaded only where the server has none";
  EXPECT_TRUE(eventually([&] { return state("new.txt") == "placeholder,in-sync"; })) << state("new.txt");
}

TEST_F(MountedAdapter, FoldersDeletionsAndMovesReachTheServer) {
  spit(server_.root() / "a.txt", "a");
  spit(server_.root() / "docs" / "b.txt", "b");
  spit(server_.root() / "old" / "c.txt", "c");
  start();

  ASSERT_EQ(sh("mkdir " + at("made")).first, 0);
  EXPECT_TRUE(eventually([&] { return fs::is_directory(server_.root() / "made"); }));
  ASSERT_EQ(sh("mv " + at("docs") + " " + at("papers")).first, 0);
  EXPECT_TRUE(fs::is_regular_file(server_.root() / "papers" / "b.txt")) << "a folder moves on the server at once";
  ASSERT_EQ(sh("mv " + at("a.txt") + " " + at("papers/a.txt")).first, 0);
  EXPECT_TRUE(eventually([&] { return server_has("papers/a.txt", "a") && !fs::exists(server_.root() / "a.txt"); }));
  ASSERT_EQ(sh("rm " + at("papers/b.txt")).first, 0);
  ASSERT_EQ(sh("rm -r " + at("old")).first, 0);
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(server_.root() / "papers" / "b.txt") && !fs::exists(server_.root() / "old");
  }));
}

// An editor's save that writes a temporary file and renames it over the original (sed -i, and many editors)
// reaches the server at once, whether the temporary file's own upload has not begun, is under way or is done
// at the rename, and leaves nothing else there: no sweep runs after the first one at the start.
TEST_F(MountedAdapter, ASaveByRenamingATemporaryFileOverTheOriginalReachesTheServerAlone) {
  spit(server_.root() / "a.txt", "one two three\n", 1'600'000'000);
  spit(server_.root() / "b.txt", "one two three\n", 1'600'000'000);
  spit(server_.root() / "c.txt", "one two three\n", 1'600'000'000);
  start({}, "info", std::chrono::hours(1));
  for (std::string_view name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_EQ(sh("cat " + at(name)).second, "one two three\n");
    ASSERT_TRUE(eventually([&] { return state(name) == "placeholder,in-sync"; })) << state(name);
  }

  ASSERT_EQ(sh("sed -i s/two/TWO/ " + at("a.txt")).first, 0);
  EXPECT_TRUE(eventually([&] { return server_has("a.txt", "one TWO three\n"); }));

  // The server holds the temporary file's upload while the editor renames it over b.txt.
  server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .delay = std::chrono::seconds(2)});
  ASSERT_EQ(sh("printf 'one TWO three\\n' > " + at(".b.txt.swp")).first, 0);
  ASSERT_TRUE(eventually([&] { return server_.pending_faults() == 0; })) << "the upload reached the server";
  ASSERT_EQ(sh("mv " + at(".b.txt.swp") + " " + at("b.txt")).first, 0);
  EXPECT_TRUE(eventually([&] { return server_has("b.txt", "one TWO three\n"); }));

  // The temporary file uploaded and made a placeholder before the rename: a move on the server.
  ASSERT_EQ(sh("printf 'one TWO three\\n' > " + at(".c.txt.swp")).first, 0);
  ASSERT_TRUE(eventually([&] { return state(".c.txt.swp") == "placeholder,in-sync"; }));
  ASSERT_EQ(sh("mv " + at(".c.txt.swp") + " " + at("c.txt")).first, 0);
  EXPECT_TRUE(eventually([&] { return server_has("c.txt", "one TWO three\n"); }));

  auto names = [&](const fs::path& folder) { return sh("ls -A '" + folder.string() + "'").second; };
  EXPECT_TRUE(eventually([&] {
    return names(server_.root()) == "a.txt\nb.txt\nc.txt\n" && names(root_) == "a.txt\nb.txt\nc.txt\n" &&
           journal_empty();
  })) << names(server_.root()) << names(root_);
}

// A batch of files copied in goes up once per file, though sweeps (here a few a second), refreshes and the
// change handling meet the files while their uploads settle: none takes the server's time of an upload in the
// ledger for a local edit of the file not converted yet.
TEST_F(MountedAdapter, FilesCopiedInGoUpOnceWhileSweepsMeetThemSettling) {
  constexpr int kFiles = 100;
  auto content = [](int i) { return std::string(4096, static_cast<char>('a' + i % 26)); };
  fs::path batch = dir_ / "batch";
  for (int i = 0; i < kFiles; ++i) spit(batch / fmt::format("{:03}.bin", i), content(i));
  start({}, "info", std::chrono::milliseconds(300));
  ASSERT_EQ(sh("cp -r " + batch.string() + " " + at("batch")).first, 0);
  auto uploaded = [&] {
    for (int i = 0; i < kFiles; ++i)
      if (!server_has(fmt::format("batch/{:03}.bin", i), content(i))) return false;
    return true;
  };
  ASSERT_TRUE(eventually(uploaded, std::chrono::seconds(60)));
  std::string in_sync = "for f in " + at("batch") + "/*; do getfattr --only-values -n user.placeholder \"$f\"; echo; done" +
                        " 2>/dev/null | grep -cx placeholder,in-sync";
  ASSERT_TRUE(eventually([&] { return sh(in_sync).second == fmt::format("{}\n", kFiles); })) << sh(in_sync).second;
  // Placeholders in sync from here on: what went up twice is in the server's log by the time the journal is
  // empty.
  EXPECT_TRUE(eventually([&] { return journal_empty(); }));
  std::vector<std::string> not_once;
  for (int i = 0; i < kFiles; ++i)
    if (std::string name = fmt::format("/batch/{:03}.bin", i); requests("POST", "/api/files/cat", name) != 1)
      not_once.push_back(name);
  EXPECT_THAT(not_once, testing::IsEmpty());
}

// A new file uploaded while the shell still holds it open (as vim holds its swap file) is not a placeholder
// yet when it is removed; the removal reaches the server all the same.
TEST_F(MountedAdapter, AFileUploadedWhileHeldOpenAndThenRemovedGoesFromTheServer) {
  fs::path log = dir_ / "session.log", go_on = dir_ / "go-on";
  start(log, "info,ombrix_windows::adapter=debug");
  ASSERT_EQ(::mkfifo(go_on.c_str(), 0600), 0);
  Process shell = Process::spawn({"sh", "-c", "exec 3>\"$0\"; echo held >&3; read x < \"$1\"; exec 3>&-; rm \"$0\"",
                                  at("held.txt"), go_on.string()});
  EXPECT_TRUE(eventually([&] { return server_has("held.txt", "held\n"); }));
  EXPECT_TRUE(eventually([&] { return slurp(log).find("mark in sync held.txt: ") != std::string::npos; }))
      << "the file was made a placeholder while the shell held it";
  std::ofstream(go_on) << "closed\n";
  EXPECT_EQ(shell.wait(), 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(server_.root() / "held.txt"); }));
  EXPECT_THAT(slurp(log), testing::HasSubstr("held.txt is gone; journaling its removal"));
}

TEST_F(MountedAdapter, PinningAFolderNeverOpenedHydratesItAndUnpinningFreesIt) {
  for (int i = 0; i < 3; ++i) spit(server_.root() / "album" / fmt::format("{}.jpg", i), std::string(20'000, 'a' + i));
  start();
  ASSERT_EQ(sh("setfattr -n user.pin -v pinned " + at("album")).first, 0);
  for (int i = 0; i < 3; ++i) {
    std::string file = fmt::format("album/{}.jpg", i);
    EXPECT_TRUE(eventually([&] { return state(file) == "placeholder,in-sync"; }, std::chrono::seconds(20))) << state(file);
    EXPECT_TRUE(ombrix_platform::testing::holds_data(backing(file)));
  }
  ASSERT_EQ(sh("setfattr -n user.pin -v unpinned " + at("album")).first, 0);
  for (int i = 0; i < 3; ++i) {
    std::string file = fmt::format("album/{}.jpg", i);
    EXPECT_TRUE(eventually([&] { return state(file) == "placeholder,in-sync,partial"; })) << state(file);
    EXPECT_FALSE(ombrix_platform::testing::holds_data(backing(file)));
  }
}

TEST_F(MountedAdapter, ServerChangesArriveThroughTheFeedAndAResizedFileHeals) {
  spit(server_.root() / "a.txt", "short");
  start();
  ASSERT_THAT(sh("ls " + at("")).second, testing::HasSubstr("a.txt"));
  server_.server_save("/fresh.txt", "fresh");
  EXPECT_TRUE(eventually([&] { return sh("ls " + at("")).second.find("fresh.txt") != std::string::npos; }));
  EXPECT_EQ(sh("cat " + at("fresh.txt")).second, "fresh");

  // Behind the feed's back: the placeholder still says 5 bytes.
  spit(server_.root() / "a.txt", "a good deal longer");
  EXPECT_NE(sh("cat " + at("a.txt") + " 2>/dev/null").first, 0);
  // Healed once no program holds the file (a stat opens nothing): then the next read succeeds.
  EXPECT_TRUE(eventually([&] { return sh("stat -c %s " + at("a.txt")).second == "18\n"; }));
  EXPECT_EQ(sh("cat " + at("a.txt")).second, "a good deal longer");
}

// Four files of one size written in one second, synced and read once; on the server a move of one onto
// another and a swap through a third name, which keep their times: only the listing's milliseconds tell the
// files apart. The folder shows them once the feed's refresh ran, and an edit then goes to the file shown.
TEST_F(MountedAdapter, AMoveAndASwapOnTheServerWithinOneSecondAreShownAndEditedAsShown) {
  std::map<std::string, std::string> was;
  long tenths = 0;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    was[name] = std::string(200, name[0]);
    spit(server_.root() / name, was[name]);
    ++tenths;
    struct ::timespec times[2] = {{1'700'000'000, tenths * 100'000'000L}, {1'700'000'000, tenths * 100'000'000L}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (server_.root() / name).c_str(), times, 0), 0);
  }
  start();
  for (const auto& [name, content] : was) ASSERT_EQ(sh("cat " + at(name)).second, content);

  server_.server_mv("/a.txt", "/b.txt");
  server_.server_mv("/c.txt", "/t.txt");
  server_.server_mv("/d.txt", "/c.txt");
  server_.server_mv("/t.txt", "/d.txt");
  // Looked at without opening the files until the refresh has placed them again: a file a program holds open
  // is not replaced under it, and the refresh would leave it as it is.
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(at("a.txt")) && state("b.txt") == "placeholder,in-sync,partial" &&
           state("c.txt") == "placeholder,in-sync,partial" && state("d.txt") == "placeholder,in-sync,partial";
  })) << state("b.txt") << " " << state("c.txt") << " " << state("d.txt");
  auto shown = [&] { return sh("cat " + at("b.txt") + " " + at("c.txt") + " " + at("d.txt") + " 2>&1").second; };
  EXPECT_EQ(shown(), was["a.txt"] + was["d.txt"] + was["c.txt"]);
  EXPECT_FALSE(fs::exists(at("a.txt")));

  ASSERT_EQ(sh("printf x >> " + at("b.txt")).first, 0);
  EXPECT_TRUE(eventually([&] { return server_has("b.txt", was["a.txt"] + "x"); }));
  EXPECT_TRUE(eventually([&] { return journal_empty(); }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(server_.root())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "c.txt", "d.txt"})) << "no conflicted copy";
}

// A session killed in the middle of an upload finds it journaled when it starts again, and completes it.
TEST_F(MountedAdapter, AnUploadCutByAKillCompletesAfterARestart) {
  start();
  server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .delay = std::chrono::seconds(60)});
  ASSERT_EQ(sh("printf 'survives' > " + at("kept.txt")).first, 0);
  ASSERT_TRUE(eventually([&] { return server_.pending_faults() == 0; })) << "the upload reached the server";
  kill_session();
  EXPECT_FALSE(server_has("kept.txt", "survives"));

  start();
  EXPECT_TRUE(eventually([&] { return server_has("kept.txt", "survives"); }));
  EXPECT_TRUE(eventually([&] { return journal_empty(); }));
  EXPECT_EQ(sh("sqlite3 " + ledger() + " \"SELECT size FROM observations WHERE path = 'kept.txt'\"").second, "8\n");
  EXPECT_EQ(stop(), 0);
}

// A session killed with uploads pending starts again, under the same address of the server or under another
// one: another sync-root id, so that the earlier root is swept at the start and what its folder held moves into
// the new root's data. The uploads wait until the root is served: each reaches the server at its first play,
// and nothing on the server goes. The folder that kept a file of its own lists the server's entries beside it
// at its first open.
struct RestartCase {
  const char* name;
  bool new_address;
};
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class RestartWithUploadsPending : public MountedAdapter, public testing::WithParamInterface<RestartCase> {};

TEST_P(RestartWithUploadsPending, PlaysThemOnceTheRootIsServed) {
  spit(server_.root() / "docs" / "a.txt", "a");
  spit(server_.root() / "docs" / "b.txt", "b");
  spit(server_.root() / "kept.txt", "kept");
  start();
  ASSERT_EQ(sh("ls " + at("docs")).second, "a.txt\nb.txt\n");
  // Both uploads reach the server, which holds them for longer than the test lasts.
  for (int i = 0; i < 2; ++i)
    server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .delay = std::chrono::minutes(10)});
  ASSERT_EQ(sh("printf one > " + at("one.txt") + " && printf two > " + at("docs/two.txt")).first, 0);
  ASSERT_TRUE(eventually([&] { return server_.pending_faults() == 0; })) << "the uploads reached the server";
  kill_session();

  if (GetParam().new_address) url_ = "http://localhost" + server_.url().substr(server_.url().rfind(':'));
  fs::path log = dir_ / "restarted.log";
  start(log);
  EXPECT_TRUE(eventually([&] { return server_has("one.txt", "one") && server_has("docs/two.txt", "two"); }));
  EXPECT_TRUE(eventually([&] { return journal_empty(); }));
  EXPECT_EQ(sh("ls " + at("docs")).second, "a.txt\nb.txt\ntwo.txt\n");
  EXPECT_TRUE(server_has("docs/a.txt", "a") && server_has("docs/b.txt", "b") && server_has("kept.txt", "kept"));
  EXPECT_EQ(stop(), 0);
  std::string text = slurp(log);
  EXPECT_EQ(text.find("swept stale sync root") != std::string::npos, GetParam().new_address) << text;
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("replay "))) << "a play failed";
  for (const auto& r : server_.requests())
    EXPECT_NE(r.path, "/api/files/rm") << r.query_value("path").value_or("");
}

INSTANTIATE_TEST_SUITE_P(MountedAdapter, RestartWithUploadsPending,
                         testing::Values(RestartCase{"UnderTheSameAddress", false},
                                         RestartCase{"UnderANewAddress", true}),
                         testing::PrintToStringParamName());

// Files read before a crash are left in the folder as plain files when the program starts again under another
// address of the server (the earlier root is swept, and what its folder held moves into the new root's data).
// Each holds what was synced, whatever its length: it is marked in sync again, and nothing goes up.
TEST_F(MountedAdapter, FilesReadBeforeARestartUnderANewAddressAreMarkedInSyncWithoutAnUpload) {
  constexpr int kFiles = 50;
  auto name = [](int i) { return fmt::format("f{:02}.bin", i); };
  auto content = [](int i) { return std::string(static_cast<std::size_t>(i) * 171, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < kFiles; ++i) spit(server_.root() / name(i), content(i));
  start();
  ASSERT_EQ(sh("cat " + at("") + "/f*.bin > /dev/null").first, 0);
  kill_session();

  url_ = "http://localhost" + server_.url().substr(server_.url().rfind(':'));
  server_.take_requests();
  // A file is converted through a handle that shares nothing: one that the look at its content has just let go
  // of may still be open for a moment (a FUSE release comes after the close), and the next sweep takes it.
  start({}, "info", std::chrono::seconds(2));
  std::string all_in_sync, states;
  for (int i = 0; i < kFiles; ++i) all_in_sync += "placeholder,in-sync\n";
  EXPECT_TRUE(eventually([&] {
    states = sh("cd " + at("") + " && for f in f*.bin; do getfattr --only-values -n user.placeholder $f; echo; done")
                 .second;
    return states == all_in_sync;
  })) << states;
  EXPECT_TRUE(eventually([&] { return journal_empty(); }));
  EXPECT_EQ(stop(), 0);
  for (const auto& r : server_.requests())
    EXPECT_FALSE(r.method == "POST" && r.path == "/api/files/cat") << r.query_value("path").value_or("");
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(server_has(name(i), content(i))) << name(i);
}

// A save that keeps a backup (`mv f f.bak`, then the new f written) reaches the server as it happened, and
// nothing of it goes up again at the next start: a write that the ledger kept for a file that holds what the
// server has (the backup's, which outlives the session that made it) sends nothing.
TEST_F(MountedAdapter, BackupsRenamedBesideASaveAreNotUploadedAgainAtTheNextStart) {
  const std::vector<std::string> names{"a.txt", "b.txt"};
  for (const auto& n : names) spit(server_.root() / n, "first " + n + "\n");
  start();
  ASSERT_EQ(sh("cd " + at("") + " && cat a.txt b.txt >/dev/null && for f in a.txt b.txt; do mv $f $f.bak && "
                                "printf 'new %s\\n' $f > $f; done")
                .first,
            0);
  auto saved = [&] {
    for (const auto& n : names)
      if (!server_has(n + ".bak", "first " + n + "\n") || !server_has(n, "new " + n + "\n")) return false;
    return sh("sqlite3 " + ledger() + " \"SELECT count(*) FROM journal WHERE op != 'w'\"").second == "0\n";
  };
  EXPECT_TRUE(eventually(saved));
  EXPECT_EQ(stop(), 0);

  server_.take_requests();
  start();
  EXPECT_TRUE(eventually([&] { return journal_empty(); }));
  EXPECT_EQ(stop(), 0);
  for (const auto& r : server_.requests())
    EXPECT_FALSE(r.method == "POST" && r.path == "/api/files/cat") << r.query_value("path").value_or("");
  EXPECT_TRUE(saved());
}

// The session killed while `rm -rf` removes a synced tree, after `rm` was told of a number of files removed:
// each file `rm` removed stays removed, in the folder and on the server, once a restarted session has played
// its journal; what `rm` had not reached stays on both sides.
class KilledDuringRemoval : public MountedAdapter, public testing::WithParamInterface<int> {
 protected:
  // The files in the backing folder of `rel`, counted while `rm` changes it.
  std::size_t files_below(std::string_view rel) const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(backing(rel), ec), end; !ec && it != end; it.increment(ec)) {
      n += it->is_regular_file(ec) ? 1 : 0;
    }
    return n;
  }
};

TEST_P(KilledDuringRemoval, LeavesEveryFileRmRemovedRemoved) {
  constexpr int kFolders = 4, kFiles = 300;
  std::set<std::string> all;
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kFiles; ++i) all.insert(fmt::format("tree/d{}/f{:03}.txt", f, i));
  }
  for (const std::string& rel : all) spit(server_.root() / rel, "x");
  start();
  ASSERT_EQ(sh("find " + at("tree") + " -type f | wc -l").second, fmt::format("{}\n", all.size()));
  ASSERT_EQ(files_below("tree"), all.size());

  fs::path said = dir_ / "removed.txt";
  Process rm = Process::spawn({"sh", "-c", "exec rm -rfv " + at("tree") + " > " + said.string() + " 2>/dev/null"});
  const std::size_t removed_before_kill = static_cast<std::size_t>(GetParam());
  ASSERT_TRUE(eventually([&] { return files_below("tree") + removed_before_kill <= all.size(); }));
  kill_session();
  rm.wait();

  // rm -v names each file once its removal returned: "removed '{root}/tree/d0/f000.txt'".
  std::set<std::string> removed;
  std::istringstream lines(slurp(said));
  const std::string prefix = "removed '" + root_.string() + "/";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix) || !line.ends_with("'")) continue;  // a folder's line, or rm's errors
    removed.insert(line.substr(prefix.size(), line.size() - prefix.size() - 1));
  }
  ASSERT_GE(removed.size(), removed_before_kill);
  ASSERT_LT(removed.size(), all.size()) << "rm ended before the kill";

  start();
  ASSERT_TRUE(eventually([&] { return journal_empty(); }, std::chrono::seconds(60)));
  std::vector<std::string> back, lost;
  for (const std::string& rel : all) {
    const bool on_server = fs::exists(server_.root() / rel), here = fs::exists(root_ / rel);
    if (removed.contains(rel) && (on_server || here)) back.push_back(rel);
    if (!removed.contains(rel) && !(on_server && here)) lost.push_back(rel);
  }
  EXPECT_THAT(back, testing::IsEmpty()) << "of " << removed.size() << " removed";
  // A removal under way at the kill may have gone either way; nothing else rm left may be missing.
  EXPECT_LE(lost.size(), 1u) << testing::PrintToString(lost);
  EXPECT_EQ(stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(MountedAdapter, KilledDuringRemoval, testing::Values(100, 500),
                         [](const testing::TestParamInfo<int>& info) {
                           return fmt::format("After{}Files", info.param);
                         });

// The session in this process, so that a test reads the transfers the program would show.
class MountedTransfers : public testing::Test {
 protected:
  void SetUp() override { OMBRIX_REQUIRE_FUSE(); }
  // The transfers, newest first: "✗ {name} ({message})", "✓ {name}", "… {name}" (running).
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& t : m_.session->adapter()->engine().activity()->snapshot().transfers) {
      using State = ombrix_core::activity::Outcome::State;
      switch (t.outcome.state) {
        case State::Failed: out.push_back(fmt::format("✗ {} ({})", t.name, t.outcome.message)); break;
        case State::Done: out.push_back("✓ " + t.name); break;
        case State::Running: out.push_back("… " + t.name); break;
      }
    }
    return out;
  }

  ombrix_testing::MountedSession m_{"ombrix-adapter-rows", std::chrono::seconds(20)};
};

// One `cat` of a file whose download fails: the kernel asks again for the read, and the platform raises a
// fetch for each time, but the transfers show the open as one row, done when a retry delivered the file.
struct ReadCase {
  const char* name;
  std::function<void(ombrix_testing::QuillmereServer&)> spoil;
  bool read;  // whether cat reads the file
  std::string row;
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class OneOpen : public MountedTransfers, public testing::WithParamInterface<ReadCase> {};

TEST_P(OneOpen, IsOneRowWhateverTheRetriesBelowIt) {
  const ReadCase& c = GetParam();
  std::string content(3 << 20, 'q');
  spit(m_.server.root() / "f.bin", content);
  auto started = m_.start();
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_EQ(ombrix_testing::run_shell("ls " + m_.root.string()).first, 0);
  c.spoil(m_.server);
  auto [status, read] = ombrix_testing::run_shell("cat " + (m_.root / "f.bin").string() + " 2>/dev/null");
  EXPECT_EQ(status == 0, c.read);
  if (c.read) {
    EXPECT_TRUE(read == content);
  }
  EXPECT_TRUE(eventually([&] { return rows() == std::vector<std::string>{c.row}; })) << testing::PrintToString(rows());
}

// Named as the other mounted tests, which the thread-sanitizer run leaves out (libfuse is not built for it).
INSTANTIATE_TEST_SUITE_P(
    MountedAdapter, OneOpen,
    testing::Values(
        ReadCase{"CutThenDeliveredOnTheRetry",
                 [](auto& server) { server.add_fault({.endpoint = "/api/files/cat", .cut = 100'000}); }, true,
                 "✓ /f.bin"},
        ReadCase{"CutEveryTime",
                 [](auto& server) { server.add_fault({.endpoint = "/api/files/cat", .count = 1000, .cut = 100'000}); },
                 false, "✗ /f.bin (error sending request: transfer closed with 3045728 bytes remaining to read)"},
        ReadCase{"RefusedToken", [](auto& server) { server.set_token("revoked"); }, false,
                 "✗ /f.bin (permission denied)"}),
    testing::PrintToStringParamName());


using Files = std::map<std::string, std::string>;  // path -> content ("" for a folder, whose path ends in '/')

// What programs do to files and folders that are not placeholders (just written, saved by renaming a new file
// over a placeholder, just made, held open so that they cannot be converted) reaches the server though no
// platform callback tells of their removal or move: whatever the moment it happens, the server ends up with
// exactly what the folder holds, a refresh of every folder places nothing back, and neither does the next
// session.

struct PlainCase {
  const char* name;
  Files server;                               // the server's files at the start
  std::string prepare;                        // run in the folder first; the engine is left to go idle after it
  std::string act;                            // run in the folder while refreshes of its folders run
  // The folder's files and folders ("name/") afterwards, when they are known in advance; else `verify`, a shell
  // check in the folder that must succeed.
  std::optional<Files> expected;
  std::string verify;
  std::optional<ombrix_testing::Fault> fault;  // the server's, armed before `act`
  // Made on the server after `prepare`, as another device does, and not shown in the folder yet (`act` may
  // post the server's change events for them: $SERVER is the server's address).
  Files server_later = {};
  // Whether refreshes of every folder run beside `act` (else only those the server's events bring).
  bool refreshes_beside = true;
  std::vector<std::string> unsent = {};  // files no upload may reach, in either session
};
void PrintTo(const PlainCase& c, std::ostream* out) { *out << c.name; }

class PlainFiles : public testing::TestWithParam<PlainCase> {
 protected:
  using Tree = Files;

  void SetUp() override { OMBRIX_REQUIRE_FUSE(); }

  static Tree tree_of(const fs::path& top) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), top).string();
      if (it->is_directory()) {
        tree[rel + "/"] = "";
      } else {
        tree[rel] = slurp(it->path());
      }
    }
    return tree;
  }
  // No work journaled or planned, and no fetch, population, refresh or new folder's taking in running.
  bool idle() {
    auto& adapter = *m_.session->adapter();
    bool drained = adapter.engine().with_state(
        [](const ombrix_core::engine::State& s) { return s.journal().ops.empty() && s.pending_plans() == 0; });
    return drained && !adapter.busy();
  }
  // Waits until every change made so far was handled, the engine is idle, and the server holds what the folder
  // holds. The change handling takes the watcher's reports one at a time: once a mark written now has reached
  // the server, every earlier report was handled.
  ::testing::AssertionResult settles() {
    std::string mark = std::to_string(++marks_);
    spit(m_.root / kMark, mark);
    Tree local, remote;
    bool settled = eventually(
        [&] {
          std::lock_guard between(rounds_);
          if (!idle() || !server_has(kMark, mark)) return false;
          local = tree_of(m_.root);
          remote = tree_of(m_.server.root());
          return local == remote && idle();
        },
        std::chrono::seconds(60));
    if (settled) return ::testing::AssertionSuccess();
    std::lock_guard between(rounds_);
    return ::testing::AssertionFailure() << (idle() ? "" : "still busy; ") << "differing: "
                                         << ::testing::PrintToString(differing(local, remote));
  }
  // The paths the two trees hold differently, each with what the folder and the server hold there.
  static std::vector<std::string> differing(const Tree& local, const Tree& remote) {
    std::vector<std::string> out;
    auto show = [](const Tree& t, const std::string& path) {
      auto it = t.find(path);
      return it == t.end() ? std::string("(none)") : ::testing::PrintToString(it->second.substr(0, 60));
    };
    std::set<std::string> paths;
    for (const auto& [path, content] : local) paths.insert(path);
    for (const auto& [path, content] : remote) paths.insert(path);
    for (const auto& path : paths)
      if (show(local, path) != show(remote, path))
        out.push_back(path + ": folder " + show(local, path) + ", server " + show(remote, path));
    return out;
  }
  void refresh_all() {
    auto adapter = m_.session->adapter();
    for (const auto& dir : adapter->watched())
      (void)ombrix_core::runtime::block_on(m_.rt, Fs::refresh_inner(adapter, dir, true));
  }
  // Runs a script in the folder: its exit status and what it printed, errors included.
  std::pair<int, std::string> run(const std::string& script) {
    return ombrix_testing::run_shell("cd '" + m_.root.string() + "' && export SERVER='" + m_.server.url() +
                                     "' && set -e && (" + script + ") 2>&1");
  }
  bool server_has(std::string_view rel, std::string_view content) {
    auto file = m_.server.root() / rel;
    return fs::is_regular_file(file) && slurp(file) == content;
  }
  void check_result(const PlainCase& c) {
    if (c.expected) {
      Tree local = tree_of(m_.root);
      local.erase(kMark);
      EXPECT_EQ(local, *c.expected);
    }
    if (!c.verify.empty()) {
      auto [status, output] = run(c.verify);
      EXPECT_EQ(status, 0) << c.verify << "\n" << output;
    }
  }

  static constexpr const char* kMark = ".settled";
  int marks_ = 0;
  // Held through each round of the refreshes that run beside the programs, and by each look of `settles`: the
  // look sees the engine between two rounds, never busy with a refresh of the test's own.
  std::mutex rounds_;
  ombrix_testing::MountedSession m_{"ombrix-adapter-plain", std::chrono::seconds(20)};
};

TEST_P(PlainFiles, ReachTheServerAndNothingComesBack) {
  const PlainCase& c = GetParam();
  for (const auto& [path, content] : c.server) spit(m_.server.root() / path, content);
  auto started = m_.start();
  ASSERT_TRUE(started) << started.error().text;
  if (!c.prepare.empty()) {
    auto [status, output] = run(c.prepare);
    ASSERT_EQ(status, 0) << c.prepare << "\n" << output;
    ASSERT_TRUE(settles());
  }

  for (const auto& [path, content] : c.server_later) spit(m_.server.root() / path, content);
  if (c.fault) m_.server.add_fault(*c.fault);
  // Refreshes of every folder run beside the programs, as the server's change feed and Explorer bring them.
  std::atomic<bool> acting{true};
  std::thread refresher([&] {
    auto adapter = m_.session->adapter();
    while (acting && c.refreshes_beside) {
      {
        std::lock_guard round(rounds_);
        for (const auto& dir : adapter->watched())
          (void)ombrix_core::runtime::block_on(m_.rt, Fs::refresh_inner(adapter, dir, false));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto [acted, output] = run(c.act);
  auto settled = settles();
  acting = false;
  refresher.join();
  ASSERT_TRUE(settled);
  EXPECT_EQ(acted, 0) << c.act << "\n" << output;

  refresh_all();
  ASSERT_TRUE(settles()) << "after a refresh of every folder";
  check_result(c);

  auto restarted = m_.restart();
  ASSERT_TRUE(restarted) << restarted.error().text;
  ASSERT_TRUE(settles()) << "in the next session";
  check_result(c);
  for (const auto& r : m_.server.requests())
    for (const auto& name : c.unsent)
      EXPECT_FALSE(r.method == "POST" && r.path == "/api/files/cat" && r.query_value("path") == "/" + name) << name;
}

// A build's burst in one process, as build tools make it: obj000.o to obj199.o written, and 0.3 s later the
// first 150 handled by `then` (a Python statement over the name `o`, for i in 0..149).
std::string objects_then(const std::string& then) {
  return "python3 -c 'import os, time\n"
         "for i in range(200):\n    open(\"obj%03d.o\" % i, \"w\").write(\"object %d\\n\" % i)\n"
         "time.sleep(0.3)\n"
         "for i in range(150):\n    o = \"obj%03d.o\" % i\n    " + then + "'";
}
Files objects_left(bool kept_renamed) {
  Files left;
  for (int i = 0; i < 200; ++i) {
    std::string content = fmt::format("object {}\n", i);
    if (i >= 150) left[fmt::format("obj{:03}.o", i)] = content;
    else if (kept_renamed && i % 2 == 0) left[fmt::format("obj{:03}.o.final", i)] = content;
  }
  return left;
}

const std::string kHeldOpen =
    "python3 -c 'import os, time\n"
    "fd = os.open(\"p\", os.O_CREAT | os.O_RDWR, 0o600); os.write(fd, b\"0\" * 4096); os.fsync(fd)\n"
    "time.sleep(3)\n"
    "os.lseek(fd, 0, 0); os.write(fd, b\"U\" * 4096); os.fsync(fd); os.close(fd)'; ";
const std::string kGit = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=master ";

// The same program's steps on several names at once, one after each pause (0, 0.1, 0.5, 1 and 3 s): `steps`
// is a shell command over $n (0 to 4) and $pause.
std::string at_each_pause(const std::string& steps) {
  return "n=0; for pause in 0 0.1 0.5 1 3; do (" + steps + ") & n=$((n + 1)); done; wait";
}
// The server's change event for `op` on `path`, posted as the server sends it.
std::string event(std::string_view op, std::string_view path) {
  return fmt::format("curl -sf -o /dev/null -X POST \"$SERVER/_test/events\" -H 'Content-Type: application/json' "
                     "-d '{{\"data\": {{\"kind\": \"fs\", \"op\": \"{}\", \"path\": \"{}\"}}}}'",
                     op, path);
}
// Folders D0 to D4 that the server holds with a file each, unshown in the folder yet.
Files server_folders() {
  Files made;
  for (int n = 0; n < 5; ++n) made[fmt::format("D{}/server.txt", n)] = fmt::format("theirs {}\n", n);
  return made;
}
Files shown_folders() {
  Files shown{{"keep", "k"}};
  for (int n = 0; n < 5; ++n) {
    shown[fmt::format("D{}/", n)] = "";
    shown[fmt::format("D{}/server.txt", n)] = fmt::format("theirs {}\n", n);
  }
  return shown;
}
// A file of the program's own, made exclusively under a name the server holds unshown, written and removed.
const std::string kOwnFileRemoved =
    "python3 -c 'import os, sys, time\n"
    "name = \"Z%s.txt\" % sys.argv[1]\n"
    "fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600); os.write(fd, b\"mine\\n\"); os.close(fd)\n"
    "time.sleep(float(sys.argv[2]))\n"
    "try:\n    os.unlink(name)\nexcept FileNotFoundError:\n    pass' $n $pause";

INSTANTIATE_TEST_SUITE_P(
    MountedAdapter, PlainFiles,
    testing::Values(
        PlainCase{"HeldOpenThroughItsUploadRewrittenThenRemoved", {}, "", kHeldOpen + "rm p", Files{}, ""},
        PlainCase{"HeldOpenThroughItsUploadRewrittenThenRenamed", {}, "", kHeldOpen + "mv p q",
                 Files{{"q", std::string(4096, 'U')}}, ""},
        PlainCase{"RenamedOverAPlaceholderThenRemovedAtOnce", {{"f", "old\n"}}, "cat f >/dev/null",
                 "printf 'x\\n' > f.lock && mv f.lock f && rm f", Files{}, ""},
        PlainCase{"RenamedOverAPlaceholderThenRemoved50msLater", {{"f", "old\n"}}, "cat f >/dev/null",
                 "printf 'x\\n' > f.lock && mv f.lock f && sleep 0.05 && rm f", Files{}, ""},
        PlainCase{"RenamedOverAPlaceholderThenRemoved200msLater", {{"f", "old\n"}}, "cat f >/dev/null",
                 "printf 'x\\n' > f.lock && mv f.lock f && sleep 0.2 && rm f", Files{}, ""},
        PlainCase{"RenamedOverAPlaceholderThenMovedAwayAtOnce", {{"f", "old\n"}}, "cat f >/dev/null",
                 "printf 'x\\n' > f.lock && mv f.lock f && mv f g", Files{{"g", "x\n"}}, ""},
        PlainCase{"RenamedOverAPlaceholderThenMovedAway50msLater", {{"f", "old\n"}}, "cat f >/dev/null",
                 "printf 'x\\n' > f.lock && mv f.lock f && sleep 0.05 && mv f g", Files{{"g", "x\n"}}, ""},
        PlainCase{"RenamedOverAPlaceholderThenMovedAway200msLater", {{"f", "old\n"}}, "cat f >/dev/null",
                 "printf 'x\\n' > f.lock && mv f.lock f && sleep 0.2 && mv f g", Files{{"g", "x\n"}}, ""},
        PlainCase{"NestedFoldersMadeThenRemoved", {{"keep", "k"}}, "", "mkdir -p d/b/c && rm -rf d",
                 Files{{"keep", "k"}}, ""},
        PlainCase{"NestedFoldersWithAFileMadeThenRemoved", {{"keep", "k"}}, "",
                 "mkdir -p d/b/c && echo x > d/b/c/f && rm -rf d", Files{{"keep", "k"}}, ""},
        // The server makes the first folder slowly: the folders go while they are being made there.
        PlainCase{"NestedFoldersRemovedWhileMadeOnTheServer", {{"keep", "k"}}, "",
                 "mkdir -p d/b/c && echo x > d/b/c/f && sleep 0.5 && rm -rf d", Files{{"keep", "k"}}, "",
                 ombrix_testing::Fault{.endpoint = "/api/files/mkdir", .delay = std::chrono::seconds(1)}},
        PlainCase{"ABuildsObjectsRenamedOrRemoved", {}, "",
                 objects_then("os.rename(o, o + \".final\") if i % 2 == 0 else os.unlink(o)"), objects_left(true),
                 ""},
        PlainCase{"ABuildsObjectsRenamedThenRemoved", {}, "",
                 objects_then("os.rename(o, o + \".final\"); os.unlink(o + \".final\")"), objects_left(false), ""},
        PlainCase{"EmptiedBySavingByRename", {{"f", "one\ntwo\n"}}, "cat f >/dev/null", "sed -i d f", Files{{"f", ""}},
                 ""},
        PlainCase{"VimsOwnEdit", {{"notes.txt", "one two three\n"}}, "cat notes.txt >/dev/null",
                 "vim -u NONE -N -es -c 'sleep 3' -c '%s/two/TWO/' -c 'wq' notes.txt",
                 Files{{"notes.txt", "one TWO three\n"}}, ""},
        // A folder made where the server holds one unshown, then removed: the server's file stays, and shows.
        PlainCase{"FoldersMadeWhereTheServerHasUnshownOnesThenRemoved", {{"keep", "k"}}, "",
                 at_each_pause("mkdir D$n && sleep $pause && rm -rf D$n"), shown_folders(), "", std::nullopt,
                 server_folders(), false},
        PlainCase{"FoldersMadeWhereTheServerHasUnshownOnesThenRemovedWithTheServersEvents", {{"keep", "k"}}, "",
                 at_each_pause("mkdir D$n && " + event("mkdir", "/D$n/") + " && " + event("save", "/D$n/server.txt") +
                               " && sleep $pause && rm -rf D$n"),
                 shown_folders(), "", std::nullopt, server_folders(), false},
        // The program's own file under a name the server holds unshown: its removal leaves the server's file.
        PlainCase{"OwnFilesUnderNamesTheServerHoldsUnshownThenRemoved", {{"keep", "k"}}, "",
                 at_each_pause(kOwnFileRemoved), std::nullopt,
                 "for n in 0 1 2 3 4; do test \"$(cat Z$n.txt)\" = theirs; done", std::nullopt,
                 Files{{"Z0.txt", "theirs"}, {"Z1.txt", "theirs"}, {"Z2.txt", "theirs"}, {"Z3.txt", "theirs"},
                       {"Z4.txt", "theirs"}},
                 false},
        PlainCase{"AFileReplacedByAFolderAndAFolderByAFile",
                 {{"f0", "old\n"}, {"f1", "old\n"}, {"d0/a", "a"}, {"d1/a", "a"}},
                 "cat f0 f1 d0/a d1/a >/dev/null",
                 "(rm f0 && mkdir f0 && echo x > f0/x.txt) & (rm f1 && sleep 0.1 && mkdir f1 && sleep 0.1 && "
                 "echo x > f1/x.txt) & (rm -rf d0 && echo x > d0) & (rm -rf d1 && sleep 0.1 && echo x > d1) & wait",
                 Files{{"f0/", ""}, {"f0/x.txt", "x\n"}, {"f1/", ""}, {"f1/x.txt", "x\n"}, {"d0", "x\n"}, {"d1", "x\n"}},
                 ""},
        // A plain file as last synced (here a copy that keeps the time, renamed over the file) is marked in sync
        // again without an upload.
        PlainCase{"ASyncedFileCopiedOverItself", {{"f", "synced\n"}}, "cat f >/dev/null", "cp -p f f.new && mv f.new f",
                 Files{{"f", "synced\n"}},
                 "getfattr --only-values -n user.placeholder f | grep -qx placeholder,in-sync", std::nullopt, {}, true,
                 {"f"}},
        PlainCase{"GitCommitThenPackRefs", {}, kGit + "init -q --template= repo && cd repo && echo one > a && " +
                                                  kGit + "add a && " + kGit + "commit -qm one",
                 "cd repo && echo two > a && " + kGit + "commit -qam two && " + kGit + "pack-refs --all", std::nullopt,
                 "cd repo && test ! -e .git/refs/heads/master && test -z \"$(git status --porcelain)\" && "
                 "test \"$(git log -1 --format=%s)\" = two"}),
    testing::PrintToStringParamName());

}  // namespace
}  // namespace ombrix_windows::adapter
