/*
 * Tests the Win32-style file calls against a sync root that a fake cloud-files provider serves:
 * opens, metadata, listings, deletes, moves, sharing and directory-change reads. In SetUp,
 * FilesTest connects the FakeProvider over a scratch folder and seeds two placeholders, the folder
 * "d" and the 3-byte "a.txt". Each test then drives calls through this platform API, through the
 * filter or both. It checks the returned codes, the provider's callback counts and what is left on
 * disk. Most tests are tables of cases run in order, and some cases depend on state that earlier
 * cases left behind. DirectoryChangesTest adds a parser for the packed change records and helpers
 * that block a read on a second thread until a trigger makes a change.
 */
#include "platform/win32/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <future>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/automation/automation.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::win32 {
namespace {

namespace cf = cloud_files;
using filter::FakeProvider;

// The calls' results as values, for the tables below.
std::expected<Handle, Hresult> opened(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                                      Disposition disposition, std::uint32_t flags) {
  // The handle is returned only when create_file succeeds, so callers that see an error never get
  // a handle value. The tables turn any result into one code with `h ? kOk : h.error()`.
  Handle h = 0;
  Hresult hr = create_file(path, access, share, disposition, flags, &h);
  if (failed(hr)) return std::unexpected(hr);
  return h;
}
// Same shape as opened. A failed Hresult becomes the error, and the partly filled FileMetadata is
// dropped.
std::expected<FileMetadata, Hresult> metadata(std::u16string_view path) {
  FileMetadata m;
  Hresult hr = get_file_metadata(path, &m);
  if (failed(hr)) return std::unexpected(hr);
  return m;
}
// On failure the entries that list_directory may have appended are discarded along with the
// vector.
std::expected<std::vector<FileMetadata>, Hresult> listing(std::u16string_view path) {
  std::vector<FileMetadata> entries;
  Hresult hr = list_directory(path, &entries);
  if (failed(hr)) return std::unexpected(hr);
  return entries;
}

// Members are built in declaration order and destroyed in reverse. machine_ therefore exists
// before dir_ and outlives provider_ and dir_. provider_ is made in SetUp, so it depends on dir_
// already holding its path.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider serves the scratch folder as its sync root. filter_ is taken from it once, so
    // tests can call the filter directly.
    provider_ = std::make_unique<FakeProvider>(dir_.path());
    filter_ = provider_->filter();
    // connect must succeed before placeholders can be created under the root. The ASSERT ends
    // SetUp, and no test body runs against a half-built root.
    ASSERT_EQ(provider_->connect(), kOk);
    // The size -1 gives "d" as a folder entry, which the metadata test confirms by expecting
    // kDirectory and size 0 for "d". "a.txt" gets 3 bytes.
    std::vector entries{FakeProvider::entry("d", -1), FakeProvider::entry("a.txt", 3)};
    ASSERT_EQ(cf::create_placeholders(platform_path(dir_.path()), entries, 0, nullptr), kOk);
  }
  // Joins a '/'-separated name onto the scratch folder and converts it to the platform's UTF-16
  // path.
  std::u16string path(const char* rel) { return platform_path(dir_ / rel); }

  testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-files"};
  std::unique_ptr<FakeProvider> provider_;
  std::shared_ptr<filter::Filter> filter_;
};

TEST_F(FilesTest, OpenFollowsThePlatformsRulesAndReadsThePlaceholderState) {
  // Sharing everything means these zero-access opens never conflict with one another or with
  // another open.
  constexpr auto kShareAll = share::kRead | share::kWrite | share::kDelete;
  // Backup semantics are needed to open a folder: "d" with only kOpenReparsePoint gives
  // kAccessDenied. Open-reparse-point opens the link itself, whereas "dangling" with flags 0 is
  // followed to a missing target.
  constexpr auto kFlags = file_flag::kBackupSemantics | file_flag::kOpenReparsePoint;
  struct Case {
    const char* rel;
    std::uint32_t flags;
    Hresult expected;
  } cases[] = {
      {"a.txt", kFlags, kOk},
      {"d", kFlags, kOk},
      {"d", file_flag::kOpenReparsePoint, kAccessDenied},
      {"missing", kFlags, kFileNotFound},
      {"missing/x", kFlags, kPathNotFound},
      {"link-d", file_flag::kOpenReparsePoint, kAccessDenied},  // a link to a folder is a folder entry
      {"link-d", kFlags, kOk},
      {"link-a", file_flag::kOpenReparsePoint, kOk},
      {"dangling", file_flag::kOpenReparsePoint, kOk},
      {"dangling", 0, kFileNotFound},  // followed
  };
  // The links are made after the table but before the loop; "dangling" points at "nothing", which
  // is never created.
  std::filesystem::create_directory_symlink(dir_ / "d", dir_ / "link-d");
  std::filesystem::create_symlink(dir_ / "a.txt", dir_ / "link-a");
  std::filesystem::create_symlink(dir_ / "nothing", dir_ / "dangling");
  for (const auto& c : cases) {
    auto h = opened(path(c.rel), 0, kShareAll, Disposition::OpenExisting, c.flags);
    // Streaming c.rel names the failing case in the test output.
    EXPECT_EQ(h ? kOk : h.error(), c.expected) << c.rel;
    // Each handle is closed before the next case, so no earlier open takes part in a later one.
    if (h) { EXPECT_EQ(close_handle(*h), kOk); }
  }
  // value() throws if the open fails, which ends the test before info is read.
  auto h = opened(path("a.txt"), 0, kShareAll, Disposition::OpenExisting, kFlags).value();
  AttributeTagInfo info;
  ASSERT_EQ(get_attribute_tag_info(h, &info), kOk);
  namespace ps = cf::placeholder_state;
  // a.txt is a placeholder never served or read, so it stays partial. "pinned" in the metadata
  // test drops kPartial once it has been read.
  EXPECT_EQ(cf::placeholder_state_from_attribute_tag(info.file_attributes, info.reparse_tag),
            ps::kPlaceholder | ps::kInSync | ps::kPartial);
  // The handle was opened with access 0, so it cannot take a delete disposition.
  EXPECT_EQ(set_delete_disposition(h, true), kAccessDenied) << "opened without DELETE access";
  close_handle(h);
  // Closing the same handle a second time must be refused with kInvalidHandle rather than succeed.
  EXPECT_EQ(close_handle(h), kInvalidHandle);
}

