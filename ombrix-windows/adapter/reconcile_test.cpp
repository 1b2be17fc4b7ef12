#include "ombrix-windows/adapter/reconcile.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/file_time.hpp"
#include "ombrix-windows/adapter/pin.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/wire/pin.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/faults/faults.hpp"
#include "platform/win32/files.hpp"
#include "platform/win32/path.hpp"
#include "testing/adapter/fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/platform/files.hpp"

namespace ombrix_windows::adapter {
namespace {

namespace log = ombrix_core::log;
namespace cf = ombrix_platform::cloud_files;
namespace faults = ombrix_platform::faults;
using ombrix_core::model::Observation;
using ombrix_core::remote::Error;
using ombrix_testing::Background;
using ombrix_testing::eventually;
using std::chrono::seconds;

class Reconciling : public ombrix_testing::AdapterTest {
 public:
  std::vector<FileInfo> listing(std::string_view dir) {
    auto listed = ombrix_core::runtime::block_on(rt_, server_->ls(p(dir).as_dir()));
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<FileInfo>{};
  }
  IoResult<void> reconcile(std::string_view dir, std::vector<FileInfo> entries) {
    return Reconcile(*adapter_).dir(p(dir), abs(dir), std::move(entries));
  }
  IoResult<void> reconcile(std::string_view dir = "") { return reconcile(dir, listing(dir)); }
  // A placeholder as an earlier session left it, with no ledger record.
  void place(std::string_view path, std::uint64_t size, SystemTime mtime) {
    ASSERT_TRUE(wire::create_placeholder(root_.root(), p(path), size, mtime));
  }
  void observe(std::string_view path, Observation o) {
    adapter_->engine().with_ledger([&](auto& l) { l.observe(p(path), o); });
  }
  void provider_call(std::string_view path, const std::function<ombrix_platform::win32::Hresult(cf::ProtectedHandle)>& call) {
    cf::ProtectedHandle h = 0;
    ASSERT_TRUE(ombrix_platform::win32::succeeded(cf::open_file_with_oplock(abs(path), cf::open_flags::kWriteAccess, &h)));
    EXPECT_TRUE(ombrix_platform::win32::succeeded(call(h)));
    cf::close_handle(h);
  }
  void pin_as_provider(std::string_view path, cf::PinState pin = cf::PinState::Pinned) {
    provider_call(path, [&](cf::ProtectedHandle h) { return cf::set_pin_state(h, pin, cf::pin_flags::kNone); });
  }
  // What an edit made while the program was not running leaves: a placeholder no longer in sync, unjournaled.
  void lose_sync(std::string_view path) {
    provider_call(path, [](cf::ProtectedHandle h) {
      return cf::set_in_sync_state(h, cf::InSyncState::NotInSync, cf::in_sync_flags::kNone, nullptr);
    });
  }
  SystemTime server_time(std::string_view path) { return *server_->info(path)->mtime; }
  // What a root swept when the program starts under another address of the server leaves of a placeholder
  // that held its data: a plain file of the same content and time, behind the platform's back.
  void leave_plain(std::string_view path) {
    auto file = root_.local() / path, copy = root_.local() / "copy";
    std::filesystem::copy_file(file, copy);
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(file));
    std::filesystem::rename(copy, file);
  }
  bool superseded(std::string_view path) {
    return adapter_->engine().with_ledger([&](auto& l) { return l.superseded(p(path)).has_value(); });
  }
  // What a program lists in a folder, sorted.
  std::vector<std::string> names(std::string_view dir) {
    std::vector<std::string> out;
    auto listed = program().list(p(dir));
    EXPECT_TRUE(listed) << listed.error();
    if (listed)
      for (const auto& e : *listed) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool called(std::string_view call) {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

  log::Capture log_;
};

// One row of the reconciliation table: the server's and the local side, then what one reconciliation of the
// root did.
struct Row {
  const char* name;
  std::function<void(Reconciling&)> arrange;
  std::function<void(Reconciling&)> check;
  // The listing handed to the reconciliation: the server's by default.
  std::function<std::vector<FileInfo>(Reconciling&)> listing;
};
void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }

class Rows : public Reconciling, public testing::WithParamInterface<Row> {};

TEST_P(Rows, Reconcile) {
  const Row& row = GetParam();
  row.arrange(*this);
  calls();
  auto entries = row.listing ? row.listing(*this) : listing("");
  ASSERT_TRUE(reconcile("", std::move(entries)));
  row.check(*this);
}

using R = Reconciling;
const std::string kV1 = "version one", kV2 = "version two, longer";
const SystemTime kSecond{seconds(1'700'000'000)};

INSTANTIATE_TEST_SUITE_P(
    Table, Rows,
    testing::Values(
        Row{"ListedAndMissingIsPlaced",
            [](R& t) { t.server_->put_file("/new.txt", kV1); },
            [](R& t) {
              EXPECT_EQ(t.state("new.txt"), "placeholder,in-sync,partial unspecified");
              EXPECT_EQ(t.seen("new.txt"), Observation::of(*t.server_->info("/new.txt")));
            }},
        Row{"APlaceholderFolderIsLeftAsItIs",
            [](R& t) {
              t.server_->put_dir("/d");
              ASSERT_TRUE(t.program().list(RelPath("")));
            },
            [](R& t) { EXPECT_EQ(t.state("d"), "placeholder,in-sync,populates-on-demand unspecified"); }},
        // Its first listing brings the server's entries beside its own.
        Row{"ARegularFolderIsReadoptedToBeListed",
            [](R& t) {
              ASSERT_TRUE(t.program().make_dir(RelPath("d")));
              ASSERT_TRUE(t.program().write_file(RelPath("d/mine.txt"), "mine"));
              t.server_->put_file("/d/theirs.txt", kV1);
            },
            [](R& t) {
              EXPECT_EQ(t.state("d"), "placeholder,in-sync,populates-on-demand unspecified");
              EXPECT_TRUE(t.log_.contains(log::Level::Info, "re-adopted directory d"));
              EXPECT_EQ(t.names("d"), (std::vector<std::string>{"mine.txt", "theirs.txt"}));
            }},
        Row{"AFolderAgainstAFileIsLeft",
            [](R& t) {
              ASSERT_TRUE(t.program().write_file(RelPath("x"), "local file"));
              t.server_->put_dir("/x");
            },
            [](R& t) {
              EXPECT_EQ(t.read("x"), "local file");
              EXPECT_THAT(t.journal(), testing::IsEmpty());
            }},
        Row{"AnUntrackedFileIsAdopted",
            [](R& t) {
              ASSERT_TRUE(t.program().write_file(RelPath("a.txt"), "mine"));
              t.server_->put_file("/a.txt", kV1);
            },
            [](R& t) { EXPECT_TRUE(t.dirty("a.txt")); }},
        Row{"AFileReadThenLeftPlainIsMarkedInSyncAgainWithoutAnUpload",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              ASSERT_EQ(t.read("a.txt"), kV1);
              // The fetch records what it handed on once the reader has it.
              ASSERT_TRUE(eventually([&] {
                auto synced = t.adapter_->engine().with_ledger([](auto& l) { return l.digest_get(RelPath("a.txt")); });
                return synced.has_value();
              }));
              t.leave_plain("a.txt");
              ASSERT_EQ(t.state("a.txt"), "plain unspecified");
            },
            [](R& t) {
              EXPECT_EQ(t.state("a.txt"), "placeholder,in-sync unspecified");
              EXPECT_TRUE(t.log_.contains(log::Level::Info, "re-adopted a.txt"));
              EXPECT_FALSE(t.dirty("a.txt"));
            }},
        Row{"AModifiedFileKeepsItsEdit",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              ASSERT_TRUE(t.program().write_file(RelPath("a.txt"), "edit"));
              t.server_->put_file("/a.txt", kV2);
            },
            [](R& t) {
              EXPECT_EQ(t.read("a.txt"), "edit");
              EXPECT_FALSE(t.called("stat /a.txt"));
            }},
        Row{"AnInSyncFileTheLedgerAgreesWithIsLeftWhateverItsLocalTime",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              t.place("a.txt", kV1.size(), t.server_time("/a.txt") - seconds(5));
              t.observe("a.txt", Observation::of(*t.server_->info("/a.txt")));
            },
            [](R& t) { EXPECT_FALSE(t.called("stat /a.txt")); }},
        Row{"AnInSyncFileUnrecordedButLocallyEqualIsLeft",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              t.place("a.txt", kV1.size(), t.server_time("/a.txt"));
            },
            [](R& t) { EXPECT_FALSE(t.called("stat /a.txt")); }},
        Row{"AnInSyncFileOneSecondOffIsRebuilt",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              t.place("a.txt", kV1.size(), t.server_time("/a.txt") - seconds(1));
            },
            [](R& t) {
              EXPECT_TRUE(t.log_.contains(log::Level::Info, "rebuilt placeholder a.txt (11 bytes)"));
              EXPECT_EQ(t.seen("a.txt"), Observation::of(*t.server_->info("/a.txt")));
            }},
        Row{"AChangedInSyncFileIsRebuiltWithTheServersSize",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              t.server_->put_file("/a.txt", kV2, t.server_time("/a.txt") + seconds(60));
            },
            [](R& t) {
              EXPECT_TRUE(t.called("stat /a.txt"));
              EXPECT_EQ(t.state("a.txt"), "placeholder,in-sync,partial unspecified");
              EXPECT_EQ(t.seen("a.txt"), Observation::of(*t.server_->info("/a.txt")));
              EXPECT_EQ(t.read("a.txt"), kV2);
            }},
        // A move on the server keeps the file's time: onto a file of the same size written in the same second,
        // only the millisecond tells the two apart. Read once, the file holds a download's whole-second date.
        Row{"AFileReplacedBySameSizeWithinItsSecondIsRebuilt",
            [](R& t) {
              t.server_->put_file("/a.txt", "aaaa", kSecond + std::chrono::milliseconds(300));
              t.server_->put_file("/b.txt", "bbbb", kSecond + std::chrono::milliseconds(700));
              ASSERT_TRUE(t.program().list(RelPath("")));
              ASSERT_EQ(t.read("b.txt"), "bbbb");
              ASSERT_TRUE(ombrix_core::runtime::block_on(t.rt_, t.server_->mv("/a.txt", "/b.txt")));
            },
            [](R& t) {
              EXPECT_EQ(t.read("b.txt"), "aaaa");
              EXPECT_FALSE(t.exists("a.txt"));
              EXPECT_EQ(t.seen("b.txt")->millis, 300);
            }},
        Row{"AChangedFilePinnedWithoutDataIsRebuiltAndPinnedAgain",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              t.pin_as_provider("a.txt");
              t.server_->put_file("/a.txt", kV2, t.server_time("/a.txt") + seconds(60));
            },
            [](R& t) {
              EXPECT_TRUE(t.log_.mentions("rebuilt placeholder a.txt"));
              EXPECT_EQ(t.state("a.txt"), "placeholder,in-sync,partial pinned");
            }},
        Row{"AChangedFileHydratedAndPinnedIsDownloadedAnewInPlace",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              ASSERT_EQ(t.read("a.txt"), kV1);
              t.pin_as_provider("a.txt");
              t.server_->put_file("/a.txt", kV2, t.server_time("/a.txt") + seconds(60));
            },
            [](R& t) {
              EXPECT_FALSE(t.log_.mentions("rebuilt placeholder"));
              ASSERT_TRUE(eventually([&] { return t.log_.contains(log::Level::Info, "refreshed pinned a.txt"); }));
              EXPECT_EQ(t.state("a.txt"), "placeholder,in-sync pinned");
              EXPECT_EQ(t.read("a.txt"), kV2);
            }},
        Row{"ADirtyInSyncFileIsLeft",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              t.adapter_->engine().record(ombrix_core::model::Operation::write(RelPath("a.txt")));
              t.server_->put_file("/a.txt", kV2, t.server_time("/a.txt") + seconds(60));
            },
            [](R& t) { EXPECT_FALSE(t.called("stat /a.txt")); }},
        Row{"AChangeTheLedgerAlreadyHoldsIsLeft",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
            },
            [](R& t) {
              EXPECT_TRUE(t.called("stat /a.txt"));
              EXPECT_FALSE(t.log_.mentions("rebuilt"));
              EXPECT_FALSE(t.superseded("a.txt")) << "an edit later goes up as usual";
            },
            [](R& t) {  // a listing that disagrees with both the ledger and the server's own stat
              auto l = t.listing("");
              *l.front().size += 1;
              return l;
            }},
        // A plain file renamed over a placeholder and removed since leaves the ledger's observation and no
        // pending work: only the handling of the watcher's reports of it can tell the user's removal.
        Row{"AMissingFileTheWatcherReportedIsPlacedOnlyOnceTheReportIsHandled",
            [](R& t) {
              ASSERT_TRUE(t.program().list(RelPath("")));
              t.server_->put_file("/a.txt", kV1);
              t.observe("a.txt", Observation::of(*t.server_->info("/a.txt")));
              t.adapter_->reported(RelPath("a.txt"));
            },
            [](R& t) {
              EXPECT_FALSE(t.exists("a.txt"));
              t.adapter_->heard(RelPath("a.txt"));
              ASSERT_TRUE(t.reconcile());
              EXPECT_EQ(t.state("a.txt"), "placeholder,in-sync,partial unspecified");
            }},
        Row{"AFileGoneRemotelyIsDropped",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              ASSERT_TRUE(ombrix_core::runtime::block_on(t.rt_, t.server_->rm("/a.txt")));
            },
            [](R& t) {
              EXPECT_FALSE(t.exists("a.txt"));
              EXPECT_TRUE(t.log_.contains(log::Level::Info, "dropped a.txt (gone remotely)"));
              EXPECT_EQ(t.seen("a.txt"), std::nullopt);
            }},
        Row{"AFileMissingFromTheListingButThereIsKept",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
            },
            [](R& t) {
              EXPECT_TRUE(t.called("stat /a.txt"));
              EXPECT_TRUE(t.exists("a.txt"));
            },
            [](R&) { return std::vector<FileInfo>{}; }},
        Row{"ANewLocalFileIsJournaled",
            [](R& t) { ASSERT_TRUE(t.program().write_file(RelPath("mine.txt"), "mine")); },
            [](R& t) {
              EXPECT_TRUE(t.dirty("mine.txt"));
              EXPECT_TRUE(t.log_.contains(log::Level::Info, "found new local file mine.txt"));
            }},
        Row{"ADownloadsPartFileIsNeverJournaled",
            [](R& t) { ASSERT_TRUE(t.program().write_file(RelPath("a.txt.17.part"), "partial")); },
            [](R& t) { EXPECT_THAT(t.journal(), testing::IsEmpty()); }},
        Row{"AModifiedFileGoneRemotelyIsKept",
            [](R& t) {
              t.server_->put_file("/a.txt", kV1);
              ASSERT_TRUE(t.program().list(RelPath("")));
              t.lose_sync("a.txt");
              ASSERT_TRUE(ombrix_core::runtime::block_on(t.rt_, t.server_->rm("/a.txt")));
            },
            [](R& t) { EXPECT_TRUE(t.exists("a.txt")); }},
        Row{"ANameDifferingOnlyInCaseIsAnotherEntry",
            [](R& t) {
              t.server_->put_file("/A.txt", kV1);
              ASSERT_TRUE(t.program().write_file(RelPath("a.txt"), "mine"));
            },
            [](R& t) {
              EXPECT_TRUE(t.dirty("a.txt"));
              EXPECT_FALSE(t.dirty("A.txt"));
            }}),
    testing::PrintToStringParamName());

