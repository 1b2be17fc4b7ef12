// Save playback against the Quillmere test server (whole uploads, deltas that the server applies with
// `rdiff patch` and checks by SHA-256, conflicted copies, missing parents, answers that come before the body
// was sent), and against the in-memory back-end where a test must act in the middle of an upload.

#include "ombrix-core/engine/upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/eventually.hpp"
#include "testing/local_store.hpp"
#include "testing/process.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/random.hpp"
#include "testing/rel_path.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::engine::upload {
namespace {

using namespace std::chrono_literals;
using ombrix_testing::read_file;
using ombrix_testing::write_file;
using Saved = play::Outcome::Saved;
using Conflicted = play::Outcome::Conflicted;
using Failed = play::Outcome::Failed;

using ombrix_testing::P;

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes digest_of(std::string_view s) {
  auto d = rsync::sha256(s);
  return Bytes(d.begin(), d.end());
}

// An outcome in a value that a task can hand back through block_on or a join (which need a default value).
Task<std::optional<play::Outcome>> boxed(Task<play::Outcome> play) { co_return co_await std::move(play); }

// A local store whose computer has the given name.
class NamedStore : public ombrix_testing::FakeLocalStore {
 public:
  NamedStore(std::filesystem::path root, std::filesystem::path ledger, std::string device)
      : FakeLocalStore(std::move(root), std::move(ledger)), device_(std::move(device)) {}
  std::string device() const override { return device_; }

 private:
  std::string device_;
};

TEST(UploadNames, ConflictedCopyNames) {
  struct Case {
    std::string_view name;
    int n;
    std::string_view copy;
  };
  for (Case c : {Case{"notes", 1, "notes (conflicted copy from HOST)"},
                 Case{".gitignore", 1, ".gitignore (conflicted copy from HOST)"},
                 Case{"a.tar.gz", 1, "a.tar (conflicted copy from HOST).gz"},
                 Case{"x.", 1, "x (conflicted copy from HOST)."},
                 Case{"report.txt", 2, "report (conflicted copy from HOST 2).txt"},
                 Case{"report.txt", 10, "report (conflicted copy from HOST 10).txt"}}) {
    EXPECT_EQ(conflicted_name(c.name, "HOST", c.n), c.copy) << c.name << " " << c.n;
  }
  EXPECT_EQ(clean_device(std::string_view("a/b\0c", 5)), "a_b_c");
}

// An engine over the Quillmere test server and a local folder; the plays are called directly.
class UploadTest : public testing::Test {
 public:
  UploadTest() { start("HOST"); }
  ~UploadTest() override {
    stop();
    rt_.shutdown();
  }

  void start(std::string device) {
    std::filesystem::create_directories(root());
    auto q = remote::quillmere::Quillmere::create(server_.url(), server_.token(), false, 30s);
    if (!q) throw std::runtime_error(q.error().display());
    auto store = std::make_unique<NamedStore>(root(), dir_ / "ombrix.db", std::move(device));
    store_ = store.get();
    engine_ = Engine::spin_up(rt_, remote::Remote(*q), std::move(store),
                              std::make_shared<ombrix_testing::FakeTransfers>(), clock_);
  }

  void stop() { release_engine(engine_); }

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path local(std::string_view name) const { return root() / name; }
  std::filesystem::path remote_file(std::string_view name) const { return server_.root() / name; }

