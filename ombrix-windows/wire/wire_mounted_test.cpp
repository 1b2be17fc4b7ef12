// The wire layer end to end through a FUSE mount: real programs (this process's own file calls, through the
// kernel) meet the callbacks, the watcher and the placeholder operations where Explorer and Windows programs
// would. Kept few; the cases live in the in-process tests beside each module.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "ombrix-windows/wire/viewer.hpp"
#include "ombrix-windows/wire/watcher.hpp"
#include "platform/com/com.hpp"
#include "platform/shell/explorer.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wire/served_root.hpp"

namespace ombrix_windows::wire {
namespace {

namespace fs = std::filesystem;
using ombrix_platform::testing::TestMachine;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class MountedWire : public testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_FUSE();
    machine_ = std::make_unique<TestMachine>(TestMachine::Serving::Mounted);
    root_ = std::make_unique<ombrix_testing::ServedRoot>();
    root_->populate = [this](const RelPath& dir) -> IoResult<void> {
      if (!dir.is_root()) return {};
      for (auto [name, size] : {std::pair{"hello.txt", 5}, std::pair{"keep.txt", 4}})
        if (auto placed = create_placeholder(root_->root(), RelPath(name), size, SystemTime{}); !placed) return placed;
      return create_dir_placeholder(root_->root(), RelPath("docs"), SystemTime{});
    };
    root_->fetch = [](const RelPath& path, std::int64_t, const Sink& sink) -> IoResult<std::uint64_t> {
      return ombrix_testing::ServedRoot::deliver(sink, path == RelPath("hello.txt") ? "hello" : "keep");
    };
    root_->delete_ = [](const RelPath& path, bool) -> IoResult<void> {
      if (path == RelPath("keep.txt")) return std::unexpected(IoError::other("pending upload"));
      return {};
    };
    root_->rename = [this](const RelPath& from, const RelPath& to, bool directory) -> IoResult<void> {
      std::lock_guard lock(mu_);
      renamed_.push_back(fmt::format("{} -> {}{}", from, to, directory ? "/" : ""));
      return {};
    };
    root_->connect();
  }

  std::vector<std::string> renamed() {
    std::lock_guard lock(mu_);
    return renamed_;
  }

  std::unique_ptr<TestMachine> machine_;
  std::unique_ptr<ombrix_testing::ServedRoot> root_;
  std::mutex mu_;
  std::vector<std::string> renamed_;
};

TEST_F(MountedWire, ProgramsListReadWriteMoveAndDeleteThroughTheCallbacks) {
  const fs::path& local = root_->local();
  auto [sender, changes] = ombrix_core::runtime::channel<RelPath>();
  ASSERT_TRUE(watcher::spawn(root_->root(), std::move(sender)));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, testing::UnorderedElementsAre("docs", "hello.txt", "keep.txt"));
  EXPECT_EQ(slurp(local / "hello.txt"), "hello");
  auto state = placeholder_state(root_->path("hello.txt"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (PlaceholderState{true, true, false}));

  std::vector<std::string> seen;
  auto until_seen = [&](std::string_view name) {
    return ombrix_testing::eventually([&] {
      while (auto p = changes.try_recv()) seen.push_back(p->str());
      return std::count(seen.begin(), seen.end(), name) > 0;
    });
  };
  std::ofstream(local / "mine.txt") << "mine";
  EXPECT_TRUE(until_seen("mine.txt")) << testing::PrintToString(seen);

  seen.clear();
  fs::rename(local / "hello.txt", local / "greeting.txt");
  fs::rename(local / "greeting.txt", local / "docs" / "hello.txt");
  EXPECT_EQ(renamed(), (std::vector<std::string>{"hello.txt -> greeting.txt", "greeting.txt -> docs/hello.txt"}));
  EXPECT_TRUE(until_seen("docs/hello.txt")) << testing::PrintToString(seen);
  EXPECT_THAT(seen, testing::Not(testing::Contains("hello.txt"))) << "a rename reports its new name only";
  EXPECT_THAT(seen, testing::Contains("greeting.txt"));

  std::error_code ec;
  EXPECT_FALSE(fs::remove(local / "keep.txt", ec));
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_TRUE(fs::exists(local / "keep.txt"));

  // A program holding the file open keeps it from a clean delete; once it lets go, the delete goes through.
  int fd = ::open((local / "docs" / "hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto held = delete_if_clean(root_->path("docs/hello.txt"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().text.starts_with("open for delete ")) << held.error().text;
  ::close(fd);
  // The kernel hands a file's release to the mount after close returns.
  ASSERT_TRUE(ombrix_testing::eventually([&] { return root_->program().filter().open_count(RelPath("docs/hello.txt")) == 0; }));
  ASSERT_TRUE(delete_if_clean(root_->path("docs/hello.txt")));
  EXPECT_FALSE(fs::exists(local / "docs" / "hello.txt"));
}

// On this machine what shows a folder is whatever lists it: a folder another program lists through the mount
// is shown, held open it stays shown, and a few seconds after the program let go of it it no longer is. The
// program's own listings (this process's) show nothing.
TEST_F(MountedWire, TheViewerSeesTheFoldersOtherProgramsListOrHoldOpen) {
  namespace com = ombrix_platform::com;
  namespace shell = ombrix_platform::shell;
  auto clock = std::make_shared<ombrix_core::runtime::ManualClock>();
  shell::set_clock(clock);
  ASSERT_TRUE(ombrix_platform::win32::succeeded(com::initialize(com::Apartment::SingleThreaded)));
  struct Restore {
    ~Restore() {
      com::uninitialize();
      shell::set_clock(nullptr);
    }
  } restore;
  auto shown = [&] { return viewer::shown_folders(root_->root()).value_or(std::set<RelPath>{{RelPath("failed")}}); };
  auto after_a_while = [&](std::set<RelPath> expected) {
    // A program's release of a folder reaches the mount a moment after it closed it.
    return ombrix_testing::eventually([&] {
      clock->advance(ombrix_platform::shell::kListedShownFor);
      return shown() == expected;
    });
  };
  const fs::path& local = root_->local();

  for (const auto& e : fs::directory_iterator(local / "docs")) (void)e;
  EXPECT_EQ(shown(), std::set<RelPath>{});
  ASSERT_EQ(ombrix_testing::run_shell("ls " + local.string() + "/docs").first, 0);
  EXPECT_EQ(shown(), std::set<RelPath>{RelPath("docs")});

  ombrix_testing::ScratchDir scratch;
  fs::path go_on = scratch / "go-on";
  ASSERT_EQ(::mkfifo(go_on.c_str(), 0600), 0);
  auto holder = ombrix_testing::Process::spawn(
      {"sh", "-c", "exec 3< \"$0\"; echo holding; read x < \"$1\"", local.string(), go_on.string()},
      {.capture_stdout = true});
  ASSERT_EQ(holder.read_line(), std::optional<std::string>("holding"));
  EXPECT_TRUE(after_a_while({RelPath("")})) << "docs no longer shown, the root held open";
  clock->advance(std::chrono::minutes(10));
  EXPECT_EQ(shown(), std::set<RelPath>{RelPath("")});
  std::ofstream(go_on) << "done\n";
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(after_a_while({}));
}

}  // namespace
}  // namespace ombrix_windows::wire