TEST_F(Reconciling, AFileEditedBetweenTheTwoLooksKeepsItsEditAndOldObservation) {
  server_->put_file("/a.txt", kV1);
  ASSERT_TRUE(program().list(p("")));
  auto before = seen("a.txt");
  server_->put_file("/a.txt", kV2, server_time("/a.txt") + seconds(60));
  auto held = server_->hold("stat", "/a.txt");
  {
    Background refreshing([&] { EXPECT_TRUE(reconcile()); });
    ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
    ASSERT_TRUE(program().write_file(p("a.txt"), "edit"));
    held->open();
  }
  EXPECT_EQ(read("a.txt"), "edit");
  EXPECT_TRUE(log_.mentions("update a.txt: "));
  EXPECT_EQ(seen("a.txt"), before);
}

// The server's guard on an upload compares whole seconds, and refuses only a later file: an edit waiting to
// go up while the server's copy is replaced within its second would overwrite that copy unseen.
TEST_F(Reconciling, AnEditOfAFileReplacedOnTheServerWithinItsSecondGoesToAConflictedCopy) {
  server_->put_file("/a.txt", "aaaa", kSecond + std::chrono::milliseconds(300));
  server_->put_file("/b.txt", "bbbb", kSecond + std::chrono::milliseconds(700));
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().write_file(p("b.txt"), "mine"));
  change("b.txt");
  ASSERT_TRUE(dirty("b.txt"));
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, server_->mv("/a.txt", "/b.txt")));
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(read("b.txt"), "mine");

  ombrix_core::runtime::block_on(rt_, System::flush(adapter_));
  EXPECT_EQ(server_->content("/b.txt"), "aaaa");
  std::vector<std::string> copies;
  for (const auto& path : server_->paths())
    if (path.find("conflicted copy") != std::string::npos && server_->content(path) == "mine") copies.push_back(path);
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_FALSE(superseded("b.txt"));
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(read("b.txt"), "aaaa") << "the server's file is shown under its name";
}