  play::Outcome save(std::string_view path, std::optional<RelPath> base = std::nullopt,
                     std::optional<model::Observation> expected = std::nullopt) {
    return *runtime::block_on(rt_, boxed(replay_save(*engine_, P(path), std::move(base), expected)));
  }
  // A save that must end within `limit`: a failure of the test when it does not (the play is then cancelled).
  std::optional<play::Outcome> save_within(std::string_view path, std::chrono::seconds limit) {
    auto task = runtime::spawn(rt_, boxed(replay_save(*engine_, P(path), std::nullopt, std::nullopt)));
    if (!ombrix_testing::eventually([&] { return task.is_finished(); }, limit)) {
      ADD_FAILURE() << "the save of " << path << " did not end within " << limit.count() << " s";
      task.abort();
    }
    auto joined = runtime::block_on(rt_, task.join());
    if (!joined || !*joined) return std::nullopt;
    return std::move(**joined);
  }
  // What the server holds for `name`, as a stat shows it.
  model::Observation seen(std::string_view name) {
    auto info = runtime::block_on(rt_, engine_->remote()->stat("/" + std::string(name)));
    if (!info) throw std::runtime_error(info.error().display());
    return model::Observation::of(*info);
  }
  // The ledger state after a sync of `name` whose server copy holds `content`: a signature from the block size
  // on, and the digest.
  void synced(std::string_view name, std::string_view content) {
    write_file(remote_file(name), content);
    write_file(dir_ / "synced", content);
    auto sig = rsync::signature(dir_ / "synced");
    model::Observation obs = seen(name);
    engine_->with_ledger([&](auto& ledger) {
      if (sig) ledger.sign_set(P(name), *sig);
      ledger.observe(P(name), obs);
      ledger.digest_set(P(name), obs, digest_of(content));
    });
  }
  // The uploads the server received: (content type or "", X-Copy-Source or "", body size, status).
  struct Post {
    std::string path;
    std::string type;
    std::string copy_source;
    std::uint64_t size;
    int status;
    friend bool operator==(const Post&, const Post&) = default;
  };
  std::vector<Post> posts() {
    std::vector<Post> out;
    for (const auto& r : server_.take_requests()) {
      if (r.method != "POST" || r.path != "/api/files/cat") continue;
      out.push_back({r.query_value("path").value_or(""), r.header("content-type").value_or(""),
                     r.header("x-copy-source").value_or(""), r.body_size, r.status});
    }
    return out;
  }
  activity::Transfer transfer() const {
    auto snap = engine_->activity()->snapshot();
    if (snap.transfers.empty()) throw std::runtime_error("no transfer");
    return snap.transfers.front();
  }
  std::size_t transfers() const { return engine_->activity()->snapshot().transfers.size(); }

  runtime::Runtime rt_{4};
  ombrix_testing::ScratchDir dir_{"ombrix-upload"};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  ombrix_testing::QuillmereServer server_;
  std::shared_ptr<Engine> engine_;
  NamedStore* store_ = nullptr;
};

TEST_F(UploadTest, WholeUploadOfANewFileIsDigestedAndSignedFromTheBlockSizeOn) {
  for (std::size_t size : {2047, 2048}) {
    std::string name = fmt::format("f{}.bin", size);
    std::string content = ombrix_testing::random_bytes(size, size);
    write_file(local(name), content);
    auto before = std::filesystem::last_write_time(local(name));
    auto outcome = save(name);
    const auto* saved = std::get_if<Saved>(&outcome.value);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(read_file(remote_file(name)), content);
    EXPECT_EQ(saved->observed, seen(name));
    EXPECT_EQ(saved->sig.has_value(), size >= 2048);
    EXPECT_EQ(saved->digest, digest_of(content));
    EXPECT_FALSE(saved->changed);
    EXPECT_EQ(posts(), (std::vector<Post>{{"/" + name, "", "", size, 201}}));
    auto t = transfer();
    EXPECT_EQ(t.name, "/" + name);
    EXPECT_EQ(t.outcome, activity::Outcome::done());
    EXPECT_EQ(t.mode, activity::Mode::Full);
    EXPECT_EQ(t.wire, size);
    ASSERT_FALSE(store_->settled_calls().empty());
    EXPECT_EQ(store_->settled_calls().back().path, P(name));
    EXPECT_EQ(store_->settled_calls().back().last_write, before);
  }
}

TEST_F(UploadTest, NothingToSendAndFrozenPathsSendNothing) {
  log::Capture logs;
  // Gone: nothing happens.
  auto gone = save("gone.txt");
  ASSERT_TRUE(std::holds_alternative<Saved>(gone.value));
  EXPECT_FALSE(std::get<Saved>(gone.value).observed);
  // A folder where the file was: a warning, and nothing else.
  std::filesystem::create_directories(local("dir"));
  auto dir = save("dir");
  ASSERT_TRUE(std::holds_alternative<Saved>(dir.value));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "upload dir: the cache entry is not a regular file anymore"));
  // Under a folder being renamed: deferred.
  write_file(local("dir/a.txt"), "a");
  {
    std::vector<RelPath> frozen{P("dir")};
    auto guard = engine_->freeze(frozen);
    EXPECT_TRUE(std::holds_alternative<play::Outcome::Deferred>(save("dir/a.txt").value));
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(transfers(), 0u);
}