// The provider is asked when the deletion is asked for, so that its veto is the answer to that call; the
// deletion at the close asks nothing more.
TEST_F(FilesTest, ADeleteDispositionAsksTheProviderWhenItIsSet) {
  // The lambda captures answer by reference, so each loop pass sets the provider's reply before
  // its open.
  win32::NtStatus answer = kStatusAccessDenied;
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, cf::OperationType::AckDelete, answer);
  };
  // The veto pass runs first and leaves a.txt in place, so the approving pass still has a file to
  // delete.
  for (bool veto : {true, false}) {
    answer = veto ? kStatusAccessDenied : kStatusSuccess;
    // Delete access with share 0: this open takes the file alone.
    auto h = opened(path("a.txt"), access::kDelete | access::kFileReadAttributes, 0, Disposition::OpenExisting,
                    file_flag::kOpenReparsePoint);
    ASSERT_TRUE(h);
    // The provider's answer surfaces here, and close_handle returns kOk in both passes.
    EXPECT_EQ(set_delete_disposition(*h, true), veto ? kAccessDenied : kOk);
    EXPECT_EQ(close_handle(*h), kOk);
    // The file survives exactly when the provider vetoed.
    EXPECT_EQ(std::filesystem::exists(dir_ / "a.txt"), veto);
  }
  // One NotifyDelete per set_delete_disposition call and none from the closes, as the comment
  // above the test says.
  EXPECT_EQ(provider_->count(cf::CallbackType::NotifyDelete), 2u);
  auto dir = opened(path("d"), access::kDelete, 0, Disposition::OpenExisting, file_flag::kBackupSemantics);
  ASSERT_TRUE(dir);
  std::vector inside{FakeProvider::entry("x", 1)};
  // The child is created after the folder's handle is open, so the emptiness check happens when
  // the disposition is set, not at open.
  ASSERT_EQ(cf::create_placeholders(path("d"), inside, 0, nullptr), kOk);
  // A non-empty folder refuses the disposition with kDirNotEmpty.
  EXPECT_EQ(set_delete_disposition(*dir, true), kDirNotEmpty);
  close_handle(*dir);
}

TEST_F(FilesTest, PathOperationsGoThroughTheFilter) {
  // A second scratch folder outside the sync root, used for moves out of the root and for plain
  // operations.
  ombrix_testing::ScratchDir outside("ombrix-outside");
  // The first case meets the veto. The second case sets answer to success inside its own lambda
  // before it deletes.
  win32::NtStatus answer = kStatusAccessDenied;
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, cf::OperationType::AckDelete, answer);
  };
  std::vector entries{FakeProvider::entry("b.txt", 1), FakeProvider::entry("c.txt", 1)};
  ASSERT_EQ(cf::create_placeholders(platform_path(dir_.path()), entries, 0, nullptr), kOk);
  // Builds the platform path of a name under the outside folder.
  auto out = [&](const char* name) { return platform_path(outside / name); };
  // Keeps the handle from the sharing case open until after the loop, so that case's conflict
  // lasts for its call.
  std::optional<Handle> held;
  struct Case {
    const char* what;
    std::function<Hresult()> call;
    Hresult expected;
  } cases[] = {
      {"a vetoed deletion", [&] { return delete_file(path("a.txt")); }, kAccessDenied},
      {"an approved deletion",
       [&] {
         answer = kStatusSuccess;
         return delete_file(path("a.txt"));
       },
       kOk},
      {"deleting a folder as a file", [&] { return delete_file(path("d")); }, kAccessDenied},
      {"a move onto an existing name", [&] { return move_file(path("b.txt"), path("c.txt"), false); }, kAlreadyExists},
      {"a move inside the root", [&] { return move_file(path("b.txt"), path("d/b.txt"), false); }, kOk},
      {"a move out of the root", [&] { return move_file(path("c.txt"), out("c.txt"), false); }, kOk},
      {"a new folder", [&] { return create_directory(path("new")); }, kOk},
      {"deleting what a handle holds alone",
       [&] {
         // Delete access with share 0, so delete_file's own open of the same file must fail.
         held = opened(path("d/b.txt"), access::kDelete, 0, Disposition::OpenExisting, file_flag::kOpenReparsePoint)
                    .value();
         return delete_file(path("d/b.txt"));
       },
       kSharingViolation},
      {"a folder that is not empty", [&] { return remove_directory(path("d")); }, kDirNotEmpty},
      {"a plain folder outside", [&] { return create_directory(out("x")); }, kOk},
      {"a plain move outside", [&] { return move_file(out("x"), out("y"), false); }, kOk},
      {"a plain folder removed", [&] { return remove_directory(out("y")); }, kOk},
  };
  // Order matters: "a.txt" is gone after the second case, "b.txt" is in "d" before the held case
  // opens "d/b.txt", and "x" exists before it is moved to "y".
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // held stays empty if the sharing case threw before assigning it.
  if (held) close_handle(*held);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.txt"));
  // The refused delete left d/b.txt in place.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "d/b.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside / "c.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "new"));
  // Only the two a.txt deletions reached the provider. The folder-as-file delete and the refused
  // delete add no notification.
  EXPECT_EQ(provider_->count(cf::CallbackType::NotifyDelete), 2u);
  EXPECT_EQ(provider_->count(cf::CallbackType::NotifyRename), 2u);
}