// The same change reported by the feed, its refresh not come yet: the upload asks for the folder's listing
// itself. A report that a refresh has shown costs no request.
TEST_F(Reconciling, AnEditOfAFileTheFeedReportedChangedIsJudgedByAListingFirst) {
  server_->put_file("/a.txt", "aaaa", kSecond + std::chrono::milliseconds(300));
  server_->put_file("/b.txt", "bbbb", kSecond + std::chrono::milliseconds(700));
  server_->put_file("/c.txt", "cccc", kSecond + std::chrono::milliseconds(500));
  ASSERT_TRUE(program().list(p("")));
  auto& reports = *adapter_->engine().reports();
  reports.heard({p("c.txt")});
  ASSERT_TRUE(refresh(""));
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, server_->mv("/a.txt", "/b.txt")));
  reports.heard({p("a.txt"), p("b.txt")});
  for (const char* name : {"b.txt", "c.txt"}) {
    ASSERT_TRUE(program().write_file(p(name), "mine"));
    change(name);
  }
  calls();
  ombrix_core::runtime::block_on(rt_, System::flush(adapter_));
  EXPECT_EQ(server_->content("/b.txt"), "aaaa");
  EXPECT_EQ(server_->content("/c.txt"), "mine");
  auto made = calls();
  EXPECT_EQ(std::count(made.begin(), made.end(), "ls /"), 1);
  EXPECT_EQ(std::count(made.begin(), made.end(), "save /b.txt"), 0);
  EXPECT_EQ(std::count(made.begin(), made.end(), "save /c.txt"), 1);
}

