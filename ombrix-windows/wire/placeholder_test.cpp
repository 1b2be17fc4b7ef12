/*
 * Tests the placeholder operations against a connected sync root whose server fills every file
 * with 'x's, with a program that reads, writes and holds files on it. The pure helpers
 * (`placeholder_time`, `placeholder_attributes`, `PlaceholderState::of`) are checked by value. The
 * `Placeholders` fixture then drives each operation through the state changes the platform makes:
 * hydrating on read, leaving sync on write, refusing a held file. Error texts are compared in
 * full, with the path rebuilt by `text_of` and the platform error by `win32::hresult_text`. A
 * fault hook covers a write that lands between the time check and the mark.
 */
#include "ombrix-windows/wire/placeholder.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/file_time.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "testing/wire/served_root.hpp"

namespace ombrix_windows::wire {
namespace {

namespace cf = ombrix_platform::cloud_files;
namespace log = ombrix_core::log;
namespace os = ombrix_core::os;
namespace win32 = ombrix_platform::win32;
using namespace std::chrono_literals;
using ombrix_core::IoKind;
using ombrix_core::os::kUnixEpochFileTime;

// The epoch is pinned to a literal rather than to kUnixEpochFileTime, so the constant the later
// lines rely on is itself checked.
TEST(PlaceholderTime, CountsHundredsOfNanosecondsFrom1601AndClampsBefore1970) {
  const SystemTime epoch{};
  EXPECT_EQ(placeholder_time(epoch), 0x019DB1DED53E8000);
  // 1 s is 10,000,000 ticks, and 123,456,789 ns truncates to 1,234,567 ticks, dropping the last 89
  // ns.
  EXPECT_EQ(placeholder_time(epoch + 1s + 123'456'789ns), kUnixEpochFileTime + 10'000'000 + 1'234'567);
  // 99 ns is under one 100-ns tick, so it truncates to the epoch itself.
  EXPECT_EQ(placeholder_time(epoch + 99ns), kUnixEpochFileTime);
  EXPECT_EQ(placeholder_time(epoch - 1ns), kUnixEpochFileTime);
  EXPECT_EQ(placeholder_time(epoch - 86400s * 365), kUnixEpochFileTime);
  // The clamp holds down to the clock's lowest value, which must not overflow when converted.
  EXPECT_EQ(placeholder_time(SystemTime::min()), kUnixEpochFileTime);
  // 2001-09-09T01:46:40Z.
  EXPECT_EQ(placeholder_time(epoch + 1'000'000'000s), kUnixEpochFileTime + 10'000'000'000'000'000);
}

// "..x" still begins with '.', so it is hidden; read-only is kept, and only FILE_ATTRIBUTE_NORMAL
// is dropped.
TEST(PlaceholderAttributes, DotNamesAreHiddenAndLoseNormal) {
  EXPECT_EQ(placeholder_attributes("a.txt", cf::attribute::kNormal), cf::attribute::kNormal);
  EXPECT_EQ(placeholder_attributes(".profile", cf::attribute::kNormal), cf::attribute::kHidden);
  EXPECT_EQ(placeholder_attributes(".git", cf::attribute::kDirectory), cf::attribute::kDirectory | cf::attribute::kHidden);
  EXPECT_EQ(placeholder_attributes("..x", cf::attribute::kReadOnly | cf::attribute::kNormal),
            cf::attribute::kReadOnly | cf::attribute::kHidden);
}

TEST(PlaceholderState, ReadsThePlatformsBits) {
  namespace st = cf::placeholder_state;
  EXPECT_EQ(PlaceholderState::of(st::kNoStates), PlaceholderState{});
  EXPECT_EQ(PlaceholderState::of(st::kPlaceholder | st::kInSync), (PlaceholderState{true, true, false}));
  EXPECT_EQ(PlaceholderState::of(st::kPlaceholder | st::kPartial), (PlaceholderState{true, false, true}));
  // Both kPartial and kPartiallyOnDisk set `partial`; in-sync and partial can hold together.
  EXPECT_EQ(PlaceholderState::of(st::kPlaceholder | st::kInSync | st::kPartiallyOnDisk),
            (PlaceholderState{true, true, true}));
}

// A connected root whose server holds 'x's for every file, and a program acting on it.
class Placeholders : public testing::Test {
 protected:
  // Each test starts from a freshly connected root, so the placeholders of one test never meet
  // another's.
  void SetUp() override { root_.connect(); }

  // Uses EXPECT, not ASSERT, so a failed read is reported with its path and the test goes on with
  // default metadata.
  win32::FileMetadata metadata(std::string_view rel) {
    win32::FileMetadata m;
    EXPECT_EQ(win32::get_file_metadata(root_.path(rel), &m), win32::kOk) << rel;
    return m;
  }
  // On failure this records the error text and returns an all-false state, which then fails the
  // caller's own comparison.
  PlaceholderState state(std::string_view rel) {
    auto s = placeholder_state(root_.path(rel));
    EXPECT_TRUE(s) << s.error().text;
    return s.value_or(PlaceholderState{});
  }
  // "(succeeded)" makes an unexpected success show up plainly in an EXPECT_EQ on the error text.
  std::string error_of(const IoResult<void>& r) { return r ? std::string("(succeeded)") : r.error().text; }
  // Errors quote the platform path converted to UTF-8, so expectations build the path the same
  // way.
  std::string text_of(std::string_view rel) { return ombrix_core::text::utf8_from_utf16(root_.path(rel)); }

  ombrix_testing::ServedRoot root_;
  // Bound from `root_`, which is declared first and so is already constructed; swapping the two
  // members would bind to an unbuilt root.
  ombrix_platform::automation::Automation& program_ = root_.program();
  log::Capture log_;
};

TEST_F(Placeholders, PlaceFilesAndFoldersInSyncWithTheirTimesAndDotNamesHidden) {
  const SystemTime modified = SystemTime{} + 1'000'000'000s + 123'456'789ns;
  ASSERT_TRUE(create_dir_placeholder(root_.root(), RelPath("docs"), modified));
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("docs/.profile"), 5, modified));
  ASSERT_TRUE(create_dir_placeholder(root_.root(), RelPath(".git"), modified));
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("old.txt"), 1, SystemTime{} - 86400s));
  EXPECT_TRUE(log_.contains(log::Level::Debug, "place path=docs/.profile size=5"));
  EXPECT_TRUE(log_.contains(log::Level::Debug, "place dir path=.git"));

  auto profile = metadata("docs/.profile");
  EXPECT_EQ(profile.file_attributes & (cf::attribute::kHidden | cf::attribute::kNormal), cf::attribute::kHidden);
  EXPECT_EQ(profile.file_size, 5u);
  EXPECT_EQ(profile.last_write_time, kUnixEpochFileTime + 10'000'000'000'000'000 + 1'234'567);
  EXPECT_EQ(profile.creation_time, profile.last_write_time);
  auto git = metadata(".git");
  EXPECT_EQ(git.file_attributes & (cf::attribute::kHidden | cf::attribute::kDirectory),
            cf::attribute::kHidden | cf::attribute::kDirectory);
  // A folder without a leading '.' gets no hidden bit.
  EXPECT_EQ(metadata("docs").file_attributes & cf::attribute::kHidden, 0u);
  EXPECT_EQ(metadata("old.txt").last_write_time, kUnixEpochFileTime);

  // A new placeholder is in sync but partial; reading it hydrates the five 'x's from the server,
  // and that clears `partial` while leaving it in sync.
  EXPECT_EQ(state("docs/.profile"), (PlaceholderState{true, true, true})) << "in sync, its data still on the server";
  EXPECT_EQ(program_.read_file(RelPath("docs/.profile")).value_or(""), "xxxxx");
  EXPECT_EQ(state("docs/.profile"), (PlaceholderState{true, true, false}));
}

