#include "platform/filter/fuse_front.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "ombrix-core/file_stream.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "platform/automation/automation.hpp"
#include "platform/host/host.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/files.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::filter {
namespace {

using cf::CallbackType;

std::pair<int, std::string> run(const std::string& command) { return ombrix_testing::run_shell(command); }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A sync root registered on a machine that mounts what it serves: its folder in a fresh scratch folder is the
// mount point, its data in the machine's backing folder; unmounted whatever the test's outcome. Without a
// usable /dev/fuse the tests fail, unless OMBRIX_SKIP_FUSE_TESTS is set.
class FuseFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_FUSE();
    std::filesystem::create_directory(mnt_);
    provider_ = std::make_unique<FakeProvider>(mnt_);
    ASSERT_EQ(provider_->registered(), win32::kOk);
    filter_ = provider_->filter();
    ASSERT_TRUE(filter_);
    backing_ = filter_->options().backing;
  }
  void TearDown() override {
    filter_.reset();
    provider_.reset();
  }

  void place(const std::string& base, std::vector<cf::PlaceholderCreateInfo> entries) {
    ASSERT_EQ(cf::create_placeholders(win32::platform_path(base.empty() ? mnt_ : mnt_ / base), entries, 0, nullptr),
              win32::kOk);
  }

  testing::TestMachine machine_{testing::TestMachine::Serving::Mounted};
  ombrix_testing::ScratchDir dir_{"ombrix-fuse"};
  std::filesystem::path mnt_ = dir_ / "mnt";
  std::filesystem::path backing_;
  std::unique_ptr<FakeProvider> provider_;
  std::shared_ptr<Filter> filter_;
};

TEST_F(FuseFrontTest, LsPopulatesOnceAndCatHydrates) {
  std::mt19937 gen(7);
  std::string data(5 * 1024 * 1024 + 17, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  provider_->on_populate = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    std::vector<cf::PlaceholderCreateInfo> entries;
    if (provider_->relative(info.normalized_path).empty())
      entries = {FakeProvider::entry("docs", -1), FakeProvider::entry("big.bin", std::ssize(data))};
    else
      entries = {FakeProvider::entry("note.txt", 6)};
    EXPECT_EQ(cf::create_placeholders(info.normalized_path, entries, 0, nullptr), win32::kOk);
    FakeProvider::transfer_placeholders(info, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, 0);
  };
  provider_->serve("big.bin", data);
  provider_->serve("docs/note.txt", "hello\n");
  ASSERT_EQ(provider_->connect(), win32::kOk);

  for (int i = 0; i < 2; ++i) {
    auto [status, listing] = run("ls " + quoted(mnt_));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing, "big.bin\ndocs\n");
  }
  EXPECT_EQ(provider_->count(CallbackType::FetchPlaceholders), 1u);
  struct ::stat st {};
  ASSERT_EQ(::stat((mnt_ / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, std::ssize(data)) << "listed with its size before any data is there";
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 0u);

  auto [status, text] = run("cat " + quoted(mnt_ / "docs" / "note.txt"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "hello\n");

  auto [big_status, big] = run("cat " + quoted(mnt_ / "big.bin"));
  EXPECT_EQ(big_status, 0);
  EXPECT_TRUE(big == data) << "read " << big.size() << " bytes";
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 2u);
  // Again from the hydrated file, with the kernel's copy dropped: every byte comes through the front's reads.
  int fd = ::open((mnt_ / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  EXPECT_TRUE(ombrix_testing::read_file(mnt_ / "big.bin") == data);
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 2u);

  char state[64] = {};
  ASSERT_GT(::getxattr((mnt_ / "big.bin").c_str(), "user.placeholder", state, sizeof state - 1), 0);
  EXPECT_STREQ(state, "placeholder,in-sync");
}

// A folder whose listing takes many buffers: `ls -l` shows every entry once, each with its own attributes
// (the listing's attributes are read a buffer at a time, and an entry that does not fit one opens the next).
TEST_F(FuseFrontTest, AListingOfManyEntriesGivesEachItsOwnAttributes) {
  constexpr int kEntries = 700;
  provider_->on_populate = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    std::vector<cf::PlaceholderCreateInfo> entries;
    if (provider_->relative(info.normalized_path).empty()) {
      entries = {FakeProvider::entry("many", -1)};
    } else {
      entries.push_back(FakeProvider::entry("sub", -1));
      // Names of different lengths, so that buffers end at different places.
      for (int i = 0; i < kEntries; ++i)
        entries.push_back(FakeProvider::entry(fmt::format("f{}{}", std::string(i % 37, 'n'), i), i));
    }
    EXPECT_EQ(cf::create_placeholders(info.normalized_path, entries, 0, nullptr), win32::kOk);
    FakeProvider::transfer_placeholders(info, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, 0);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);

  auto [status, listing] = run("ls -lna " + quoted(mnt_ / "many"));
  ASSERT_EQ(status, 0) << listing;
  std::map<std::string, std::pair<char, long>> shown;  // name: type, size
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, links, uid, gid, size, month, day, time, name;
    if (!(fields >> mode >> links >> uid >> gid >> size >> month >> day >> time >> name)) continue;  // "total"
    EXPECT_TRUE(shown.emplace(name, std::make_pair(mode[0], std::stol(size))).second) << "twice: " << name;
  }
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kEntries + 3));
  EXPECT_EQ(shown["."].first, 'd');
  EXPECT_EQ(shown[".."].first, 'd');
  EXPECT_EQ(shown["sub"].first, 'd');
  for (int i = 0; i < kEntries; ++i) {
    auto name = fmt::format("f{}{}", std::string(i % 37, 'n'), i);
    ASSERT_TRUE(shown.contains(name)) << name;
    EXPECT_EQ(shown[name], std::make_pair('-', static_cast<long>(i))) << name;
  }
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 0u);
}