TEST_F(Reconciling, ServerNamesAreCheckedBeforeAnythingIsPlaced) {
  struct Case {
    const char* dir;
    const char* name;
    bool placeable;
  };
  for (auto [dir, name, placeable] : {Case{"", "a.txt", true}, Case{"d", "a b.txt", true}, Case{"d", "", false},
                                      Case{"d", ".", false}, Case{"d", "..", false}, Case{"d", "a/b", false},
                                      Case{"d", "a\\b", false}, Case{"d", "c:x", false}, Case{"d", "a\nb", false},
                                      Case{"d", "what?", false}, Case{"d", "a*", false}, Case{"d", "<x>", false},
                                      Case{"", ".", true}, Case{"", "..", true}, Case{"", "a/", false},
                                      Case{"", "/a", false}, Case{"", "./a", false}, Case{"d", "a/", false},
                                      Case{"d", "/a", false}, Case{"d", "./a", false}})
    EXPECT_EQ(placeable_name(p(dir), name), placeable) << dir << " / " << name;

  server_->put_file("/fine.txt", "ok");
  server_->put_file("/trailing.", "x");
  server_->put_file("/space ", "x");
  auto unplaceable = [](std::string name) { return FileInfo{.name = std::move(name), .size = 1}; };
  auto entries = listing("");
  for (const char* name : {"a\\b", "c:d", "x/y", "nul\x01"}) entries.push_back(unplaceable(name));
  Reconcile reconcile(*adapter_);
  for (const auto& e : entries) reconcile.place(p(""), e);
  // Each is warned by its population, for what it is.
  for (const char* name : {"a\\b", "c:d", "nul\x01"})
    EXPECT_TRUE(log_.contains(log::Level::Warn, fmt::format("skipping {} from the server in : a name Windows cannot hold", name)))
        << name;
  auto records = log_.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.message == "skipping hostile name from the server in "; }),
            1)
      << "only the name that reaches out of its folder is hostile";
  EXPECT_TRUE(log_.contains(log::Level::Debug, "skipping trailing.: Windows cannot open a name ending in a dot or a space"));
  EXPECT_TRUE(log_.contains(log::Level::Debug, "skipping space : Windows cannot open a name ending in a dot or a space"));
  auto listed = program().list(p(""));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "fine.txt");

  // A second server name differing only in case from one the folder holds has no place of its own, and a
  // refresh says so; it passes the others over without a word.
  entries.push_back(unplaceable("FINE.TXT"));
  log::Capture quiet;
  ASSERT_TRUE(this->reconcile("", entries));
  EXPECT_FALSE(quiet.mentions("hostile"));
  EXPECT_FALSE(quiet.mentions("cannot hold"));
  EXPECT_TRUE(quiet.contains(log::Level::Debug, "skipping FINE.TXT: a second name differing only in case"));
  EXPECT_FALSE(quiet.mentions("skipping fine.txt"));
  EXPECT_THAT(second_spellings(p(""), {unplaceable("B"), unplaceable("a"), unplaceable("b"), unplaceable("A")}, {"a"}),
              testing::ElementsAre("A", "b"))
      << "the folder's spelling first, then the listing's first";
}