// A save of a file that holds the very content the server has, as the ledger's digest of the version the plan
// expects says (a write mark that outlived its session, an identical copy renamed over the file), sends
// nothing and marks the file in sync; one rewritten to the same length goes up.
TEST_F(UploadTest, AFileHoldingTheSyncedContentIsNotSentAgain) {
  log::Capture logs;
  struct Case {
    const char* name;
    std::string synced, local;
    bool sent;
  };
  const std::string blocks = ombrix_testing::random_bytes(3 * 2048, 3);
  for (const Case& c : {Case{"empty.txt", "", "", false}, Case{"short.txt", "version one", "version one", false},
                        Case{"blocks.bin", blocks, blocks, false},
                        Case{"rewritten.txt", "version one", "version 1ne", true}}) {
    SCOPED_TRACE(c.name);
    synced(c.name, c.synced);
    write_file(local(c.name), c.local);
    auto before = std::filesystem::last_write_time(local(c.name));
    auto outcome = save(c.name, std::nullopt, seen(c.name));
    const auto* saved = std::get_if<Saved>(&outcome.value);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(posts().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(read_file(remote_file(c.name)), c.local);
    EXPECT_EQ(saved->observed.has_value(), c.sent);
    EXPECT_EQ(logs.contains(log::Level::Info, fmt::format("{} holds what the server has; nothing to upload", c.name)),
              !c.sent);
    ASSERT_FALSE(store_->settled_calls().empty());
    EXPECT_EQ(store_->settled_calls().back().path, P(c.name));
    EXPECT_EQ(store_->settled_calls().back().last_write, before);
  }
  EXPECT_EQ(transfers(), 1u);
}

TEST_F(UploadTest, MissingParentsAreMadeTopDownOnce) {
  std::filesystem::create_directories(local("a/b"));
  write_file(local("a/b/c.txt"), "deep");
  auto outcome = save("a/b/c.txt");
  ASSERT_TRUE(std::holds_alternative<Saved>(outcome.value));
  EXPECT_EQ(read_file(remote_file("a/b/c.txt")), "deep");
  std::vector<std::string> seq;
  for (const auto& r : server_.take_requests()) seq.push_back(r.method + " " + r.query_value("path").value_or(""));
  EXPECT_EQ(seq, (std::vector<std::string>{"POST /a/b/c.txt", "POST /a/", "POST /a/b/", "POST /a/b/c.txt"}));

  // A second refusal is the answer: no third send.
  server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .count = 2, .status = 404});
  write_file(local("a/b/d.txt"), "d");
  auto refused = save("a/b/d.txt");
  ASSERT_TRUE(std::holds_alternative<Failed>(refused.value));
  EXPECT_EQ(std::get<Failed>(refused.value).error.kind, IoKind::NotFound);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(transfer().outcome.state, activity::Outcome::State::Failed);
}

// A plan's upload that the server refuses is played again after its back-off: every attempt runs in the
// file's one row, whatever went on meanwhile, and the attempt that goes up turns it done.
TEST_F(UploadTest, AnUploadRefusedTwiceThenTakenKeepsOneRowThatEndsDone) {
  write_file(local("a.txt"), "alpha");
  const std::string token = server_.token();
  server_.set_token("revoked");
  ASSERT_TRUE(std::holds_alternative<Failed>(save("a.txt").value));
  const std::uint64_t row = transfer().id;
  server_.set_token(token);
  write_file(local("b.txt"), "beta");
  ASSERT_TRUE(std::holds_alternative<Saved>(save("b.txt").value));
  server_.set_token("revoked");
  ASSERT_TRUE(std::holds_alternative<Failed>(save("a.txt").value));
  server_.set_token(token);
  ASSERT_TRUE(std::holds_alternative<Saved>(save("a.txt").value));

  auto rows = engine_->activity()->snapshot().transfers;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "/b.txt");
  EXPECT_EQ(rows[1].id, row);
  EXPECT_EQ(rows[1].name, "/a.txt");
  EXPECT_EQ(rows[1].outcome, activity::Outcome::done());
  EXPECT_EQ(rows[1].done, 5u);
  EXPECT_EQ(read_file(remote_file("a.txt")), "alpha");
}