TEST_F(Placeholders, PlacingANameThatIsThereFailsAndLeavesTheEntry) {
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("a.txt"), 3, SystemTime{}));
  // "A.TXT" meets the existing "a.txt" too, and fails with the same already-exists error.
  for (const char* name : {"a.txt", "A.TXT"}) {
    auto again = create_placeholder(root_.root(), RelPath(name), 9, SystemTime{});
    EXPECT_EQ(error_of(again), fmt::format("CfCreatePlaceholders {}: {}", name, win32::hresult_text(win32::kAlreadyExists)));
  }
  // Size 3, not 9: the failed placement did not touch the entry.
  EXPECT_EQ(metadata("a.txt").file_size, 3u);
}

TEST_F(Placeholders, StateOfPlainEntriesAndOfPlaceholdersAsTheyChange) {
  ASSERT_TRUE(program_.write_file(RelPath("plain.txt"), "p"));
  ASSERT_TRUE(program_.make_dir(RelPath("plain")));
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("f.txt"), 4, SystemTime{}));
  // Plain entries made by the program have all three flags false.
  EXPECT_EQ(state("plain.txt"), PlaceholderState{});
  EXPECT_EQ(state("plain"), PlaceholderState{});
  EXPECT_EQ(state("f.txt"), (PlaceholderState{true, true, true}));
  // Reading hydrates the file (partial clears); writing then takes it out of sync but leaves it a
  // placeholder.
  ASSERT_TRUE(program_.read_file(RelPath("f.txt")));
  EXPECT_EQ(state("f.txt"), (PlaceholderState{true, true, false}));
  ASSERT_TRUE(program_.write_file(RelPath("f.txt"), "edit"));
  EXPECT_EQ(state("f.txt"), (PlaceholderState{true, false, false}));

  // A missing path fails at the open, and the error quotes it.
  auto missing = placeholder_state(root_.path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, fmt::format("open {}: {}", text_of("none"), win32::hresult_text(win32::kFileNotFound)));
}