// A server whose listings of some folders begin with entries of its own making.
class OddListings final : public ombrix_testing::ForwardingBackend {
 public:
  void put_first(std::string dir, std::vector<FileInfo> entries) {
    std::lock_guard lock(mutex_);
    first_[std::move(dir)] = std::move(entries);
  }
  ombrix_core::Task<Result<std::vector<FileInfo>>> ls(std::string dir) const override {
    auto listed = co_await fake->ls(dir);
    if (listed) {
      std::lock_guard lock(mutex_);
      if (auto it = first_.find(dir); it != first_.end())
        listed->insert(listed->begin(), it->second.begin(), it->second.end());
    }
    co_return listed;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FileInfo>> first_;
};

// Names a server lists that a folder cannot show as they are, before the server's own files.
struct OddNames {
  const char* name;
  std::vector<FileInfo> first;
  std::vector<std::pair<std::string, std::string>> files;  // the server's own: name, content
  std::vector<std::string> shown;                           // the folder's entries, in order
};
void PrintTo(const OddNames& odd, std::ostream* out) { *out << odd.name; }
enum class Way { Population, Refresh };
void PrintTo(Way way, std::ostream* out) { *out << (way == Way::Population ? "population" : "refresh"); }
using OddCase = std::tuple<OddNames, std::string, Way>;  // the names, the folder, how they reach it

class ServerNames : public Reconciling, public testing::WithParamInterface<OddCase> {
 protected:
  ServerNames() {
    odd_->fake = server_;
    backend_ = odd_;
  }
  std::shared_ptr<OddListings> odd_ = std::make_shared<OddListings>();
};

// Each name is shown under itself or not at all: none is placed under another name ("a/" as "a", which the
// server never listed, so that the next refresh drops it and the one after places it again), and none takes
// the place of the name it hides.
TEST_P(ServerNames, AreShownUnderTheirOwnNameOrNotAtAll) {
  const auto& [odd, folder, way] = GetParam();
  std::string remote = p(folder).as_dir();
  if (!folder.empty()) {
    server_->put_dir(remote);
    ASSERT_TRUE(program().list(p("")));
  }
  auto arrange = [&] {
    for (const auto& [name, content] : odd.files) server_->put_file(remote + name, content);
    odd_->put_first(remote, odd.first);
  };
  auto check = [&] {
    auto listed = program().list(p(folder));
    ASSERT_TRUE(listed);
    std::vector<std::string> shown;
    for (const auto& e : *listed) shown.push_back(e.name);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, odd.shown);
    // The server's own file, not an odd entry in its place (looked at without reading it: a placeholder of
    // another size would be healed in the background).
    for (const auto& [name, content] : odd.files) {
      ombrix_platform::win32::FileMetadata m;
      ASSERT_TRUE(ombrix_platform::win32::succeeded(
          ombrix_platform::win32::get_file_metadata(abs(p(folder).join(name).str()), &m)))
          << name;
      EXPECT_EQ(m.file_size, content.size()) << name;
    }
    EXPECT_FALSE(log_.mentions("a second name differing only in case"));
    EXPECT_FALSE(log_.mentions("gone remotely"));
  };
  if (way == Way::Population) {
    arrange();
    check();
    return;
  }
  ASSERT_TRUE(program().list(p(folder)));
  arrange();
  for (int refreshed = 1; refreshed <= 2; ++refreshed) {
    SCOPED_TRACE(fmt::format("refresh {}", refreshed));
    ASSERT_TRUE(refresh(folder));
    check();
  }
}

FileInfo listed_file(std::string name, std::uint64_t size = 7) { return FileInfo{.name = std::move(name), .size = size}; }
std::string odd_case_name(const testing::TestParamInfo<OddCase>& info) {
  const auto& [odd, folder, way] = info.param;
  return fmt::format("{}{}{}", odd.name, folder.empty() ? "AtTheRoot" : "InAFolder",
                     way == Way::Population ? "Populated" : "Refreshed");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerNames,
    testing::Combine(
        testing::Values(OddNames{"TrailingSlash", {listed_file("a/")}, {}, {}},
                        OddNames{"LeadingSlash", {listed_file("/a")}, {}, {}},
                        OddNames{"DotSlash", {listed_file("./a")}, {}, {}},
                        OddNames{"TrailingSlashBeforeTheRealName", {listed_file("a/")}, {{"a", "real"}}, {"a"}},
                        // A Latin-1 name beside its converted twin: both fold to the same name.
                        OddNames{"NotUtf8BeforeItsCaseTwin",
                                 {listed_file("Caf\xE9.txt")},
                                 {{"caf\xEF\xBF\xBD.txt", "twin"}},
                                 {"caf\xEF\xBF\xBD.txt"}},
                        OddNames{"TooLargeBeforeItsCaseTwin",
                                 {listed_file("Big.txt", std::uint64_t{1} << 63)},
                                 {{"big.txt", "small"}},
                                 {"big.txt"}}),
        testing::Values("", "d"), testing::Values(Way::Population, Way::Refresh)),
    odd_case_name);