// A program names what the provider has not shown yet: the folder is asked for the name first, as a
// program's open does, so the calls find the server's entry (and never take it for a missing one).
TEST_F(FilesTest, CallsThatTakeANameFindItInAFolderThatPopulatesOnDemand) {
  // Only "d" gets children. Every populate call is answered, and disabling on-demand population
  // keeps the folder from being asked again.
  provider_->on_populate = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    if (provider_->relative(info.normalized_path) == "d") {
      std::vector entries{FakeProvider::entry("x.txt", 1), FakeProvider::entry("y.txt", 1)};
      cf::create_placeholders(info.normalized_path, entries, 0, nullptr);
    }
    FakeProvider::transfer_placeholders(info, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, 0);
  };
  // value_or yields size 0 on failure, so a miss shows up as a size mismatch instead of a throw.
  EXPECT_EQ(metadata(path("d/x.txt")).value_or(FileMetadata{}).file_size, 1u);
  // The delete finds y.txt even though no one had listed "d" before.
  EXPECT_EQ(delete_file(path("d/y.txt")), kOk);
  EXPECT_EQ(provider_->count(cf::CallbackType::NotifyDelete), 1u);
  // Both calls were served by a single population of "d".
  EXPECT_EQ(provider_->count(cf::CallbackType::FetchPlaceholders), 1u);
}

TEST_F(FilesTest, AnEntryMovedIntoTheRootArrivesPlainAndUnasked) {
  ombrix_testing::ScratchDir outside("ombrix-outside");
  auto out = [&](const char* name) { return platform_path(outside / name); };
  // Placeholders that went out keep their state outside the root; a plain file goes out as it is.
  std::vector inside{FakeProvider::entry("x.txt", 4)};
  // The folder goes out with a placeholder child, so d2/x.txt can be checked after it comes back.
  ASSERT_EQ(cf::create_placeholders(path("d"), inside, 0, nullptr), kOk);
  ASSERT_EQ(move_file(path("a.txt"), out("a.txt"), false), kOk);
  ASSERT_EQ(move_file(path("d"), out("d"), false), kOk);
  // A file that was never a placeholder, written outside the root.
  ombrix_testing::write_file(outside / "plain.txt", "plain");
  // The watcher starts after the moves out, so those departures are not in the expected changes.
  auto watcher = filter_->changes().watch();  // the watcher starts here
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto notified = [&] {
    return provider_->count(cf::CallbackType::NotifyRename) + provider_->count(cf::CallbackType::NotifyDelete);
  };
  // Baseline count, so the later check sees only calls made by the moves in.
  auto calls = notified();

  EXPECT_EQ(move_file(out("a.txt"), path("back.txt"), false), kOk);
  EXPECT_EQ(move_file(out("d"), path("d2"), false), kOk);
  // The name is taken before the move, so the first move in must fail and the second must replace.
  ombrix_testing::write_file(dir_ / "taken.txt", "taken");
  // Without the replace flag the move fails with kAlreadyExists; with it, the existing file is
  // replaced.
  EXPECT_EQ(move_file(out("plain.txt"), path("taken.txt"), false), kAlreadyExists);
  EXPECT_EQ(move_file(out("plain.txt"), path("taken.txt"), true), kOk);

  EXPECT_EQ(notified(), calls) << "the provider hears nothing of a move in";
  // Each arrival, including the moved folder's child, has no stored filter state and reparse tag
  // 0.
  for (const char* rel : {"back.txt", "d2", "d2/x.txt", "taken.txt"}) {
    EXPECT_FALSE(filter_->stored_state(ombrix_core::RelPath(rel))) << rel;
    cf::AttributeTag tag;
    ASSERT_EQ(cf::attribute_tag_of(path(rel), &tag), kOk) << rel;
    EXPECT_EQ(tag.reparse_tag, 0u) << rel;
  }
  // The replace kept the moved file's content.
  EXPECT_EQ(ombrix_testing::read_file(dir_ / "taken.txt"), "plain");
  using A = filter::ChangeAction;
  using ombrix_core::RelPath;
  // One read, with a 65536 limit and a 5-second deadline. The moved folder is reported once as
  // Added, and its child x.txt has no entry of its own.
  EXPECT_EQ(watcher->read(65536, now() + std::chrono::seconds(5)).changes,
            (std::vector<filter::Change>{{A::Added, RelPath("back.txt")},
                                         {A::Added, RelPath("d2")},
                                         {A::Removed, RelPath("taken.txt")},
                                         {A::Added, RelPath("taken.txt")}}));
}