TEST_F(Placeholders, MarkInSyncConvertsAPlainFileOrFolderAndMarksAModifiedPlaceholder) {
  ASSERT_TRUE(program_.write_file(RelPath("new.txt"), "mine"));
  ASSERT_TRUE(program_.make_dir(RelPath("newdir")));
  // A converted plain file is in sync and not partial, since its data is already on disk.
  ASSERT_TRUE(mark_in_sync(root_.path("new.txt"), RelPath("new.txt")));
  EXPECT_TRUE(log_.contains(log::Level::Debug, "convert to placeholder path=new.txt"));
  EXPECT_EQ(state("new.txt"), (PlaceholderState{true, true, false}));
  ASSERT_TRUE(mark_in_sync(root_.path("newdir"), RelPath("newdir")));
  EXPECT_EQ(state("newdir").in_sync, true);

  // A placeholder edited locally leaves sync; `mark_in_sync` then marks it without converting it
  // again.
  ASSERT_TRUE(program_.write_file(RelPath("new.txt"), "edited"));
  ASSERT_FALSE(state("new.txt").in_sync);
  ASSERT_TRUE(mark_in_sync(root_.path("new.txt"), RelPath("new.txt")));
  EXPECT_TRUE(state("new.txt").in_sync);

  // A plain file that a program holds open is not converted under it.
  ASSERT_TRUE(program_.write_file(RelPath("open.txt"), "o"));
  // A plain file that the program holds open cannot be converted; the failure comes from the
  // oplock open, and the file stays plain.
  auto held = program_.hold(RelPath("open.txt"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(error_of(mark_in_sync(root_.path("open.txt"), RelPath("open.txt"))).starts_with("CfOpenFileWithOplock: "));
  EXPECT_EQ(state("open.txt"), PlaceholderState{});
  ASSERT_TRUE(program_.release(*held));
}

TEST_F(Placeholders, MarkInSyncIfUnmodifiedComparesTheLastWriteTimeTo100Nanoseconds) {
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("f.txt"), 4, SystemTime{}));
  ASSERT_TRUE(program_.write_file(RelPath("f.txt"), "edit"));
  // The last-write time as an upload would have read it.
  std::int64_t read_at = metadata("f.txt").last_write_time;

  // One 100-ns tick earlier is enough to count as modified, so nothing is marked.
  auto later = mark_in_sync_if_unmodified(root_.path("f.txt"), RelPath("f.txt"), os::file_time_of(read_at - 1));
  EXPECT_EQ(error_of(later), "f.txt modified since; leaving it out of sync");
  EXPECT_FALSE(state("f.txt").in_sync);

  ASSERT_TRUE(mark_in_sync_if_unmodified(root_.path("f.txt"), RelPath("f.txt"), os::file_time_of(read_at)));
  EXPECT_TRUE(state("f.txt").in_sync);

  ASSERT_TRUE(program_.write_file(RelPath("f.txt"), "again"));
  // Without an expected time, even a file rewritten after the upload is marked.
  ASSERT_TRUE(mark_in_sync_if_unmodified(root_.path("f.txt"), RelPath("f.txt"), std::nullopt));
  EXPECT_TRUE(state("f.txt").in_sync) << "without a time it marks as mark_in_sync does";
}