// A plain file where a synced one was (its placeholder state lost, a program's rewrite within the second of the
// sync, a copy renamed over it): marked in sync again when it holds the content the ledger's digest of the
// synced version describes, whatever its length and its time; anything else goes up. A ledger kept before
// digests were (`Legacy`: a signature of a long file, nothing of a short one) vouches only through the
// signature, with the very size and time observed; an empty file needs nothing.
TEST_F(Reconciling, APlainFileIsMarkedInSyncAgainOnlyWithTheSyncedContent) {
  enum class Kept { Digest, Legacy };
  struct Case {
    const char* name;
    std::string synced, local;
    Kept kept;
    int seconds_later;  // the local file's time after the observed one
    bool readopted;
  };
  std::string blocks(3 * ombrix_core::engine::rsync::kBlockLen, 'a');
  std::string rewritten = blocks;
  rewritten[2 * ombrix_core::engine::rsync::kBlockLen + 7] = 'b';
  for (const Case& c : {Case{"same", blocks, blocks, Kept::Digest, 0, true},
                        Case{"rewritten", blocks, rewritten, Kept::Digest, 0, false},
                        Case{"short", "tiny", "tiny", Kept::Digest, 0, true},
                        Case{"short-rewritten", "tiny", "tINy", Kept::Digest, 0, false},
                        Case{"written-later", "tiny", "tiny", Kept::Digest, 5, true},
                        Case{"signed", blocks, blocks, Kept::Legacy, 0, true},
                        Case{"short-before-digests", "tiny", "tiny", Kept::Legacy, 0, false},
                        Case{"empty", "", "", Kept::Legacy, 0, true}}) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("{}.txt", c.name);
    ASSERT_TRUE(program().write_file(p(path), c.local));
    ombrix_platform::win32::FileMetadata m;
    ASSERT_TRUE(ombrix_platform::win32::succeeded(ombrix_platform::win32::get_file_metadata(abs(path), &m)));
    Observation synced = Observation::of_local(m.file_size, ombrix_core::os::file_time_of(m.last_write_time));
    synced.time -= c.seconds_later;
    adapter_->engine().with_ledger([&](auto& l) {
      l.observe(p(path), synced);
      if (c.kept == Kept::Digest) {
        auto digest = ombrix_core::engine::rsync::sha256(c.synced);
        l.digest_set(p(path), synced, digest);
      } else if (c.synced.size() >= ombrix_core::engine::rsync::kSignatureMinimum) {
        std::string sig = ombrix_core::engine::rsync::signature_of(c.synced);
        l.sign_set(p(path), std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()));
      }
    });

    Reconcile(*adapter_).take_plain(p(path), abs(path));
    EXPECT_EQ(state(path), c.readopted ? "placeholder,in-sync unspecified" : "plain unspecified");
    EXPECT_EQ(log_.contains(log::Level::Info, "re-adopted " + path), c.readopted);
    EXPECT_EQ(dirty(path), !c.readopted);
  }
}

// A plain empty a.txt where the synced one (11 bytes) was, with nothing pending.
class EmptyHusk : public Reconciling {
 protected:
  void SetUp() override {
    Reconciling::SetUp();
    server_->put_file("/a.txt", kV1);
    ASSERT_TRUE(program().list(p("")));
    ASSERT_TRUE(program().remove(p("a.txt")));
    adapter_->engine().with_state([](ombrix_core::engine::State& s) { s.reset(); });
    observe("a.txt", Observation::of(*server_->info("/a.txt")));
    ASSERT_TRUE(program().write_file(p("a.txt"), ""));
  }
};

TEST_F(EmptyHusk, MetByARefreshOrTheSweepIsLeftUntouched) {
  Reconcile(*adapter_).take_plain(p("a.txt"), abs("a.txt"));
  EXPECT_TRUE(log_.contains(log::Level::Debug, "a.txt is an empty husk of 11 observed bytes; leaving it untouched"));
  EXPECT_FALSE(dirty("a.txt"));

  ASSERT_TRUE(program().write_file(p("a.txt"), "changed while away"));
  Reconcile(*adapter_).take_plain(p("a.txt"), abs("a.txt"));
  EXPECT_TRUE(log_.contains(log::Level::Info, "adopting local edit a.txt"));
  EXPECT_TRUE(dirty("a.txt"));
}

// Left by a program's save that the change watcher reported as it happened: the user's save, which goes up,
// empty.
TEST_F(EmptyHusk, ThatAReportedSaveLeftIsTheUsersEdit) {
  Reconcile(*adapter_).take_plain(p("a.txt"), abs("a.txt"), true);
  EXPECT_TRUE(log_.contains(log::Level::Info, "adopting local edit a.txt"));
  EXPECT_TRUE(dirty("a.txt"));
}