TEST_F(FuseFrontTest, ReadFailsWithEioWhenTheProviderFails) {
  provider_->on_fetch = [](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    FakeProvider::fail_fetch(info, p.fetch_data.required_file_offset, p.fetch_data.required_length);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("f", 100)});
  int fd = ::open((mnt_ / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[100];
  errno = 0;
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
}

TEST_F(FuseFrontTest, MvOrRmWhileCatWaitsForTheData) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  struct Case {
    const char* command;  // on "f" while cat waits
    bool cat_succeeds;
  } cases[] = {{"mv f g", true}, {"rm f", false}};
  for (const auto& c : cases) {
    std::promise<cf::CallbackInfo> fetched;
    std::promise<void> release;
    provider_->on_fetch = [&, released = release.get_future().share()](const cf::CallbackInfo& info,
                                                                       const cf::CallbackParameters&) {
      fetched.set_value(info);
      released.wait();
    };
    std::filesystem::remove(backing_ / "g");
    place("", {FakeProvider::entry("f", 5)});
    auto cat = std::async(std::launch::async, [&] { return run("cat " + quoted(mnt_ / "f") + " 2>&1"); });
    auto info = fetched.get_future().get();
    auto [status, out] = run("cd " + quoted(mnt_) + " && " + c.command);
    EXPECT_EQ(status, 0) << c.command << ": " << out;
    if (c.cat_succeeds) {
      EXPECT_EQ(FakeProvider::transfer(info, 0, "hello"), win32::kOk);
      release.set_value();
      EXPECT_EQ(cat.get(), std::make_pair(0, std::string("hello"))) << c.command;
      EXPECT_TRUE(filter_->stored_state(RelPath("g")).value_or(StoredState{}).full);
    } else {
      // cat fails before the provider answers (its callback still runs), not at the time-out.
      EXPECT_NE(cat.get().first, 0) << c.command;
      EXPECT_EQ(FakeProvider::transfer(info, 0, "hello"), win32::kRequestCanceled);
      release.set_value();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (filter_->running_callbacks() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(filter_->running_callbacks(), 0);
  }
}

TEST_F(FuseFrontTest, DeleteAndRenameAreAskedFirstAndRefusedOnVeto) {
  win32::NtStatus answer = win32::kStatusAccessDenied;
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, cf::OperationType::AckDelete, answer);
  };
  provider_->on_rename = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, cf::OperationType::AckRename, answer);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("keep.txt", 3), FakeProvider::entry("dir", -1)});
  auto file = mnt_ / "keep.txt";

  auto [rm_status, rm_out] = run("rm -f " + quoted(file) + " 2>/dev/null");
  EXPECT_NE(rm_status, 0);
  EXPECT_TRUE(std::filesystem::exists(backing_ / "keep.txt")) << "a vetoed rm leaves the file";
  errno = 0;
  EXPECT_EQ(::rename(file.c_str(), (mnt_ / "moved.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::rmdir((mnt_ / "dir").c_str()), -1);
  EXPECT_EQ(errno, EACCES);

  answer = 0;
  ASSERT_EQ(::rename(file.c_str(), (mnt_ / "moved.txt").c_str()), 0);
  EXPECT_EQ(filter_->stored_state(RelPath("moved.txt")).value_or(StoredState{}).in_sync, true)
      << "a rename keeps the state";
  ASSERT_EQ(::unlink((mnt_ / "moved.txt").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(backing_ / "moved.txt"));
  EXPECT_EQ(provider_->count(CallbackType::NotifyDelete), 3u);
  EXPECT_EQ(provider_->count(CallbackType::NotifyRename), 2u);
}

TEST_F(FuseFrontTest, PinIsAnAttributeAndWritesClearInSync) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("a.txt", 5)});
  provider_->serve("a.txt", "hello");
  auto file = (mnt_ / "a.txt").string();

  ASSERT_EQ(::setxattr(file.c_str(), "user.pin", "pinned", 6, 0), 0);
  char value[32] = {};
  ASSERT_GT(::getxattr(file.c_str(), "user.pin", value, sizeof value - 1), 0);
  EXPECT_STREQ(value, "pinned");
  errno = 0;
  EXPECT_EQ(::setxattr(file.c_str(), "user.pin", "sticky", 6, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::setxattr(file.c_str(), "user.other", "x", 1, 0), -1);
  // Other names of the user namespace are not there; other namespaces are not supported at all, so that `ls -l`
  // asks for one file's security label and not for every file's.
  struct {
    const char* name;
    int error;
  } absent[] = {{"user.other", ENODATA}, {"security.selinux", ENOTSUP}, {"system.posix_acl_access", ENOTSUP},
                {"trusted.x", ENOTSUP}};
  for (const auto& a : absent) {
    errno = 0;
    EXPECT_EQ(::getxattr(file.c_str(), a.name, value, sizeof value), -1) << a.name;
    EXPECT_EQ(errno, a.error) << a.name;
  }

  // "Free up space" on a hydrated file in sync frees its data; the next read brings it back.
  ASSERT_EQ(ombrix_testing::read_file(file), "hello");
  ASSERT_TRUE(testing::holds_data(backing_ / "a.txt"));
  // Data a program holds open stays; the kernel lets go of the reader's file a moment after its close.
  ASSERT_TRUE(ombrix_testing::eventually([&] { return filter_->open_count(RelPath("a.txt")) == 0; }));
  ASSERT_EQ(::setxattr(file.c_str(), "user.pin", "unpinned", 8, 0), 0);
  EXPECT_FALSE(testing::holds_data(backing_ / "a.txt"));
  EXPECT_EQ(ombrix_testing::read_file(file), "hello");
  EXPECT_TRUE(filter_->stored_state(RelPath("a.txt"))->in_sync);

  {
    std::FILE* f = std::fopen(file.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(" world", f);
    std::fclose(f);
  }
  EXPECT_EQ(ombrix_testing::read_file(file), "hello world");
  EXPECT_FALSE(filter_->stored_state(RelPath("a.txt"))->in_sync);
}

TEST_F(FuseFrontTest, PlainFilesAndFoldersWorkAsOnAnyDisk) {
  place("", {});
  ASSERT_EQ(provider_->connect(), win32::kOk);
  ASSERT_EQ(::mkdir((mnt_ / "new").c_str(), 0755), 0);
  ombrix_testing::write_file(mnt_ / "new" / "x.txt", "data");
  auto [status, out] = run("cp " + quoted(mnt_ / "new" / "x.txt") + " " + quoted(mnt_ / "new" / "y.txt") +
                           " && mv " + quoted(mnt_ / "new" / "y.txt") + " " + quoted(mnt_ / "z.txt") + " && cat " +
                           quoted(mnt_ / "z.txt"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "data");
  EXPECT_EQ(ombrix_testing::read_file(backing_ / "z.txt"), "data");
  ASSERT_EQ(::unlink((mnt_ / "z.txt").c_str()), 0);
  EXPECT_EQ(provider_->count(CallbackType::NotifyDelete), 0u) << "plain files are not the provider's";
  EXPECT_EQ(provider_->count(CallbackType::NotifyRename), 0u);
}


// What common programs do to a placeholder whose data is not on disk yet ("p.txt", in sync), beside a plain
// file ("plain.txt") and a folder ("dir"): each command runs in the mount, then the case checks the
// provider's fetches, the placeholder's in-sync state, the bytes of one file and the directory changes a
// watcher of the root got (never the filter's own hydration).
struct ProgramCase {
  const char* name;
  const char* command;
  const char* out;            // the command's standard output
  std::size_t fetches;        // FETCH_DATA callbacks it raised
  const char* state_of;       // the placeholder whose in-sync state is checked ("" for none)
  bool in_sync;
  const char* file;           // a file whose bytes are checked ("" for none): in the backing folder with
                              // "backing/", else relative to the scratch folder
  std::string content;
  std::optional<std::vector<std::pair<ChangeAction, const char*>>> changes;  // none: not checked
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.command; }

constexpr const char* kServed = "0123456789abcdef";

class FuseProgramsTest : public FuseFrontTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(FuseProgramsTest, BehavesAsOnTheSyncRoot) {
  const auto& c = GetParam();
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("p.txt", 16), FakeProvider::entry("dir", -1)});
  provider_->serve("p.txt", kServed);
  provider_->serve("dir/moved.txt", kServed);
  ombrix_testing::write_file(backing_ / "plain.txt", "plain\n");
  auto watcher = filter_->changes().watch();

  auto [status, out] = run("cd " + quoted(mnt_) + " && " + c.command);
  EXPECT_EQ(status, 0) << c.command;
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(provider_->count(CallbackType::FetchData), c.fetches);
  if (*c.state_of) {
    auto state = filter_->stored_state(RelPath(c.state_of));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->in_sync, c.in_sync);
  }
  if (std::string_view file = c.file; !file.empty()) {
    EXPECT_EQ(ombrix_testing::read_file(file.starts_with("backing/") ? backing_ / file.substr(8) : dir_ / file), c.content);
  }
  if (c.changes) {
    std::vector<Change> expected;
    for (auto& [action, path] : *c.changes) expected.push_back(Change{action, RelPath(path)});
    auto batch = watcher->read(1 << 16, std::chrono::steady_clock::now());
    EXPECT_FALSE(batch.overflow);
    EXPECT_EQ(batch.changes, expected);
  }
}