TEST_F(FilesTest, AFileAProgramHoldsOpenCannotBeHadAlone) {
  // Serving content lets the filter's program open of a.txt succeed.
  provider_->serve("a.txt", "abc");
  auto fd = filter_->open_file(ombrix_core::RelPath("a.txt"), O_RDONLY);
  ASSERT_TRUE(fd);
  // Delete access with share 0. A successful open is closed at once, and the lambda returns only
  // the code.
  auto alone = [&] {
    auto h = opened(path("a.txt"), access::kDelete, 0, Disposition::OpenExisting, file_flag::kOpenReparsePoint);
    if (h) close_handle(*h);
    return h ? kOk : h.error();
  };
  // An exclusive oplock open is the other way to take the file alone; it is closed only when it
  // succeeded.
  auto exclusive = [&] {
    cf::ProtectedHandle h;
    Hresult hr = cf::open_file_with_oplock(path("a.txt"), cf::open_flags::kExclusive, &h);
    if (succeeded(hr)) cf::close_handle(h);
    return hr;
  };
  EXPECT_EQ(alone(), kSharingViolation);
  EXPECT_EQ(exclusive(), kSharingViolation);
  // Renaming with the file open must carry its open count to the new name.
  ASSERT_TRUE(filter_->rename(ombrix_core::RelPath("a.txt"), ombrix_core::RelPath("b.txt"), 0));
  EXPECT_EQ(filter_->open_count(ombrix_core::RelPath("b.txt")), 1) << "the open file moved with its name";
  filter_->close_file(*fd);
  EXPECT_EQ(filter_->open_count(ombrix_core::RelPath("b.txt")), 0);
  // The name goes back, so alone and exclusive test the same path once nothing holds it.
  ASSERT_TRUE(filter_->rename(ombrix_core::RelPath("b.txt"), ombrix_core::RelPath("a.txt"), 0));
  EXPECT_EQ(alone(), kOk);
  EXPECT_EQ(exclusive(), kOk);
}