TEST_F(UploadTest, ANewFileThatExistsOnTheServerGoesToTheFirstFreeConflictedCopy) {
  server_.server_save("/a.txt", "theirs");
  server_.server_save("/a (conflicted copy from HOST).txt", "older copy");
  write_file(local("a (conflicted copy from HOST 2).txt"), "only here");
  std::string mine = ombrix_testing::random_bytes(5000, 1);
  write_file(local("a.txt"), mine);
  auto before = std::filesystem::last_write_time(local("a.txt"));

  auto outcome = save("a.txt");
  const auto* c = std::get_if<Conflicted>(&outcome.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->copy, P("a (conflicted copy from HOST 3).txt"));
  EXPECT_EQ(c->observed, seen("a.txt"));
  EXPECT_EQ(c->copy_observed, seen("a (conflicted copy from HOST 3).txt"));
  EXPECT_TRUE(c->copy_sig);
  EXPECT_EQ(c->copy_digest, digest_of(mine));
  EXPECT_EQ(read_file(remote_file("a.txt")), "theirs");
  EXPECT_EQ(read_file(remote_file("a (conflicted copy from HOST 3).txt")), mine);
  EXPECT_FALSE(std::filesystem::exists(local("a.txt")));
  EXPECT_EQ(read_file(local("a (conflicted copy from HOST 3).txt")), mine);
  ASSERT_EQ(store_->settled_calls().size(), 1u);
  EXPECT_EQ(store_->settled_calls()[0].path, c->copy);
  EXPECT_EQ(store_->settled_calls()[0].last_write, before);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status, 412);
  EXPECT_EQ(sent[1].path, "/a (conflicted copy from HOST 3).txt");
  EXPECT_EQ(transfer().outcome, activity::Outcome::done());
  EXPECT_EQ(transfers(), 1u);
  // The engine emptied the name itself: the server's version there is to be shown, never taken for removed.
  EXPECT_FALSE(Fs(*engine_).went(P("a.txt"), false, false));
}

TEST_F(UploadTest, TenTakenNamesEndInAPreemptedCopy) {
  server_.server_save("/n.txt", "theirs");
  for (int n = 1; n <= 10; ++n) server_.server_save("/" + conflicted_name("n.txt", "HOST", n), "taken");
  write_file(local("n.txt"), "mine");
  auto outcome = save("n.txt");
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome.value));
  EXPECT_EQ(std::get<Failed>(outcome.value).error.text, "conflict copy was preempted");
  EXPECT_EQ(read_file(local("n.txt")), "mine");
  EXPECT_EQ(read_file(remote_file("n (conflicted copy from HOST).txt")), "taken");
  EXPECT_EQ(transfer().outcome, activity::Outcome::failed("conflict copy was preempted"));
}

TEST_F(UploadTest, ADeviceNameWithASlashOrNulStaysInTheFolder) {
  stop();
  start(std::string("desk/top\0x", 10));
  std::filesystem::create_directories(local("d"));
  server_.server_mkdir("/d/");
  server_.server_save("/d/n.txt", "theirs");
  write_file(local("d/n.txt"), "mine");
  auto outcome = save("d/n.txt");
  const auto* c = std::get_if<Conflicted>(&outcome.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->copy, P("d/n (conflicted copy from desk_top_x).txt"));
  EXPECT_EQ(read_file(remote_file("d/n (conflicted copy from desk_top_x).txt")), "mine");
}

// A file of 256 KiB synced earlier and edited in its middle.
struct Edited {
  std::string base = ombrix_testing::random_bytes(256 * 1024, 7);
  std::string edited = base.substr(0, 100'000) + "an edit in the middle" + base.substr(100'100);
};