// A program that holds the file open writes it after the time was checked and before the mark: the mark
// fails on the file's change number, and the write stays out of sync for the next upload.
TEST_F(Placeholders, MarkInSyncIfUnmodifiedNeverMarksAWriteThatLandsBeforeTheMark) {
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("f.txt"), 4, SystemTime{}));
  auto& filter = program_.filter();
  // The file stays open from the first write until after the mark, so the second write happens
  // inside the window under test.
  auto fd = filter.open_file(RelPath("f.txt"), O_RDWR);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(filter.write(RelPath("f.txt"), *fd, 0, std::string_view("edit")));
  // The time the upload saw, passed below as `expected`.
  std::int64_t uploaded = metadata("f.txt").last_write_time;
  // Same size and, as it happens within the clock's step, possibly the same time: only the change number
  // tells the two versions apart.
  ombrix_platform::faults::run_before_next("set_in_sync_state", [&] {
    // "EDIT" keeps the size at 4, and the time is then set back to `uploaded` (access time left by
    // UTIME_OMIT), so the time check passes and only the change number differs.
    ASSERT_TRUE(filter.write(RelPath("f.txt"), *fd, 0, std::string_view("EDIT")));
    struct ::timespec times[2] = {{0, UTIME_OMIT}, os::timespec_of(uploaded)};
    ASSERT_TRUE(filter.set_times(RelPath("f.txt"), times));
  });
  auto marked = mark_in_sync_if_unmodified(root_.path("f.txt"), RelPath("f.txt"), os::file_time_of(uploaded));
  filter.close_file(*fd);
  // The mark fails on the change number with the platform's not-in-sync error, after the
  // operation's call name and path.
  EXPECT_EQ(error_of(marked), "CfSetInSyncState f.txt: " + win32::hresult_text(win32::kNotInSync));
  EXPECT_FALSE(state("f.txt").in_sync);
  // The second write stays on disk, out of sync, for the next upload.
  EXPECT_EQ(program_.read_file(RelPath("f.txt")).value_or(""), "EDIT");
}

TEST_F(Placeholders, MarkPopulatedSwitchesAFoldersPopulationOnDemand) {
  // A new folder placeholder is partial: populated on demand.
  ASSERT_TRUE(create_dir_placeholder(root_.root(), RelPath("d"), SystemTime{}));
  EXPECT_TRUE(state("d").partial);
  ASSERT_TRUE(mark_populated(root_.path("d"), true));
  EXPECT_FALSE(state("d").partial);
  ASSERT_TRUE(mark_populated(root_.path("d"), false));
  EXPECT_TRUE(state("d").partial);
  // A missing folder fails at the oplock open.
  EXPECT_EQ(error_of(mark_populated(root_.path("none"), true)),
            "CfOpenFileWithOplock: " + win32::hresult_text(win32::kFileNotFound));
}