TEST_F(FilesTest, MetadataAndListingsCarryTheAttributesThePlatformShows) {
  namespace at = cf::attribute;
  namespace ps = cf::placeholder_state;
  // 1970-01-01 plus 1.5 s and 300 ns: the last-write time keeps its 100-ns units.
  constexpr std::int64_t kTime = 116444736000000000 + 15'000'000 + 3;
  std::vector entries{FakeProvider::entry("pinned", 2), FakeProvider::entry("unpinned", 2),
                      FakeProvider::entry("timed", 1, true, kTime)};
  ASSERT_EQ(cf::create_placeholders(platform_path(dir_.path()), entries, 0, nullptr), kOk);
  // Both files get data so that Automation's reads can fetch it.
  provider_->serve("pinned", "pp");
  provider_->serve("unpinned", "uu");
  // Reading through Automation fills each file's data before the pin states are set.
  automation::Automation automation(filter_);
  ASSERT_TRUE(automation.read_file(ombrix_core::RelPath("pinned")));
  ASSERT_TRUE(automation.read_file(ombrix_core::RelPath("unpinned")));
  ASSERT_TRUE(filter_->set_pin_state(ombrix_core::RelPath("pinned"), cf::PinState::Pinned));
  // Unpinning frees the data again, so "unpinned" returns to partial with recall on access.
  ASSERT_TRUE(filter_->set_pin_state(ombrix_core::RelPath("unpinned"), cf::PinState::Unpinned));  // frees its data
  ombrix_testing::write_file(dir_ / "plain.txt", "plain");
  std::filesystem::create_directory(dir_ / "plaindir");
  // A folder link and a file link; the table expects both to be name surrogates with no
  // placeholder state.
  std::filesystem::create_directory_symlink(dir_ / "plaindir", dir_ / "link-dir");
  std::filesystem::create_symlink(dir_ / "plain.txt", dir_ / "link-file");

  struct Case {
    const char* rel;
    std::uint32_t set, clear;  // attribute bits that must be set / clear
    bool surrogate;            // the reparse tag stands for another name
    std::uint32_t state;       // placeholder-state bits
    std::uint64_t size;
  } cases[] = {
      {"a.txt", at::kReparsePoint | at::kRecallOnDataAccess, at::kDirectory | at::kPinned | at::kUnpinned, false,
       ps::kPlaceholder | ps::kInSync | ps::kPartial, 3},
      {"d", at::kDirectory | at::kReparsePoint, at::kRecallOnDataAccess, false,
       ps::kPlaceholder | ps::kInSync | ps::kPartial, 0},
      {"pinned", at::kReparsePoint | at::kPinned, at::kRecallOnDataAccess | at::kUnpinned, false,
       ps::kPlaceholder | ps::kInSync, 2},
      {"unpinned", at::kReparsePoint | at::kUnpinned | at::kRecallOnDataAccess, at::kPinned, false,
       ps::kPlaceholder | ps::kInSync | ps::kPartial, 2},
      {"plain.txt", at::kNormal, at::kReparsePoint | at::kDirectory, false, 0, 5},
      {"plaindir", at::kDirectory, at::kReparsePoint, false, 0, 0},
      {"link-dir", at::kDirectory | at::kReparsePoint, 0, true, 0, 0},
      {"link-file", at::kReparsePoint, at::kDirectory, true, 0, 0},
  };
  for (const auto& c : cases) {
    auto m = metadata(path(c.rel));
    ASSERT_TRUE(m) << c.rel;
    // Every rel here is a single name, so the metadata's name equals rel converted to UTF-16.
    EXPECT_EQ(m->name, ombrix_core::text::utf16_from_utf8(c.rel));
    // All bits in set must be present; any one of them missing fails.
    EXPECT_EQ(m->file_attributes & c.set, c.set) << c.rel;
    EXPECT_EQ(m->file_attributes & c.clear, 0u) << c.rel;
    // The surrogate bit decides whether the reparse tag stands for another name, as with the
    // links.
    EXPECT_EQ((m->reparse_tag & cf::kNameSurrogateBit) != 0, c.surrogate) << c.rel;
    EXPECT_EQ(cf::placeholder_state_from_attribute_tag(m->file_attributes, m->reparse_tag), c.state) << c.rel;
    EXPECT_EQ(m->file_size, c.size) << c.rel;
  }
  // The exact value, including the trailing 300 ns, must come back unrounded.
  EXPECT_EQ(metadata(path("timed"))->last_write_time, kTime);
  // A missing name is asked for, as a program's open asks: here that populated the root (the fake provider
  // says so at once), so nothing asks for it again.
  EXPECT_EQ(metadata(path("missing")).error(), kFileNotFound);
  // A missing parent gives kPathNotFound, not kFileNotFound.
  EXPECT_EQ(metadata(path("missing/x")).error(), kPathNotFound);
  // The two missing-name lookups together asked for the root's entries once.
  EXPECT_EQ(provider_->count(cf::CallbackType::FetchPlaceholders), 1u);

  // A listing gives each entry as its own metadata does.
  auto listed = listing(platform_path(dir_.path()));
  // Listing the root does not populate it again.
  EXPECT_EQ(provider_->count(cf::CallbackType::FetchPlaceholders), 1u);
  ASSERT_TRUE(listed);
  // The eight table entries plus "timed".
  EXPECT_EQ(listed->size(), std::size(cases) + 1);  // and "timed"
  for (const auto& entry : *listed) {
    // Each listed name is looked up alone, so a listing can be checked against single metadata
    // calls.
    auto alone = metadata(platform_path(dir_ / ombrix_core::text::utf8_from_utf16(entry.name))).value();
    EXPECT_EQ(entry.file_attributes, alone.file_attributes) << ombrix_core::text::utf8_from_utf16(entry.name);
    EXPECT_EQ(entry.reparse_tag, alone.reparse_tag) << ombrix_core::text::utf8_from_utf16(entry.name);
    EXPECT_EQ(entry.last_write_time, alone.last_write_time) << ombrix_core::text::utf8_from_utf16(entry.name);
  }
  // "d" has never been listed, so listing it populates it on demand.
  EXPECT_TRUE(listing(path("d")));
  EXPECT_EQ(provider_->count(cf::CallbackType::FetchPlaceholders), 2u) << "a folder that populates on demand";
  EXPECT_EQ(listing(path("missing")).error(), kPathNotFound);
  // Listing a file is refused with kDirectoryInvalid.
  EXPECT_EQ(listing(path("plain.txt")).error(), kDirectoryInvalid);
}

// One open of a.txt: by a program (open flags) or through a platform handle (access and share mode).
struct Open {
  // true means the open goes through the filter's open_file; false means a platform handle is
  // opened.
  bool program = false;
  int flags = O_RDONLY;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
};
constexpr Open kProgramReads{true, O_RDONLY};
constexpr Open kProgramWrites{true, O_WRONLY};
// Delete access with share 0: the file held alone for deletion.
constexpr Open kDeleteAlone{false, 0, access::kDelete | access::kFileReadAttributes, 0};
// Access 0 with full sharing: an open that only reads state.
constexpr Open kAttributesOnly{false, 0, 0, share::kRead | share::kWrite | share::kDelete};
// Reading attributes while sharing nothing. The table expects this not to block a program's read.
constexpr Open kAttributesShareNone{false, 0, access::kFileReadAttributes, 0};
constexpr Open kReadShareRead{false, 0, access::kGenericRead, share::kRead};
constexpr Open kWriteShareAll{false, 0, access::kGenericWrite, share::kRead | share::kWrite | share::kDelete};
constexpr Open kReadShareReadWrite{false, 0, access::kGenericRead, share::kRead | share::kWrite};