class GoneFolders : public Reconciling {
 protected:
  void SetUp() override {
    Reconciling::SetUp();
    server_->put_file("/gone/a.txt", kV1);
    server_->put_file("/gone/sub/b.txt", kV1);
    ASSERT_TRUE(program().list(p("")));
    ASSERT_TRUE(program().list(p("gone")));
    ASSERT_TRUE(program().list(p("gone/sub")));
  }
  void remove_on_server(std::string_view path) {
    ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, server_->rm(std::string(path))));
  }
  long keeping_notices() {
    auto records = log_.records();
    return std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.message == "gone gone remotely but holds local edits; keeping";
    });
  }
};

TEST_F(GoneFolders, AreKeptWithTheirEditsNoticedOnceThenDroppedWhenClean) {
  lose_sync("gone/sub/b.txt");
  remove_on_server("/gone/");
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(keeping_notices(), 1);
  EXPECT_TRUE(adapter_->kept(p("gone")));
  EXPECT_TRUE(exists("gone/sub/b.txt"));

  ASSERT_TRUE(wire::mark_in_sync(abs("gone/sub/b.txt"), p("gone/sub/b.txt")));
  ASSERT_TRUE(reconcile());
  EXPECT_FALSE(exists("gone"));
  EXPECT_TRUE(log_.contains(log::Level::Info, "dropped gone (gone remotely)"));
  EXPECT_FALSE(adapter_->kept(p("gone")));
  EXPECT_EQ(seen("gone/a.txt"), std::nullopt);
  EXPECT_THAT(journal(), testing::IsEmpty()) << "the adapter's own deletions are not the user's";
}

// The server's answer comes after the clean check: a file written meanwhile stops the removal there.
TEST_F(GoneFolders, AFileWrittenBetweenTheCheckAndTheRemovalIsKept) {
  remove_on_server("/gone/");
  auto held = server_->hold("ls", "/gone/");
  {
    Background refreshing([&] { EXPECT_TRUE(reconcile()); });
    ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
    ASSERT_TRUE(program().write_file(p("gone/sub/b.txt"), "written meanwhile"));
    held->open();
  }
  EXPECT_EQ(read("gone/sub/b.txt"), "written meanwhile");
  EXPECT_FALSE(exists("gone/a.txt")) << "what was clean went";
  EXPECT_EQ(keeping_notices(), 1);
}

// A folder never listed can hold an edit (a file made by its path, or one a vacuum kept): it is looked into,
// and the edit survives the folder's removal on the server.
TEST_F(GoneFolders, ANeverListedFolderIsLookedIntoBeforeItGoes) {
  ASSERT_TRUE(program().write_file(p("gone/sub/new.txt"), "mine"));
  ASSERT_TRUE(wire::mark_populated(abs("gone/sub"), false));
  ASSERT_TRUE(wire::mark_populated(abs("gone"), false));
  remove_on_server("/gone/");
  calls();
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(read("gone/sub/new.txt"), "mine");
  EXPECT_FALSE(exists("gone/a.txt"));
  EXPECT_EQ(keeping_notices(), 1);
  EXPECT_FALSE(called("ls /gone/sub/")) << "looking into a held folder asks the server nothing";
}


class Sweep : public Reconciling {
 public:
  std::vector<RelPath> sweep() { return Reconcile(*adapter_).sweep(); }
};

// An edit made while nobody watched is journaled once and handed back to be released.
TEST_F(Sweep, JournalsAPlaceholderThatLostItsSyncOnce) {
  server_->put_file("/a.txt", kV1);
  server_->put_file("/d/b.txt", kV1);
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().list(p("d")));
  lose_sync("d/b.txt");
  EXPECT_EQ(sweep(), (std::vector<RelPath>{p("d/b.txt")}));
  EXPECT_TRUE(dirty("d/b.txt"));
  EXPECT_THAT(sweep(), testing::IsEmpty());
}

TEST_F(Sweep, TakesBackARegularFileTheLedgerKnows) {
  server_->put_file("/a.txt", kV1);
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().remove(p("a.txt")));
  adapter_->engine().with_state([](ombrix_core::engine::State& s) { s.reset(); });
  ASSERT_TRUE(program().write_file(p("a.txt"), "edited while away"));
  observe("a.txt", Observation::of(*server_->info("/a.txt")));
  EXPECT_THAT(sweep(), testing::IsEmpty());
  EXPECT_TRUE(log_.contains(log::Level::Info, "adopting local edit a.txt"));
  EXPECT_TRUE(dirty("a.txt"));
}

TEST_F(Sweep, SpreadsPinsHydratesPinnedFilesAndFreesUnpinnedOnes) {
  server_->put_file("/p/one.txt", "one");
  server_->put_file("/p/sub/two.txt", "two");
  server_->put_file("/u.txt", "unpinned");
  server_->put_file("/never/x.txt", "x");
  server_->put_file("/wanted/y.txt", "y");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().list(p("p")));
  ASSERT_EQ(read("u.txt"), "unpinned");
  pin_as_provider("p");
  pin_as_provider("wanted");
  pin_as_provider("u.txt", cf::PinState::Unpinned);
  calls();
  EXPECT_THAT(sweep(), testing::IsEmpty());
  for (const char* pinned : {"p/one.txt", "p/sub/two.txt", "wanted/y.txt"}) {
    EXPECT_EQ(state(pinned), "placeholder,in-sync pinned") << pinned;
    EXPECT_TRUE(ombrix_platform::testing::holds_data(root_.local() / pinned)) << pinned;
  }
  EXPECT_EQ(state("u.txt"), "placeholder,in-sync,partial unpinned");
  EXPECT_TRUE(log_.contains(log::Level::Info, "dehydrated u.txt"));
  EXPECT_EQ(state("never"), "placeholder,in-sync,populates-on-demand unspecified");
  EXPECT_FALSE(called("ls /never/")) << "a folder never listed and not pinned is not entered";
}