using A = ChangeAction;
const std::string kPunched = std::string("01") + std::string(3, '\0') + "56789abcdef";
const std::string kLines = [] {
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "x\n";
  return lines;
}();

INSTANTIATE_TEST_SUITE_P(
    Programs, FuseProgramsTest,
    ::testing::Values(
        // cp uses copy_file_range inside one file system: the source is fetched first, never copied as zeros.
        ProgramCase{"CopyInsideTheRoot", "cp p.txt copy.txt", "", 1, "p.txt", true, "backing/copy.txt", kServed,
                    {{{A::Added, "copy.txt"}, {A::Modified, "copy.txt"}}}},
        ProgramCase{"CopyOutOfTheRoot", "cp p.txt ../outside.txt", "", 1, "p.txt", true, "outside.txt", kServed,
                    {{}}},
        ProgramCase{"CopyFileRange",
                    "python3 -c \"import os; i = os.open('p.txt', os.O_RDONLY); "
                    "o = os.open('plain.txt', os.O_WRONLY); print(os.copy_file_range(i, o, 10, 4, 2))\"",
                    "10\n", 1, "p.txt", true, "backing/plain.txt", "pl456789abcd", {{{A::Modified, "plain.txt"}}}},
        // Truncating keeps what stays of the data, so that is fetched first; truncating to nothing needs none.
        ProgramCase{"TruncateShorter", "truncate -s 5 p.txt", "", 1, "p.txt", false, "backing/p.txt", "01234",
                    {{{A::Modified, "p.txt"}}}},
        ProgramCase{"TruncateToNothing", "truncate -s 0 p.txt", "", 0, "p.txt", false, "backing/p.txt", "",
                    {{{A::Modified, "p.txt"}}}},
        ProgramCase{"AllocateGrows", "fallocate -l 20 p.txt", "", 1, "p.txt", false, "backing/p.txt",
                    std::string(kServed) + std::string(4, '\0'), {{{A::Modified, "p.txt"}}}},
        ProgramCase{"AllocateInsideKeepsEverything", "fallocate -n -l 8 p.txt", "", 0, "p.txt", true, "", "", {{}}},
        ProgramCase{"PunchHole", "fallocate -p -o 2 -l 3 p.txt", "", 1, "p.txt", false, "backing/p.txt", kPunched,
                    {{{A::Modified, "p.txt"}}}},
        ProgramCase{"SetTimes", "touch -m -d @1000000000 p.txt && stat -c %Y p.txt", "1000000000\n", 0, "p.txt",
                    false, "", "", {{{A::Modified, "p.txt"}}}},
        ProgramCase{"SymbolicLink", "ln -s p.txt link && readlink link && cat link", "p.txt\n0123456789abcdef", 1,
                    "p.txt", true, "", "", {{{A::Added, "link"}}}},
        // The root is registered without hard links to its cloud files.
        ProgramCase{"HardLinkToAPlaceholder", "ln p.txt hard 2>/dev/null || echo refused", "refused\n", 0, "p.txt",
                    true, "", "", {{}}},
        // Both names reach the same data, whichever name the kernel has cached.
        ProgramCase{"HardLinkToAPlainFile",
                    "ln plain.txt hard.txt && cat plain.txt && printf PLAIN | dd of=hard.txt conv=notrunc 2>/dev/null "
                    "&& cat plain.txt",
                    "plain\nPLAIN\n", 0, "", false, "backing/plain.txt", "PLAIN\n",
                    {{{A::Added, "hard.txt"}, {A::Modified, "hard.txt"}}}},
        // A move to another folder is reported as the platform reports it: removed here, added there.
        ProgramCase{"MoveAcrossFolders", "mv p.txt dir/moved.txt && cat dir/moved.txt", kServed, 1, "dir/moved.txt",
                    true, "", "", {{{A::Removed, "p.txt"}, {A::Added, "dir/moved.txt"}}}},
        // An editor's save: a new file written and flushed beside the old one, then renamed over it (the old
        // name is reported removed before the rename).
        ProgramCase{"SaveByRenamingOver",
                    "printf new > .p.txt.tmp && sync .p.txt.tmp && mv .p.txt.tmp p.txt && sync . && cat p.txt", "new",
                    0, "", false, "backing/p.txt", "new",
                    {{{A::Added, ".p.txt.tmp"},
                      {A::Modified, ".p.txt.tmp"},
                      {A::Removed, "p.txt"},
                      {A::RenamedOldName, ".p.txt.tmp"},
                      {A::RenamedNewName, "p.txt"}}}},
        // A real editor: it reads the file, keeps a swap file beside it and writes the file anew.
        ProgramCase{"EditorSave", "vi -Es -u NONE -c 'normal! Ax' -c wq p.txt && cat p.txt && ls -A",
                    "0123456789abcdefx\ndir\np.txt\nplain.txt\n", 1, "", false, "backing/p.txt", "0123456789abcdefx\n",
                    std::nullopt},
        // Direct I/O (databases, disk images, copy tools) with the alignment the program's own disk needs:
        // the filter's own I/O on the backing file is never direct.
        ProgramCase{"DirectWrite",
                    "yes x | head -c 8192 > ../source && dd if=../source of=direct.bin bs=4096 oflag=direct status=none "
                    "&& wc -c < direct.bin",
                    "8192\n", 0, "", false, "backing/direct.bin", kLines, std::nullopt},
        ProgramCase{"DirectReadOfAHydratedFile", "cat p.txt > /dev/null && dd if=p.txt bs=4096 iflag=direct status=none",
                    kServed, 1, "p.txt", true, "", "", std::nullopt},
        // Locks are the kernel's own: a program that locks its file works as on a local disk.
        ProgramCase{"Lock", "flock -n p.txt echo locked", "locked\n", 0, "p.txt", true, "", "", {{}}},
        // A folder's times are not part of what is in sync (`tar x` and `cp -a` set them as `touch` does).
        ProgramCase{"TouchAFolder", "touch dir", "", 0, "dir", true, "", "", {{{A::Modified, "dir"}}}}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

TEST_F(FuseFrontTest, SymbolicLinksAreNeverFollowedByTheFilter) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("d", -1)});
  auto outside = dir_ / "outside";
  std::filesystem::create_directory(outside);
  ombrix_testing::write_file(outside / "secret.txt", "secret");
  ASSERT_EQ(::symlink(outside.c_str(), (mnt_ / "d" / "out").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (mnt_ / "file-link").c_str()), 0);

  // The filter's own state goes on the link, never on its target: the kernel refuses user attributes on a
  // link, and so does the filter asked in process.
  EXPECT_NE(::lsetxattr((mnt_ / "file-link").c_str(), "user.pin", "pinned", 6, 0), 0);
  EXPECT_FALSE(filter_->set_pin_state(RelPath("file-link"), cf::PinState::Pinned));
  EXPECT_FALSE(filter_->stored_state(RelPath("file-link")));
  EXPECT_LT(::lgetxattr((outside / "secret.txt").c_str(), kStateAttribute, nullptr, 0), 0);
  // Through the mount a program follows the link as on any disk; removing the folder removes only the link.
  EXPECT_EQ(ombrix_testing::read_file(mnt_ / "d" / "out" / "secret.txt"), "secret");
  auto [status, out] = run("rm -r " + quoted(mnt_ / "d") + " " + quoted(mnt_ / "file-link"));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(backing_ / "d"));
  EXPECT_EQ(ombrix_testing::read_file(outside / "secret.txt"), "secret");
}