TEST_F(FilesTest, SharingFollowsThePlatformsRules) {
  // Opens the file; returns how to close it, or nothing when refused (a program is refused with EBUSY,
  // a handle with kSharingViolation).
  auto open = [&](const Open& o) -> std::optional<std::function<void()>> {
    // A program's refusal must be EBUSY. Any other error fails the expectation but still counts as
    // refused.
    if (o.program) {
      auto fd = filter_->open_file(ombrix_core::RelPath("a.txt"), o.flags);
      if (!fd) {
        EXPECT_EQ(fd.error(), EBUSY);
        return std::nullopt;
      }
      // The closer captures the descriptor by value, so it stays valid after open returns.
      return [this, fd = *fd] { filter_->close_file(fd); };
    }
    auto h = opened(path("a.txt"), o.access, o.share, Disposition::OpenExisting, file_flag::kOpenReparsePoint);
    if (!h) {
      EXPECT_EQ(h.error(), kSharingViolation);
      return std::nullopt;
    }
    // The closer captures the handle by value.
    return [h = *h] { close_handle(h); };
  };
  provider_->serve("a.txt", "abc");
  struct Case {
    const char* what;
    Open first, second;
    bool refused;
  } cases[] = {
      {"deleting alone while a program reads", kProgramReads, kDeleteAlone, true},
      {"a program while the file is held for deletion alone", kDeleteAlone, kProgramWrites, true},
      {"two deletions alone", kDeleteAlone, kDeleteAlone, true},
      {"reading the state while a program reads", kProgramReads, kAttributesOnly, false},
      {"attributes only share nothing yet take no part", kProgramReads, kAttributesShareNone, false},
      {"deleting alone after an attributes-only open", kAttributesOnly, kDeleteAlone, false},
      {"writing where the reader shares reading only", kReadShareRead, kWriteShareAll, true},
      {"a program writing where the reader shares reading only", kReadShareRead, kProgramWrites, true},
      {"a program reading where the reader shares reading", kReadShareRead, kProgramReads, false},
      {"reading beside a writer that shares all, sharing writing", kWriteShareAll, kReadShareReadWrite, false},
      {"reading beside a writer, sharing reading only", kWriteShareAll, kReadShareRead, true},
  };
  // Per case: open first, try second, close both, then reopen second to show the refusal came only
  // from first.
  for (const auto& c : cases) {
    auto first = open(c.first);
    // ASSERT stops the test if first is refused, since the later calls would dereference an empty
    // closer.
    ASSERT_TRUE(first) << c.what;
    auto second = open(c.second);
    EXPECT_EQ(!second, c.refused) << c.what;
    // The second open is closed before the first, so nothing stays open into the next case.
    if (second) (*second)();
    (*first)();
    auto again = open(c.second);  // the first one closed: nothing is in the way
    EXPECT_TRUE(again) << c.what;
    if (again) (*again)();
  }
  // Deleting or renaming opens the file for deletion too.
  auto held = open(kDeleteAlone);
  ASSERT_TRUE(held);
  // remove and rename have to open the file for deletion, and they meet the held handle.
  EXPECT_EQ(filter_->remove(ombrix_core::RelPath("a.txt"), false).error(), EBUSY);
  EXPECT_EQ(filter_->rename(ombrix_core::RelPath("a.txt"), ombrix_core::RelPath("b.txt"), 0).error(), EBUSY);
  (*held)();
  // The refused remove left the file in place.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a.txt"));
}

class DirectoryChangesTest : public FilesTest {
 protected:
  // The five notify-filter bits used unless a case picks fewer.
  static constexpr std::uint32_t kWatched = notify_filter::kFileName | notify_filter::kDirName |
                                            notify_filter::kAttributes | notify_filter::kSize |
                                            notify_filter::kLastWrite;

  struct Record {
    std::uint32_t action;
    std::u16string name;
    // Records compare by action and name, so whole vectors compare in one EXPECT.
    friend bool operator==(const Record&, const Record&) = default;
    // Lets gtest print a record as action:name.
    friend void PrintTo(const Record& r, std::ostream* os) { *os << r.action << ":" << ombrix_core::text::utf8_from_utf16(r.name); }
  };
  // Each record is a 4-byte next offset, a 4-byte action, a 4-byte name length in bytes and then
  // the UTF-16 name. For a 58-unit name the length is 116, and next is 12 + 116 = 128.
  static std::vector<Record> parse(std::span<const std::uint8_t> bytes) {
    std::vector<Record> out;
    for (std::size_t at = 0; at < bytes.size();) {
      std::uint32_t next, action, length;
      // memcpy reads the fields at any byte offset without relying on alignment.
      std::memcpy(&next, bytes.data() + at, 4);
      std::memcpy(&action, bytes.data() + at + 4, 4);
      std::memcpy(&length, bytes.data() + at + 8, 4);
      // length counts bytes, so length / 2 UTF-16 units are allocated before copying.
      std::u16string name(length / 2, u'\0');
      std::memcpy(name.data(), bytes.data() + at + 12, length);
      out.push_back({action, name});
      // Each next offset must keep the following record 4-byte aligned.
      EXPECT_EQ(next % 4, 0u);
      // A next of 0 marks the last record, and the loop stops even if bytes remain.
      if (next == 0) break;
      at += next;
    }
    return out;
  }

  // Full sharing and backup semantics open the root folder; value() throws if the open fails.
  Handle open_root(std::uint32_t desired = access::kFileListDirectory) {
    return opened(platform_path(dir_.path()), desired, share::kRead | share::kWrite | share::kDelete,
                  Disposition::OpenExisting, file_flag::kBackupSemantics)
        .value();
  }