TEST_F(Sweep, LeavesPinnedFilesBelowARunningWalkToIt) {
  server_->put_file("/p/one.txt", "one");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().list(p("p")));
  pin_as_provider("p");
  pin_as_provider("p/one.txt");
  ASSERT_TRUE(adapter_->begin_walk(p("p")));
  sweep();
  EXPECT_EQ(state("p/one.txt"), "placeholder,in-sync,partial pinned");
  adapter_->end_walk(p("p"));
  sweep();
  EXPECT_EQ(state("p/one.txt"), "placeholder,in-sync pinned");
}

class Vacuum : public Reconciling {
 public:
  void SetUp() override {
    Reconciling::SetUp();
    server_->put_file("/a.txt", kV1);
    server_->put_file("/d/b.txt", kV1);
    server_->put_file("/d/e/c.txt", kV1);
    server_->put_file("/never/x.txt", kV1);
    ASSERT_TRUE(program().list(p("")));
    ASSERT_TRUE(program().list(p("d")));
    ASSERT_TRUE(program().list(p("d/e")));
    ASSERT_EQ(read("d/b.txt"), kV1);
  }
  IoResult<bool> vacuum() { return ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_)); }
  std::string not_emptied() { return fmt::format("vacuum: {} not emptied", root_.local().string()); }
};

TEST_F(Vacuum, EmptiesATreeOfCleanPlaceholdersAndJournalsNothing) {
  auto emptied = vacuum();
  ASSERT_TRUE(emptied) << emptied.error().text;
  EXPECT_TRUE(*emptied);
  EXPECT_THAT(*program().list(p("")), testing::IsEmpty());
  EXPECT_THAT(journal(), testing::IsEmpty());
  EXPECT_FALSE(log_.mentions("not emptied"));
}

TEST_F(Vacuum, KeepsAnEditWithTheFoldersAboveItToBeListedAgain) {
  ASSERT_TRUE(program().write_file(p("d/e/c.txt"), "edit"));
  auto emptied = vacuum();
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_TRUE(log_.contains(log::Level::Info, "vacuum d/e/c.txt: local edits; keeping"));
  EXPECT_TRUE(log_.contains(log::Level::Warn, not_emptied()));
  EXPECT_EQ(state("d"), "placeholder,in-sync,populates-on-demand unspecified");
  EXPECT_EQ(state("d/e"), "placeholder,in-sync,populates-on-demand unspecified");
  // Looked at behind the filter: through it, a name asked for in d would have the platform list d again.
  EXPECT_FALSE(std::filesystem::exists(root_.local() / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_.local() / "d" / "b.txt"));
  EXPECT_EQ(read("d/e/c.txt"), "edit");
  EXPECT_THAT(journal(), testing::IsEmpty());
}

TEST_F(Vacuum, KeepsARegularFolderButRemovesTheCleanPlaceholdersInIt) {
  ASSERT_TRUE(program().make_dir(p("mine")));
  ASSERT_TRUE(wire::create_placeholder(root_.root(), p("mine/p.txt"), 3, std::chrono::system_clock::now()));
  auto emptied = vacuum();
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_TRUE(log_.contains(log::Level::Warn, "vacuum mine: not a placeholder; keeping"));
  EXPECT_TRUE(exists("mine"));
  EXPECT_FALSE(exists("mine/p.txt"));
}

// A folder emptied but kept (a program holds it open) is listed again in the next session, not shown empty.
TEST_F(Vacuum, AFolderEmptiedButStillThereIsListedAgainInTheNextSession) {
  faults::fail_next("remove_directory", 1, ombrix_platform::win32::kSharingViolation, abs("d/e"));
  auto emptied = vacuum();
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_TRUE(log_.mentions("vacuum d/e: "));
  EXPECT_EQ(state("d/e"), "placeholder,in-sync,populates-on-demand unspecified");
  stop();  // the next session
  start();
  EXPECT_EQ(read("d/e/c.txt"), kV1);
}

// The vacuum leaves a folder that kept an edit to be listed again; in the next session the edit survives the
// folder's deletion on the server and the vacuum of the next Quit.
TEST_F(Vacuum, AnEditInAFolderNeverListedAgainSurvivesItsDeletionOnTheServerAndTheNextQuit) {
  ASSERT_TRUE(program().write_file(p("d/e/c.txt"), "edit"));
  ASSERT_TRUE(vacuum());
  ASSERT_EQ(state("d"), "placeholder,in-sync,populates-on-demand unspecified");
  stop();  // the next session
  start();
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, server_->rm("/d/")));
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(log_.contains(log::Level::Info, "d gone remotely but holds local edits; keeping"));
  auto emptied = vacuum();
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_EQ(read("d/e/c.txt"), "edit");
}

}  // namespace
}  // namespace ombrix_windows::adapter