TEST_F(FuseFrontTest, PinningAFolderWithLinksPinsEverythingElseInIt) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("d", -1)});
  place("d", {FakeProvider::entry("sub", -1), FakeProvider::entry("a.txt", 5)});
  place("d/sub", {FakeProvider::entry("b.txt", 5)});
  provider_->serve("d/a.txt", "aaaaa");
  provider_->serve("d/sub/b.txt", "bbbbb");
  // Links in several places, so that the walk meets one before the entries that follow it.
  for (const char* link : {"d/0-link", "d/sub/0-link", "d/z-link"})
    ASSERT_EQ(::symlink("a.txt", (mnt_ / link).c_str()), 0) << link;

  auto [status, out] = run("setfattr -n user.pin -v pinned " + quoted(mnt_ / "d") + " && getfattr --only-values -n "
                           "user.pin " + quoted(mnt_ / "d" / "sub" / "b.txt"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "pinned");
  for (const char* rel : {"d", "d/sub", "d/a.txt", "d/sub/b.txt"})
    EXPECT_EQ(filter_->pin_state(RelPath(rel)).value(), cf::PinState::Pinned) << rel;
  for (const char* link : {"d/0-link", "d/sub/0-link", "d/z-link"})
    EXPECT_FALSE(filter_->stored_state(RelPath(link))) << link;

  // "Free up space" on the folder: everything in it unpinned, the data of the files in sync gone.
  ASSERT_EQ(ombrix_testing::read_file(mnt_ / "d" / "sub" / "b.txt"), "bbbbb");
  std::tie(status, out) = run("setfattr -n user.pin -v unpinned " + quoted(mnt_ / "d"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(filter_->pin_state(RelPath("d/sub/b.txt")).value(), cf::PinState::Unpinned);
  EXPECT_FALSE(testing::holds_data(backing_ / "d" / "sub" / "b.txt"));
  EXPECT_EQ(ombrix_testing::read_file(mnt_ / "d" / "z-link"), "aaaaa");
}

// Programs through the mount see at once what the provider and in-process programs change behind the
// kernel's back: names, data and deletions, never the kernel's copy of the moment before.
TEST_F(FuseFrontTest, ChangesMadeInProcessReachProgramsAtOnce) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  automation::Automation automation(filter_);
  ASSERT_TRUE(automation.write_file(RelPath("a.txt"), "one"));
  struct ::stat st {};
  ASSERT_EQ(ombrix_testing::read_file(mnt_ / "a.txt"), "one");  // the kernel knows the name and the data
  ASSERT_TRUE(automation.rename(RelPath("a.txt"), RelPath("b.txt")));
  errno = 0;
  EXPECT_EQ(::stat((mnt_ / "a.txt").c_str(), &st), -1) << "the old name is gone";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ombrix_testing::read_file(mnt_ / "b.txt"), "one");
  ASSERT_TRUE(automation.write_file(RelPath("b.txt"), "two!"));
  EXPECT_EQ(ombrix_testing::read_file(mnt_ / "b.txt"), "two!");
  ASSERT_TRUE(automation.remove(RelPath("b.txt")));
  EXPECT_EQ(::stat((mnt_ / "b.txt").c_str(), &st), -1);
  auto [status, listing] = run("ls -A " + quoted(mnt_));
  EXPECT_EQ(listing, "");
}