  // Waits until `n` reads are blocked on the root's handles.
  void await_readers(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The 10-second deadline keeps a missed count from hanging the test; yield lets the reader
    // thread run.
    while (filter_->changes().readers_waiting() != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Turns a timeout into a failed assertion that shows the count actually waiting.
    ASSERT_EQ(filter_->changes().readers_waiting(), n);
  }

  // Starts watching as the watcher thread does: its first call blocks until `trigger` changes something.
  std::vector<Record> first_read(Handle root, bool subtree, std::uint32_t filter,
                                 const std::function<void()>& trigger) {
    // The read blocks, so it runs on its own thread. call.get() waits for it before the function
    // returns, so the captured references outlive it.
    auto call = std::async(std::launch::async, [&] {
      std::uint32_t n = 0;
      EXPECT_EQ(read_directory_changes(root, buffer_, subtree, filter, &n), kOk);
      return n;
    });
    // The trigger must not run until the read is blocked, so its changes are sure to fall after
    // the watch began.
    await_readers(1);
    trigger();
    // Only the first n bytes that the call reported are parsed.
    return parse(std::span(buffer_).first(call.get()));
  }
  std::vector<Record> next_read(Handle root) {
    std::uint32_t n = 0;
    // Later reads always ask for the subtree and kWatched.
    EXPECT_EQ(read_directory_changes(root, buffer_, true, kWatched, &n), kOk);
    return parse(std::span(buffer_).first(n));
  }

  // 65536 bytes, the size whose exact fill the last test checks.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

TEST_F(DirectoryChangesTest, RecordsComeInThePlatformsLayout) {
  Handle root = open_root();
  auto first = first_read(root, true, kWatched, [&] {
    // The file is created through the filter, so the change comes from the root's own operations.
    auto fd = filter_->create_file(ombrix_core::RelPath("d/new.txt"), O_WRONLY, 0644);
    ASSERT_TRUE(fd);
    filter_->close_file(*fd);
  });
  ASSERT_FALSE(first.empty());
  // Names are relative to the watched root and separated by backslashes.
  EXPECT_EQ(first[0], (Record{notify_action::kAdded, u"d\\new.txt"}));
  ASSERT_TRUE(filter_->rename(ombrix_core::RelPath("d/new.txt"), ombrix_core::RelPath("d/old.txt"), 0));
  // A rename gives an old-name record followed by a new-name record.
  EXPECT_EQ(next_read(root), (std::vector<Record>{{notify_action::kRenamedOldName, u"d\\new.txt"},
                                                  {notify_action::kRenamedNewName, u"d\\old.txt"}}));
  // root is closed here, so the first case below uses a closed handle.
  close_handle(root);

  std::uint32_t n = 0;
  Handle file = opened(path("a.txt"), access::kGenericRead, 7, Disposition::OpenExisting, 0).value();
  Handle sub =
      opened(path("d"), access::kFileListDirectory, 7, Disposition::OpenExisting, file_flag::kBackupSemantics).value();
  // Opened without listing access, only to read attributes.
  Handle no_list = open_root(access::kFileReadAttributes);
  Handle fine = open_root();
  struct Case {
    const char* what;
    Handle handle;
    std::uint32_t filter;
    Hresult expected;
  } cases[] = {
      {"closed handle", root, kWatched, kInvalidHandle},
      {"a file", file, kWatched, kInvalidArg},
      {"no listing access", no_list, kWatched, kAccessDenied},
      {"empty filter", fine, 0, kInvalidArg},
      {"a folder below the root", sub, kWatched, kNotUnderSyncRoot},
  };
  // Each case has one fault, and the expected code shows which check refuses it.
  for (const auto& c : cases)
    EXPECT_EQ(read_directory_changes(c.handle, buffer_, true, c.filter, &n), c.expected) << c.what;
  // A sync root that goes away ends the watch with a failure, not with empty batches for ever.
  filter_->changes().close();
  // After the changes source closes, a valid handle's read fails instead of returning empty
  // batches.
  EXPECT_EQ(read_directory_changes(fine, buffer_, true, kWatched, &n), kAccessDenied);
  for (Handle h : {file, sub, no_list, fine}) close_handle(h);
}

TEST_F(DirectoryChangesTest, TheFilterAndTheSubtreeFlagChooseTheChanges) {
  struct Case {
    const char* what;
    bool subtree;
    std::uint32_t filter;
    std::vector<Record> expected;
  } cases[] = {
      {"everything",
       true,
       kWatched,
       {{notify_action::kModified, u"a.txt"}, {notify_action::kModified, u"d\\b.txt"}, {notify_action::kAdded, u"e"}}},
      {"the root's own entries",
       false,
       kWatched,
       {{notify_action::kModified, u"a.txt"}, {notify_action::kAdded, u"e"}}},
      {"names only", true, notify_filter::kFileName | notify_filter::kDirName, {{notify_action::kAdded, u"e"}}},
      {"attributes: the pin", true, notify_filter::kAttributes, {{notify_action::kModified, u"a.txt"}}},
      {"data: the write",
       true,
       notify_filter::kSize | notify_filter::kLastWrite,
       {{notify_action::kModified, u"d\\b.txt"}}},
  };
  // Writing before the loop makes d/b.txt exist, so the trigger's write is a modification and not
  // an addition.
  ASSERT_TRUE(automation::Automation(filter_).write_file(ombrix_core::RelPath("d/b.txt"), "b"));
  for (const auto& c : cases) {
    // A handle of its own for each case: its first call fixes what it gets.
    Handle root = open_root();
    // The trigger makes three changes: the pin is an attribute change, the write is a data change
    // and the new folder is a name change. The filter and subtree flag choose among them.
    auto got = first_read(root, c.subtree, c.filter, [&] {
      ASSERT_TRUE(filter_->set_pin_state(ombrix_core::RelPath("a.txt"), cf::PinState::Pinned));
      ASSERT_TRUE(automation::Automation(filter_).write_file(ombrix_core::RelPath("d/b.txt"), "bb"));
      ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath("e"), 0755));
    });
    // The changes may arrive split across two reads, so a short first batch is topped up by one
    // more read.
    if (got.size() < c.expected.size()) {
      auto more = next_read(root);
      got.insert(got.end(), more.begin(), more.end());
    }
    // A change repeated after a read is reported again; whether the read came between is timing.
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, c.expected) << c.what;
    close_handle(root);
    // Removing "e" and unpinning a.txt restore the start state, so the next case sees the same
    // three changes.
    ASSERT_TRUE(filter_->remove(ombrix_core::RelPath("e"), true));
    ASSERT_TRUE(filter_->set_pin_state(ombrix_core::RelPath("a.txt"), cf::PinState::Unspecified));
  }
}