TEST_F(UploadTest, AnEditGoesAsADeltaThatTheServerAppliesAndChecks) {
  Edited f;
  synced("doc.bin", f.base);
  write_file(local("doc.bin"), f.edited);
  auto outcome = save("doc.bin", std::nullopt, seen("doc.bin"));
  const auto* saved = std::get_if<Saved>(&outcome.value);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(read_file(remote_file("doc.bin")), f.edited);
  EXPECT_EQ(saved->observed, seen("doc.bin"));
  EXPECT_TRUE(saved->sig);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, remote::quillmere::kDeltaType);
  EXPECT_EQ(sent[0].status, 200);
  EXPECT_LT(sent[0].size, 8 * 1024u);
  auto t = transfer();
  EXPECT_EQ(t.mode, activity::Mode::Delta);
  EXPECT_EQ(t.wire, sent[0].size);

  // From a copy source: the delta is made against the source's signature and names it.
  synced("src.bin", f.base);
  server_.server_save("/copy.bin", "old copy");
  write_file(local("copy.bin"), f.edited);
  auto copied = save("copy.bin", P("src.bin"), seen("copy.bin"));
  ASSERT_TRUE(std::holds_alternative<Saved>(copied.value));
  EXPECT_EQ(read_file(remote_file("copy.bin")), f.edited);
  sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].copy_source, "/src.bin");
  EXPECT_EQ(sent[0].type, remote::quillmere::kDeltaType);
}

TEST_F(UploadTest, EveryDeltaFailureButAConflictFallsBackToAWholeUpload) {
  Edited f;
  struct Case {
    std::string name;
    std::function<void(UploadTest&, const std::string&)> setup;
    std::optional<RelPath> base;
    bool delta_sent;
  };
  std::vector<Case> cases = {
      {"bad-sig",
       [](UploadTest& t, const std::string& n) {
         t.engine_->with_ledger([&](auto& l) { l.sign_set(P(n), as_bytes("not a signature")); });
       },
       std::nullopt, false},
      {"refused",
       [](UploadTest& t, const std::string&) {
         t.server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .status = 400});
       },
       std::nullopt, true},
      {"rewritten",
       [](UploadTest& t, const std::string& n) { write_file(t.local(n), ombrix_testing::random_bytes(256 * 1024, 99)); },
       std::nullopt, false},
      {"unknown-source-time",
       [](UploadTest& t, const std::string&) {
         t.engine_->with_ledger([&](auto& l) { l.sign_set(P("nowhere.bin"), *rsync::signature(t.dir_ / "synced")); });
       },
       P("nowhere.bin"), false},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    std::string name = c.name + ".bin";
    synced(name, f.base);
    write_file(local(name), f.edited);
    c.setup(*this, name);
    server_.clear_requests();
    auto outcome = save(name, c.base, seen(name));
    ASSERT_TRUE(std::holds_alternative<Saved>(outcome.value)) << c.name;
    EXPECT_EQ(read_file(remote_file(name)), read_file(local(name))) << c.name;
    auto sent = posts();
    ASSERT_EQ(sent.size(), c.delta_sent ? 2u : 1u) << c.name;
    EXPECT_EQ(sent.back().type, "") << c.name;
    EXPECT_EQ(transfer().mode, activity::Mode::Full) << c.name;
    std::uint64_t size = std::filesystem::file_size(local(name));
    if (c.delta_sent) {
      EXPECT_TRUE(logs.mentions("delta " + name + ": ")) << c.name;
      EXPECT_EQ(transfer().wire, sent[0].size + size) << c.name;
    } else {
      EXPECT_EQ(transfer().wire, size) << c.name;
    }
  }
}

TEST_F(UploadTest, WithoutDeltaSupportNoDeltaIsMade) {
  Edited f;
  server_.set_delta(false);
  synced("doc.bin", f.base);
  write_file(local("doc.bin"), f.edited);
  ASSERT_TRUE(std::holds_alternative<Saved>(save("doc.bin", std::nullopt, seen("doc.bin")).value));
  EXPECT_EQ(read_file(remote_file("doc.bin")), f.edited);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "");
}