// A program that still holds a file and a folder of the mount when serving stops does not keep the unmount
// waiting, and the front closes its own copies of them: once the session has ended, the kernel never hands
// their release over.
TEST_F(FuseFrontTest, UnmountingWhileProgramsHoldEntriesClosesWhatTheyHeld) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  automation::Automation automation(filter_);
  ASSERT_TRUE(automation.write_file(RelPath("a.txt"), "one"));
  int file = ::open((mnt_ / "a.txt").c_str(), O_RDONLY);
  int dir = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(file, 0);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(filter_->open_count(RelPath("a.txt")), 1);
  auto unserved = std::async(std::launch::async, [&] { host::unserve(mnt_, false); });
  if (unserved.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the unmount waits for the programs";
    struct ::statvfs st {};
    ::fstatvfs(dir, &st);  // a request, after which the session ends
  }
  unserved.wait();
  EXPECT_EQ(filter_->open_count(RelPath("a.txt")), 0);
  ::close(file);
  ::close(dir);
}

// The engine reads a file in the sync root (to upload it, sign it or make its delta) through this mount, which
// answers no read that must not wait: every piece of the file that the stream reads is a trip to the blocking
// pool, and each such trip reads at least 256 KiB.
TEST_F(FuseFrontTest, AFileInTheRootIsStreamedInLargePiecesPerTripToThePool) {
  place("", {});
  ASSERT_EQ(provider_->connect(), win32::kOk);
  constexpr std::size_t kSize = (2u << 20) + 12345;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>(i * 131 + i / 4096);
  ombrix_testing::write_file(mnt_ / "local.bin", content);

  ASSERT_EQ(ombrix_testing::read_file(mnt_ / "local.bin"), content);  // all of it in the page cache now
  {
    int fd = ::open((mnt_ / "local.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> buffer(4096);
    auto cached = ombrix_core::os::read_cached(fd, buffer);
    ::close(fd);
    ASSERT_TRUE(cached.has_value());
    EXPECT_FALSE(cached->has_value()) << "a read that must not wait was answered through the mount";
  }

  struct Streamed {
    std::string bytes;
    std::size_t largest_chunk = 0;
  };
  ombrix_core::runtime::Runtime rt(2);
  const std::uint64_t before = rt.blocking().queued();
  auto streamed = ombrix_core::runtime::block_on(
      rt, [](std::filesystem::path p) -> ombrix_core::Task<ombrix_core::IoResult<Streamed>> {
        auto stream = co_await ombrix_core::file_stream(p);
        if (!stream) co_return std::unexpected(stream.error());
        Streamed s;
        while (auto item = co_await stream->next()) {
          if (!*item) co_return std::unexpected(item->error());
          s.largest_chunk = std::max(s.largest_chunk, (*item)->size());
          s.bytes.append((*item)->begin(), (*item)->end());
        }
        co_return s;
      }(mnt_ / "local.bin"));
  const std::uint64_t trips = rt.blocking().queued() - before;
  ASSERT_TRUE(streamed.has_value()) << streamed.error().text;
  EXPECT_TRUE(streamed->bytes == content) << "other bytes than the file's";
  EXPECT_EQ(streamed->largest_chunk, ombrix_core::kFileStreamChunk);
  // The open, then reads of at least 256 KiB (the last one reads what is left), then the read that finds the end.
  constexpr std::uint64_t kMostTrips = 1 + (kSize + (256 << 10) - 1) / (256 << 10) + 1;
  EXPECT_LE(trips, kMostTrips) << "the file was read in pieces smaller than 256 KiB";
}

// cp and most programs write in pieces of the file's preferred I/O size, and the kernel passes each piece to
// the filter as one round trip: every way a program learns a file's attributes says 1 MiB.
TEST_F(FuseFrontTest, FilesAskToBeWrittenInPiecesOfOneMebibyte) {
  place("", {FakeProvider::entry("placed.txt", 5)});
  ASSERT_EQ(provider_->connect(), win32::kOk);
  ombrix_testing::write_file(mnt_ / "made.txt", "made");
  const blksize_t kPreferred = 1 << 20;

  int fd = ::open((mnt_ / "new.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  struct ::stat created {};
  ASSERT_EQ(::fstat(fd, &created), 0);
  EXPECT_EQ(created.st_blksize, kPreferred) << "a file just created";
  ::close(fd);

  for (const char* name : {"placed.txt", "made.txt"}) {
    struct ::stat st {};
    ASSERT_EQ(::stat((mnt_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_blksize, kPreferred) << name;
  }
  // Listed with attributes, then looked at without a lookup of its own.
  auto [status, out] = run("ls -l " + quoted(mnt_) + " >/dev/null && stat -c %o " + quoted(mnt_ / "placed.txt"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "1048576\n");

  // A copy in such pieces arrives whole.
  std::string content(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 65536);
  ombrix_testing::write_file(dir_ / "source.bin", content);
  auto [copied, _] = run("cp " + quoted(dir_ / "source.bin") + " " + quoted(mnt_ / "copy.bin"));
  EXPECT_EQ(copied, 0);
  EXPECT_TRUE(ombrix_testing::read_file(backing_ / "copy.bin") == content);
}

TEST_F(FuseFrontTest, FileSystemFiguresAreTheBackingFolders) {
  struct ::statvfs mounted {}, backing {};
  ASSERT_EQ(::statvfs(mnt_.c_str(), &mounted), 0);
  ASSERT_EQ(::statvfs(backing_.c_str(), &backing), 0);
  EXPECT_EQ(mounted.f_blocks * mounted.f_frsize, backing.f_blocks * backing.f_frsize);
  EXPECT_EQ(mounted.f_files, backing.f_files);
}

}  // namespace
}  // namespace ombrix_platform::filter