// Each handle gathers the records after its opening, whoever else reads: a watcher of an earlier session that
// is still there takes nothing from the next session's, and closing its handle ends its blocked read.
TEST_F(DirectoryChangesTest, EachHandleGathersItsOwnRecords) {
  Handle earlier = open_root();
  // The earlier handle's first read starts its watch; "one" falls before the later handle is
  // opened.
  first_read(earlier, true, kWatched, [&] { ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath("one"), 0755)); });
  // A second read on earlier blocks until the next change.
  auto blocked = std::async(std::launch::async, [&] {
    std::uint32_t n = 0;
    return read_directory_changes(earlier, buffer_, true, kWatched, &n);
  });
  await_readers(1);
  // later exists before "two" is made but has not read yet, and it still gathers from this point.
  Handle later = open_root();
  ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath("two"), 0755));
  // The earlier watcher's blocked read returns on "two" even though later was opened too.
  EXPECT_EQ(blocked.get(), kOk) << "the earlier watcher gets it too";
  ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath("three"), 0755));
  std::vector<std::uint8_t> own(65536);
  std::uint32_t n = 0;
  ASSERT_EQ(read_directory_changes(later, own, true, kWatched, &n), kOk);
  // later gets "two" and "three" but not "one", which came before it was opened.
  EXPECT_EQ(parse(std::span(own).first(n)), (std::vector<Record>{{notify_action::kAdded, u"two"},
                                                                  {notify_action::kAdded, u"three"}}));

  // One more blocked read on later, used to see how closing the handle ends it.
  auto ended = std::async(std::launch::async, [&] {
    std::uint32_t none = 0;
    std::vector<std::uint8_t> buffer(65536);
    return read_directory_changes(later, buffer, true, kWatched, &none);
  });
  await_readers(1);
  close_handle(later);
  // Closing the handle ends the blocked read with kOperationAborted.
  EXPECT_EQ(ended.get(), kOperationAborted);
  close_handle(earlier);
}

TEST_F(DirectoryChangesTest, A64KiBBufferHoldsExactly64KiBOfRecords) {
  Handle root = open_root();
  // The first read starts the watch; every later batch is read with next_read.
  first_read(root, true, kWatched, [&] { ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath("start"), 0755)); });
  // A name of 58 UTF-16 units takes 12 + 116 = 128 bytes: 512 of them fill 65,536 bytes exactly.
  auto name = [](int i) { return fmt::format("{:058}", i); };
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath(name(i)), 0755));
  auto full = next_read(root);
  // 512 records of 128 bytes make exactly 65536 bytes, all returned in one batch.
  ASSERT_EQ(full.size(), 512u);
  EXPECT_EQ(full.back(), (Record{notify_action::kAdded, ombrix_core::text::utf16_from_utf8(name(511))}));

  // The 512 removals fill the buffer again before "x" adds one more record.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(filter_->remove(ombrix_core::RelPath(name(i)), true));
  // One record more than fits: the batch is lost and the call returns no bytes.
  ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath("x"), 0755));
  // n starts at 1, so a 0 afterwards shows the call itself reported no bytes.
  std::uint32_t n = 1;
  EXPECT_EQ(read_directory_changes(root, buffer_, true, kWatched, &n), kOk);
  EXPECT_EQ(n, 0u) << "overflow";
  ASSERT_TRUE(filter_->make_dir(ombrix_core::RelPath("after"), 0755));
  // After an overflow, the next batch holds only the changes that followed it.
  EXPECT_EQ(next_read(root), (std::vector<Record>{{notify_action::kAdded, u"after"}})) << "the next batch is whole";
  close_handle(root);
}

}  // namespace
}  // namespace ombrix_platform::win32