TEST_F(Placeholders, DeleteIfCleanDeletesOnlyACleanPlaceholderNobodyHolds) {
  for (const char* name : {"clean.txt", "edited.txt", "held.txt", "vetoed.txt"})
    ASSERT_TRUE(create_placeholder(root_.root(), RelPath(name), 4, SystemTime{}));
  ASSERT_TRUE(create_dir_placeholder(root_.root(), RelPath("dir"), SystemTime{}));
  ASSERT_TRUE(program_.write_file(RelPath("edited.txt"), "edit"));
  auto held = program_.hold(RelPath("held.txt"));
  ASSERT_TRUE(held);
  root_.delete_ = [](const RelPath& p, bool) -> IoResult<void> {
    if (p == RelPath("vetoed.txt")) return std::unexpected(IoError::other("pending"));
    return {};
  };

  // Only the clean placeholder nobody holds goes: edited (out of sync), held (sharing violation),
  // a folder (fails at the open) and vetoed all stay.
  ASSERT_TRUE(delete_if_clean(root_.path("clean.txt")));
  win32::FileMetadata gone;
  EXPECT_EQ(win32::get_file_metadata(root_.path("clean.txt"), &gone), win32::kFileNotFound);
  EXPECT_EQ(error_of(delete_if_clean(root_.path("edited.txt"))),
            text_of("edited.txt") + " is no longer a clean placeholder; not deleting");
  EXPECT_EQ(error_of(delete_if_clean(root_.path("held.txt"))),
            fmt::format("open for delete {}: {}", text_of("held.txt"), win32::hresult_text(win32::kSharingViolation)));
  EXPECT_TRUE(error_of(delete_if_clean(root_.path("dir"))).starts_with("open for delete " + text_of("dir") + ": "));
  EXPECT_EQ(error_of(delete_if_clean(root_.path("vetoed.txt"))),
            fmt::format("delete {}: {}", text_of("vetoed.txt"), win32::hresult_text(win32::kAccessDenied)));
  // A missing path is told by its kind, not by its text.
  auto missing = delete_if_clean(root_.path("none.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);

  // Every refused entry is still a placeholder afterward.
  for (const char* kept : {"edited.txt", "held.txt", "dir", "vetoed.txt"}) EXPECT_EQ(state(kept).placeholder, true) << kept;
  ASSERT_TRUE(program_.release(*held));
}

// The server's new size and time go onto a clean placeholder where it is: nobody is asked about a deletion,
// for there is none, and no program meanwhile finds the name missing.
TEST_F(Placeholders, UpdateIfCleanGivesACleanPlaceholderNobodyHoldsItsNewSizeAndTimeInPlace) {
  for (const char* name : {"clean.txt", "edited.txt", "held.txt"})
    ASSERT_TRUE(create_placeholder(root_.root(), RelPath(name), 4, SystemTime{}));
  // Hydrated first, so the update has on-disk data to free.
  ASSERT_EQ(program_.read_file(RelPath("clean.txt")).value_or(""), "xxxx");
  ASSERT_TRUE(program_.write_file(RelPath("edited.txt"), "edit"));
  auto held = program_.hold(RelPath("held.txt"));
  ASSERT_TRUE(held);
  // Counts calls to the deletion callback; an update in place must make none.
  int asked = 0;
  root_.delete_ = [&](const RelPath&, bool) -> IoResult<void> {
    ++asked;
    return {};
  };

  const SystemTime modified = SystemTime{} + 1'600'000'000s;
  ASSERT_TRUE(update_if_clean(root_.path("clean.txt"), 9, modified));
  EXPECT_EQ(asked, 0);
  auto clean = metadata("clean.txt");
  EXPECT_EQ(clean.file_size, 9u);
  EXPECT_EQ(clean.last_write_time, placeholder_time(modified));
  // After the update the file is partial again, so reading it fetches 9 'x's from the server.
  EXPECT_EQ(state("clean.txt"), (PlaceholderState{true, true, true})) << "in sync, its data freed";
  EXPECT_EQ(program_.read_file(RelPath("clean.txt")).value_or(""), "xxxxxxxxx");

  // An edited file and a held file are refused, each with its own error, and a missing one by
  // kind.
  EXPECT_EQ(error_of(update_if_clean(root_.path("edited.txt"), 9, modified)),
            text_of("edited.txt") + " is no longer a clean placeholder; not updating");
  EXPECT_EQ(error_of(update_if_clean(root_.path("held.txt"), 9, modified)),
            "CfOpenFileWithOplock: " + win32::hresult_text(win32::kSharingViolation));
  auto missing = update_if_clean(root_.path("none.txt"), 9, modified);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  // The refused files keep their content and size.
  EXPECT_EQ(program_.read_file(RelPath("edited.txt")).value_or(""), "edit");
  EXPECT_EQ(metadata("held.txt").file_size, 4u);
  ASSERT_TRUE(program_.release(*held));
}

}  // namespace
}  // namespace ombrix_windows::wire