TEST_F(UploadTest, ADeltaMetByAConflictGoesToACopyWithoutAWholeUpload) {
  Edited f;
  synced("doc.bin", f.base);
  model::Observation old = seen("doc.bin");
  server_.server_save("/doc.bin", "newer on the server", static_cast<double>(old.time + 100));
  write_file(local("doc.bin"), f.edited);
  auto outcome = save("doc.bin", std::nullopt, old);
  const auto* c = std::get_if<Conflicted>(&outcome.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(read_file(remote_file("doc (conflicted copy from HOST).bin")), f.edited);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, remote::quillmere::kDeltaType);
  EXPECT_EQ(sent[0].status, 412);
  EXPECT_EQ(sent[1].path, "/doc (conflicted copy from HOST).bin");
}

// The server's guard refuses only a file whose whole second is later: a copy replaced within its second
// passes it, whole or as a delta. Once a listing showed the copy changed, the edit goes aside unsent.
TEST_F(UploadTest, AnEditOfACopyAListingShowedChangedGoesToAConflictedCopyUnsent) {
  Edited f;
  synced("doc.bin", f.base);
  model::Observation old = seen("doc.bin");
  std::string theirs(f.base.size(), 't');
  server_.server_save("/doc.bin", theirs, static_cast<double>(old.time) + 0.5);
  engine_->with_ledger([&](auto& ledger) { ledger.supersede(P("doc.bin"), {old.size, old.time, 500}); });
  write_file(local("doc.bin"), f.edited);
  auto outcome = save("doc.bin", std::nullopt, old);
  const auto* c = std::get_if<Conflicted>(&outcome.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(read_file(remote_file("doc.bin")), theirs);
  EXPECT_EQ(read_file(remote_file("doc (conflicted copy from HOST).bin")), f.edited);
  EXPECT_EQ(read_file(local("doc (conflicted copy from HOST).bin")), f.edited);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/doc (conflicted copy from HOST).bin");
}

TEST_F(UploadTest, ACopyToANewPathGoesWholeSoThatAFileThatAppearedThereIsNotOverwritten) {
  Edited f;
  synced("src.bin", f.base);
  server_.server_save("/new.bin", "appeared meanwhile");
  write_file(local("new.bin"), f.edited);
  auto outcome = save("new.bin", P("src.bin"), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Conflicted>(outcome.value));
  EXPECT_EQ(read_file(remote_file("new.bin")), "appeared meanwhile");
  auto sent = posts();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type, "");
  EXPECT_EQ(sent[0].status, 412);
}

TEST_F(UploadTest, AnAnswerBeforeTheBodyWasSentEndsTheSaveAtOnce) {
  // A file larger than every buffer between the client and the server, and an answer larger than the
  // client buffers before its reader takes it.
  std::string big = ombrix_testing::random_bytes(32 << 20, 3);
  struct Case {
    int status;
    bool conflict;
  };
  for (Case c : {Case{412, true}, Case{503, false}}) {
    std::string name = fmt::format("big{}.bin", c.status);
    write_file(local(name), big);
    server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .status = c.status,
                       .body = std::string(8 << 20, 'e'), .early = true});
    auto ended = save_within(name, 60s);
    ASSERT_TRUE(ended);
    auto& outcome = *ended;
    if (c.conflict) {
      const auto* copied = std::get_if<Conflicted>(&outcome.value);
      ASSERT_NE(copied, nullptr);
      EXPECT_EQ(std::filesystem::file_size(remote_file(fmt::format("big{} (conflicted copy from HOST).bin", c.status))),
                big.size());
    } else {
      const auto* failed = std::get_if<Failed>(&outcome.value);
      ASSERT_NE(failed, nullptr);
      EXPECT_THAT(failed->error.text, testing::HasSubstr("503"));
      EXPECT_EQ(transfer().outcome.state, activity::Outcome::State::Failed);
    }
  }
}

