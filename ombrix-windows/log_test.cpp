#include "ombrix-windows/log.hpp"

#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/runtime/panic.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows::log {
namespace {

namespace core_log = ombrix_core::log;
using ombrix_testing::read_file;
using ombrix_testing::ScratchDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Makes `path` a file of `size` bytes (sparse: nothing is written).
void make_file_of_size(const std::filesystem::path& path, std::uint64_t size) {
  ombrix_testing::write_file(path, "");
  std::filesystem::resize_file(path, size);
}

// Restores the facade's standard-error sink and filter when a test that installed the file sink ends.
struct FacadeRestore {
  ~FacadeRestore() {
    ombrix_core::runtime::set_panic_hook(nullptr);
    core_log::set_sink(nullptr);
    core_log::set_filter(core_log::Filter::parse("info"));
  }
};

TEST(LogLine, MessagesAreQuotedSoThatARecordIsOneVisibleLine) {
  struct Case {
    std::string_view name, message, quoted;
  };
  const Case cases[] = {
      {"plain", "ombrix-windows 0.1.0 starting", R"("ombrix-windows 0.1.0 starting")"},
      {"line break", "first\nsecond", R"("first\nsecond")"},
      {"tab, return, nul", std::string_view("a\tb\rc\0d", 7), R"("a\tb\rc\0d")"},
      {"quotes and backslashes", R"(say "hi" to C:\Users)", R"("say \"hi\" to C:\\Users")"},
      {"letters of any script", "grüße, 日本, 😀", R"("grüße, 日本, 😀")"},
      {"escape sequence", "\x1b[31mred", R"("\u{1b}[31mred")"},
      {"delete and C1 controls", "\x7f\xc2\x85", R"("\u{7f}\u{85}")"},
      {"bidirectional override", "txt.\xe2\x80\xae" "exe", R"("txt.\u{202e}exe")"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u{2028}z\u{2029}")"},
      {"no-break and zero-width spaces", "a\xc2\xa0z\xe2\x80\x8b", R"("a\u{a0}z\u{200b}")"},
      {"byte order mark", "\xef\xbb\xbfx", R"("\u{feff}x")"},
      {"private use and non-characters", "\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbe", R"("\u{e000}\u{ffff}\u{10fffe}")"},
      {"bytes that are not UTF-8", "\xff name \xc3", R"("\xff name \xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_quoted(out, c.message);
    EXPECT_EQ(out, c.quoted) << c.name;
  }
}

TEST(LogLine, HoldsTheUtcSecondTheLevelAndTheTargetAsItIs) {
  using namespace std::chrono;
  auto time = sys_days{year{2026} / January / 31} + hours{8} + minutes{5} + seconds{9} + milliseconds{999};
  EXPECT_EQ(line({"ombrix_windows", core_log::Level::Info, "ombrix-windows 0.1.0 starting"}, time),
            "time=2026-01-31T08:05:09Z level=INFO origin=ombrix_windows message=\"ombrix-windows 0.1.0 starting\"\n");
  EXPECT_EQ(line({"ombrix_core::engine::ledger", core_log::Level::Trace, "x\ny"}, sys_days{year{1999} / December / 1}),
            "time=1999-12-01T00:00:00Z level=TRACE origin=ombrix_core::engine::ledger message=\"x\\ny\"\n");
}

TEST(LogFilter, DefaultIsInfoWithTheProgramsOwnModulesAtDebugAndTheVariableReplacesIt) {
  struct Case {
    std::optional<std::string_view> variable;
    std::string_view target;
    core_log::Level level;
    bool enabled;
  };
  using L = core_log::Level;
  const Case cases[] = {
      {std::nullopt, "ombrix_core::engine", L::Info, true},
      {std::nullopt, "ombrix_core::engine", L::Debug, false},
      {std::nullopt, "ombrix_windows", L::Debug, true},
      {std::nullopt, "ombrix_windows::adapter::reconcile", L::Debug, true},
      {std::nullopt, "ombrix_windows", L::Trace, false},
      {"warn", "ombrix_windows", L::Info, false},
      {"warn", "ombrix_windows::log", L::Debug, false},
      {"warn", "ombrix_core::remote", L::Warn, true},
      {"ombrix_core::engine=trace", "ombrix_core::engine::scheduler", L::Trace, true},
      {"ombrix_core::engine=trace", "ombrix_windows", L::Error, true},
      {"ombrix_core::engine=trace", "ombrix_windows", L::Warn, false},
  };
  for (const Case& c : cases) {
    auto filter = core_log::Filter::parse(filter_text(c.variable));
    EXPECT_EQ(filter.enabled(c.target, c.level), c.enabled)
        << (c.variable ? *c.variable : "(unset)") << " " << c.target << " " << core_log::level_name(c.level);
  }
}

TEST(LogFile, RotatesAtStartOnlyWhenLargerThanFiveMebibytes) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> size;  // of "ombrix.log" before the start; none: no log yet
    bool rotated;
  };
  const Case cases[] = {
      {"no log yet", std::nullopt, false},
      {"exactly 5 MiB stays", kRotateAbove, false},
      {"one byte more rotates", kRotateAbove + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir data;
    ombrix_testing::write_file(data / kPreviousFileName, "older\n");
    if (c.size) make_file_of_size(data / kFileName, *c.size);

    auto sink = open(data.path());
    ASSERT_TRUE(sink.has_value()) << sink.error().text;
    (*sink)->write({"ombrix_windows", core_log::Level::Info, "after the start"});

    std::uint64_t current = std::filesystem::file_size(data / kFileName);
    std::uint64_t previous = std::filesystem::file_size(data / kPreviousFileName);
    std::uint64_t appended = current - (c.rotated ? 0 : c.size.value_or(0));
    EXPECT_THAT(read_file(data / kFileName).substr(current - appended), testing::EndsWith("\"after the start\"\n"));
    EXPECT_EQ(appended, line({"ombrix_windows", core_log::Level::Info, "after the start"}, {}).size());
    EXPECT_EQ(previous, c.rotated ? *c.size : 6) << "the older log is replaced only by a rotation";
  }
}

TEST(LogFile, IsPrivateAndNotInheritedByStartedPrograms) {
  ScratchDir data;
  ombrix_testing::write_file(data / kFileName, "time=... earlier line\n");
  ::chmod((data / kFileName).c_str(), 0644);

  auto sink = open(data.path());
  ASSERT_TRUE(sink.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((data / kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [status, listing] = ombrix_testing::run_shell("ls -l /proc/self/fd");
  EXPECT_EQ(status, 0);
  EXPECT_THAT(listing, testing::Not(testing::HasSubstr(kFileName))) << listing;
}

// Half the threads write as the forced end of the process does (`try_log`, which never waits for the sink's
// lock): their lines are as whole as the others', and each one it reports written is there.
TEST(LogFile, EightThreadsWritingNeverInterleaveTheirLinesWaitingForTheLogOrNot) {
  ScratchDir data;
  auto sink = open(data.path());
  ASSERT_TRUE(sink.has_value());
  FacadeRestore restore;
  core_log::set_sink(*sink);
  core_log::set_filter(core_log::Filter::parse(kDefaultFilter));

  constexpr int kThreads = 8, kRecords = 200;
  std::vector<std::thread> writers;
  std::vector<int> written(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &written] {
      // Long records, so that a line written in pieces would show torn.
      std::string message(8000 + t * 100, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        if (t % 2 == 0) {
          core_log::info("ombrix_windows::test", "{}", message);
          ++written[t];
        } else if (core_log::try_log("ombrix_windows::test", core_log::Level::Info, message)) {
          ++written[t];
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  core_log::set_sink(nullptr);

  constexpr std::string_view kHead = "level=INFO origin=ombrix_windows::test message=\"";
  std::map<char, int> per_thread;
  for (const std::string& l : lines_of(read_file(data / kFileName))) {
    // "time=YYYY-MM-DDTHH:MM:SSZ " is 26 bytes.
    ASSERT_TRUE(l.starts_with("time=") && l.size() > 26 && l[24] == 'Z' && l.substr(26).starts_with(kHead))
        << l.substr(0, 120);
    std::size_t body = 26 + kHead.size() - 1;
    std::string message = l.substr(body + 1);
    ASSERT_TRUE(message.size() >= 2 && message.back() == '"') << l.substr(0, 120);
    message.pop_back();
    char letter = message[0];
    ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads);
    EXPECT_EQ(message, std::string(8000 + (letter - 'a') * 100, letter)) << "a torn or mixed line";
    ++per_thread[letter];
  }
  for (int t = 0; t < kThreads; ++t) {
    char letter = static_cast<char>('a' + t);
    EXPECT_EQ(per_thread[letter], written[t]) << letter;
    if (t % 2 == 0) EXPECT_EQ(written[t], kRecords) << letter;
    else EXPECT_GT(written[t], 0) << letter << ": try_log never wrote";
  }
}

TEST(LogFile, InitTakesItsFilterFromTheEnvironmentAndWritesPanicsOfAnyThread) {
  ScratchDir data;
  FacadeRestore restore;
  ::setenv(kFilterVariable, "warn", 1);
  auto set_up = init(data.path());
  ::unsetenv(kFilterVariable);
  ASSERT_TRUE(set_up.has_value());

  core_log::info("ombrix_windows", "dropped: info is below warn");
  core_log::debug("ombrix_windows::app", "dropped: debug is below warn");
  core_log::warn("ombrix_core::remote", "kept");
  std::thread([] { panic("broken invariant at engine/state.cpp:120"); }).join();
  ombrix_core::runtime::report_panic("a task's broken invariant");  // through the runtime's hook
  core_log::set_sink(nullptr);

  auto lines = lines_of(read_file(data / kFileName));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::EndsWith(R"(level=WARN origin=ombrix_core::remote message="kept")"));
  EXPECT_THAT(lines[1], testing::EndsWith(
                            R"(level=ERROR origin=ombrix_windows::log message="panic: broken invariant at engine/state.cpp:120")"));
  EXPECT_THAT(lines[2], testing::EndsWith(R"(level=ERROR origin=ombrix_windows::log message="panic: a task's broken invariant")"));
}

TEST(LogFileDeathTest, AnErrorThatEscapesAThreadLeavesOnePanicLineAndNothingOnStandardError) {
  // The default death-test style forks without a new exec, so the child writes into this test's folder.
  ScratchDir data;
  EXPECT_EXIT(
      {
        if (!init(data.path())) std::exit(3);
        std::thread([] { throw ombrix_core::Panic("tray ctx"); }).join();
      },
      testing::KilledBySignal(SIGABRT), testing::IsEmpty());
  auto lines = lines_of(read_file(data / kFileName));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith(R"(level=ERROR origin=ombrix_windows::log message="panic: tray ctx")"));
}

}  // namespace
}  // namespace ombrix_windows::log