// The local file changes while its upload waits for the server: the in-memory back-end holds the send.
class UploadChangingTest : public testing::Test {
 protected:
  play::Outcome save_while(std::string_view path, std::string_view held, std::function<void()> meanwhile) {
    auto latch = h_.remote->hold("save", std::string(held));
    auto task = runtime::spawn(h_.rt, boxed(replay_save(*h_.engine, P(path), std::nullopt, std::nullopt)));
    EXPECT_TRUE(ombrix_testing::eventually([&] { return latch->arrived() == 1; }));
    meanwhile();
    latch->open();
    auto joined = runtime::block_on(h_.rt, task.join());
    if (!joined || !*joined) throw std::runtime_error("play failed");
    return std::move(**joined);
  }
  // A change another program makes: new content and a later last-write time.
  void edit(std::string_view name, std::string_view content) {
    auto p = h_.store->backing(P(name));
    auto t = std::filesystem::last_write_time(p);
    write_file(p, content);
    std::filesystem::last_write_time(p, t + 5s);
  }

  ombrix_testing::EngineHarness h_;
};

TEST_F(UploadChangingTest, AFileEditedDuringItsUploadIsNeitherSettledNorSigned) {
  std::string first = ombrix_testing::random_bytes(4096, 1);
  h_.store->put("f.bin", first);
  auto outcome = save_while("f.bin", "/f.bin", [&] { edit("f.bin", ombrix_testing::random_bytes(4096, 2)); });
  const auto* saved = std::get_if<Saved>(&outcome.value);
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(saved->changed);
  EXPECT_FALSE(saved->sig);
  EXPECT_TRUE(h_.store->settled_calls().empty());
}

TEST_F(UploadChangingTest, AConflictedCopyEditedDuringItsUploadIsJournaledAgain) {
  h_.remote->put_file("/c.txt", "theirs", remote::SystemTime{} + 1000h);
  h_.store->put("c.txt", ombrix_testing::random_bytes(4096, 1));
  auto outcome = save_while("c.txt", "/c (conflicted copy from test-device).txt",
                            [&] { edit("c.txt", ombrix_testing::random_bytes(4096, 2)); });
  const auto* c = std::get_if<Conflicted>(&outcome.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->copy, P("c (conflicted copy from test-device).txt"));
  EXPECT_FALSE(c->copy_sig);
  EXPECT_TRUE(h_.store->settled_calls().empty());
  EXPECT_TRUE(h_.engine->with_ledger([&](auto& l) { return l.pending().contains(c->copy); }));
}

// A program's own file under a name the server holds, removed while its content goes up as the conflicted
// copy: the program removed that content, never the server's version at the name, and both stay on the server.
TEST_F(UploadChangingTest, AConflictedFileRemovedDuringItsCopysUploadLeavesTheServersVersion) {
  h_.remote->put_file("/c.txt", "theirs", remote::SystemTime{} + 1000h);
  h_.store->put("c.txt", "mine");
  auto outcome = save_while("c.txt", "/c (conflicted copy from test-device).txt",
                            [&] { std::filesystem::remove(h_.store->backing(P("c.txt"))); });
  const auto* c = std::get_if<Conflicted>(&outcome.value);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(h_.engine->with_state([](const State& s) { return s.journal().ops.empty(); }));
  EXPECT_FALSE(Fs(*h_.engine).went(P("c.txt"), false, true));
  EXPECT_EQ(h_.remote->content("/c.txt"), "theirs");
  EXPECT_EQ(h_.remote->content("/c (conflicted copy from test-device).txt"), "mine");
}

// A file that goes while it is sent: the server keeps what it received unless the file's removal or move is
// journaled, which the platform does for a placeholder but for no plain file (an editor's temporary file
// renamed over the file it saves). The upload journals the removal itself then, and only then.
TEST_F(UploadChangingTest, AFileGoneDuringItsUploadIsJournaledForRemovalUnlessPendingWorkTakesItAway) {
  struct Case {
    const char* name;
    std::optional<model::Operation> journaled;  // what the platform journaled as the file went
    std::vector<std::string> ops;              // the journal's operations afterwards
  };
  const Case cases[] = {
      {"a plain file removed", std::nullopt, {"rm g.txt"}},
      {"a placeholder removed", model::Operation::remove(P("g.txt")), {"rm g.txt"}},
      {"a placeholder moved", model::Operation::move(P("g.txt"), P("h.txt")), {"mv g.txt->h.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombrix_testing::EngineHarness h;
    h.store->put("g.txt", "sent");
    auto latch = h.remote->hold("save", "/g.txt");
    auto task = runtime::spawn(h.rt, boxed(replay_save(*h.engine, P("g.txt"), std::nullopt, std::nullopt)));
    ASSERT_TRUE(ombrix_testing::eventually([&] { return latch->arrived() == 1; }));
    std::filesystem::remove(h.store->backing(P("g.txt")));
    if (c.journaled) h.engine->record(*c.journaled);
    latch->open();
    auto joined = runtime::block_on(h.rt, task.join());
    ASSERT_TRUE(joined && *joined);
    const auto* saved = std::get_if<Saved>(&(**joined).value);
    ASSERT_NE(saved, nullptr);
    EXPECT_FALSE(saved->changed) << "nothing newer is left to send";
    EXPECT_FALSE(saved->sig);
    EXPECT_TRUE(h.store->settled_calls().empty());
    EXPECT_EQ(h.engine->with_state([](const State& s) {
      std::vector<std::string> out;
      for (const auto& [t, op] : s.journal().ops) out.push_back(fmt::format("{}", op));
      return out;
    }), c.ops);
  }
}

// A file gone before its save is sent: a placeholder's removal or move is journaled already, a plain file's
// by the save, when the server holds the path as far as the ledger knows, and never where the engine itself
// emptied the name (a conflicted copy) until something is journaled there again.
TEST(UploadGone, AFileGoneBeforeItsSaveHasItsRemovalJournaledWhereTheServerHoldsIt) {
  struct Case {
    const char* name;
    const char* path;
    bool observed;                          // the ledger holds the server's version
    std::function<void(Engine&)> before;    // what happened to the path meanwhile
    std::vector<std::string> ops;           // the journal's operations afterwards
  };
  auto record = [](model::Operation op) { return [op](Engine& e) { e.record(op); }; };
  auto aside = [](Engine& e) { e.with_state([](State& s) { s.mark_moved_aside(P("g.txt")); }); };
  const Case cases[] = {
      {"never on the server", "g.txt", false, {}, {}},
      {"on the server", "g.txt", true, {}, {"rm g.txt"}},
      {"its removal journaled", "g.txt", true, record(model::Operation::remove(P("g.txt"))), {"rm g.txt"}},
      {"moved away", "g.txt", true, record(model::Operation::move(P("g.txt"), P("h.txt"))), {"mv g.txt->h.txt"}},
      {"its folder's removal planned", "d/g.txt", true, [](Engine& e) { (void)Fs(e).delete_(P("d"), true); }, {}},
      {"moved aside for a conflicted copy", "g.txt", true, aside, {}},
      {"written again since", "g.txt", true,
       [&](Engine& e) {
         aside(e);
         e.record(model::Operation::write(P("g.txt")));
       },
       {"w g.txt", "rm g.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombrix_testing::EngineHarness h;
    if (c.observed) h.engine->with_ledger([&](auto& l) { l.observe(P(c.path), model::Observation{4, 100}); });
    if (c.before) c.before(*h.engine);
    auto outcome = runtime::block_on(h.rt, boxed(replay_save(*h.engine, P(c.path), std::nullopt, std::nullopt)));
    ASSERT_TRUE(outcome);
    const auto* saved = std::get_if<Saved>(&outcome->value);
    ASSERT_NE(saved, nullptr);
    EXPECT_FALSE(saved->observed);
    EXPECT_TRUE(h.store->settled_calls().empty());
    for (const std::string& call : h.calls()) EXPECT_FALSE(call.starts_with("save")) << call;
    EXPECT_EQ(h.engine->with_state([](const State& s) {
      std::vector<std::string> out;
      for (const auto& [t, op] : s.journal().ops) out.push_back(fmt::format("{}", op));
      return out;
    }), c.ops);
  }
}

}  // namespace
}  // namespace ombrix_core::engine::upload
